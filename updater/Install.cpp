#include "Updater.h"
#include "ItemsOnDisk.h"
#include "LandingCheck.h"
#include "Leftovers.h"
#include "RemoveOwned.h"
#include "ShownName.h"

#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

namespace dorvel::updater
{

namespace
{
    /** One item moved into place: where it went, and where the item that stood
        there before was put (an empty File when nothing stood there).
    */
    using MovedItems = std::vector<std::pair<juce::File, juce::File>>;

    /** Renames from to the free name to, and does nothing else. Where a
        rename fails, juce::File::moveFileTo copies a file on Linux with its
        writes unchecked and then deletes it, which no user's item may go
        through. (On Windows a move within a folder is a rename.)
    */
    bool renameOnly (const juce::File& from, const juce::File& to)
    {
       #if JUCE_WINDOWS
        return moveItem (from, to);
       #else
        return isTaken (from) && ! isTaken (to)
            && ::rename (from.getFullPathName().toRawUTF8(), to.getFullPathName().toRawUTF8()) == 0;
       #endif
    }

    /** Moves the user's item, which a failed install couldn't put back, from
        backup to a name that no clean-up removes, and gives where it is now.
        A backup that can't be renamed (on Windows, a file that another
        program holds open) is copied there instead, to the next free name
        when the first can't be written either; a copy counts only when it is
        whole, and then the backup goes. When neither works, nothing can be
        written there, and the backup stays where it is, since the next start
        leaves a backup whose item is missing (isLeftover). Only where the new
        item couldn't be taken out of the way either would the next start
        remove it, and the message says so.
    */
    juce::File keepBackup (const juce::File& backup, const juce::File& target)
    {
        const auto folder = target.getParentDirectory();
        const auto name = target.getFileName();

        if (const auto kept = freeName (folder, name, ".kept"); renameOnly (backup, kept))
            return kept;

        for (int number = 1, copies = 0; copies < 2 && number < 10000; ++number)
        {
            const auto kept = numberedName (folder, name, ".kept", number);

            if (isTaken (kept))
                continue;

            ++copies;

            if (copyItem (backup, kept))
            {
                removeOwned (backup);
                return kept;
            }
        }

        return backup;
    }

    /** Removes a new item that this install put in place, or renames it
        within its folder to a free name with the given ending when it can't
        be deleted (a read-only folder in a release, a file in use): that
        needs no permission on the item itself. Gives where it now is, or an
        empty File when it is gone.
    */
    juce::File takeAway (const juce::File& item, const juce::File& folder, const juce::String& base, const juce::String& ending)
    {
        if (removeOwned (item))
            return {};

        const auto aside = freeName (folder, base, ending);

        if (! moveItem (item, aside))
            return item;

        return removeOwned (aside) ? juce::File() : aside;
    }

    /** Gives target back the item that was moved to backup. What stands at
        target is the new item that this install put there, and it is taken
        away first so that the user's item gets its name back. What is left
        of the new item is recorded with where it is; once the user's item
        is back it goes under the backup's own name, the one that the next
        start removes in either layout.
    */
    void putBack (const juce::File& target, const juce::File& backup, ChangesLeft& changesLeft)
    {
        const auto left = takeAway (target, backup.getParentDirectory(), backup.getFileNameWithoutExtension(),
                                    backup.getFileExtension());

        if (! renameOnly (backup, target))
        {
            changesLeft.keptAside.push_back ({ target.getFileName(), keepBackup (backup, target) });

            if (left != juce::File())
                changesLeft.newItemsLeft.push_back ({ target.getFileName(), left });

            return;
        }

        if (left == juce::File())
            return;

        if (! isTaken (backup) && moveItem (left, backup))
        {
            if (! removeOwned (backup))
                changesLeft.newItemsLeft.push_back ({ target.getFileName(), backup });
        }
        else if (! removeOwned (left))
        {
            changesLeft.newItemsLeft.push_back ({ target.getFileName(), left });
        }
    }

    /** Takes out a new item that had no backup. What can't be deleted goes
        aside to a ".old" name, out of the program's way, and is told.
    */
    void takeOut (const juce::File& target, ChangesLeft& changesLeft)
    {
        if (const auto left = takeAway (target, target.getParentDirectory(), target.getFileName(), ".old"); left != juce::File())
            changesLeft.newItemsLeft.push_back ({ target.getFileName(), left });
    }

    /** Puts the installation back as it was, last move first. */
    void undoMoves (const MovedItems& movedItems, ChangesLeft& changesLeft)
    {
        for (auto item = movedItems.rbegin(); item != movedItems.rend(); ++item)
        {
            const auto& [target, backup] = *item;

            if (backup != juce::File())
                putBack (target, backup, changesLeft);
            else
                takeOut (target, changesLeft);
        }
    }

    /** The sentences that say what a failure couldn't undo, and for the
        program itself (programName in the installation), how to get it back.
    */
    juce::String describe (const ChangesLeft& changesLeft, bool windowsLayout, const juce::String& programName)
    {
        juce::String text;

        for (const auto& item : changesLeft.keptAside)
        {
            const auto path = shownPath (item.keptAs);
            text << " Couldn't put back your " << shownName (item.name) << ": ";

            if (item.keptAs.getFileName().endsWith (".kept"))
                text << "it is kept as " << path << ".";
            else if (isLeftover (item.keptAs, windowsLayout))
                text << "it is in " << path << ", which the patcher deletes when it next starts, so move it to a safe place before then.";
            else
                text << "it stays as " << path << ".";

            if (item.name.equalsIgnoreCase (programName))
                text << " Dorvel can't start until you rename " << path << " back to " << shownName (item.name) << ".";
        }

        for (const auto& item : changesLeft.newItemsLeft)
            text << " Couldn't remove the new " << shownName (item.name) << ": it stays as " << shownPath (item.leftAs) << ".";

        return text;
    }

    /** Looks for matches in folder and below it, in listing order, going into
        each subfolder as soon as it is met. A link is never entered: the
        unpacked tree came from the network, and a link in it may lead
        anywhere, or back into itself. A link of the name is a match of either
        kind without being followed, so that the one the caller gets is judged
        as what it is, a link. A subfolder is entered only while a match in it
        could still be the shallowest.
    */
    void findMatches (const juce::File& folder, int depth, ItemKind kind, const juce::String& name,
                      juce::File& shallowest, int& depthToBeat)
    {
        for (const auto& item : listItems (folder))
        {
            // The name is compared here rather than by the system, which
            // ignores case only where the file system does.
            if ((item.kind == kind || item.kind == ItemKind::link) && depth < depthToBeat
                && item.file.getFileName().matchesWildcard (name, true))
            {
                shallowest = item.file;
                depthToBeat = depth;
            }

            if (item.kind == ItemKind::folder && depth + 1 < depthToBeat)
                findMatches (item.file, depth + 1, kind, name, shallowest, depthToBeat);
        }
    }

    juce::Result installIntoFolder (const juce::File& unpackedRoot, const juce::File& installTarget, ChangesLeft& changesLeft)
    {
        const auto program = findShallowest (unpackedRoot, juce::File::findFiles, programFileName());

        if (! program.existsAsFile())
            return juce::Result::fail ("The download doesn't contain " + programFileName() + ".");

        const auto newRoot = program.getParentDirectory();

        if (const auto checked = checkWhatLands (newRoot); checked.failed())
            return checked;

        const auto newItems = listItems (newRoot);
        const auto couldNotCopy = [&] (const ListedItem& item)
        {
            return "Couldn't copy " + shownName (item.name) + " into " + shownPath (installTarget);
        };

        // Whatever the check before let through, an item that isn't a file, a
        // folder or a link, or that no path reaches, doesn't get near the
        // installation.
        for (const auto& item : newItems)
            if (item.kind == ItemKind::other || item.kind == ItemKind::missing)
                return juce::Result::fail (couldNotCopy (item) + ". Nothing was changed.");

        // Windows also finds an item by its short 8.3 name, which a release
        // may choose ("USER-N~1.TXT" is the user's "user-notes.txt", and the
        // staging folder has one too), so an item found for a name of the
        // release must bear that name itself, or the install would back up,
        // replace or delete another. Every name is checked before the first move.
        for (const auto& newItem : newItems)
        {
            const auto name = newItem.file.getFileName();

            for (const auto& lookedUp : { childNamed (installTarget, name), childNamed (installTarget, name + ".old") })
                if (! bearsItsName (lookedUp))
                    return juce::Result::fail ("Couldn't install: Entry " + shownName (newItem.name)
                                               + " is another name of an item in the installation");
        }

        MovedItems movedItems;

        for (const auto& newItem : newItems)
        {
            const auto& item = newItem.file;
            const auto name = item.getFileName();
            const auto target = childNamed (installTarget, name);
            juce::File backup;

            if (isTaken (target))
            {
                backup = childNamed (installTarget, name + ".old");

                if (isTaken (backup) && ! removeOwned (backup))
                    backup = freeName (installTarget, name, ".old");

                if (! moveItem (target, backup))
                {
                    undoMoves (movedItems, changesLeft);
                    return juce::Result::fail ("Couldn't replace " + shownName (name) + ". Close it and try again."
                                               + describe (changesLeft, true, programFileName()));
                }
            }

            if (! moveItem (item, target))
            {
                // Where nothing stood, whatever a failed move left there is ours.
                if (backup != juce::File())
                    putBack (target, backup, changesLeft);
                else if (isTaken (target))
                    takeOut (target, changesLeft);

                undoMoves (movedItems, changesLeft);
                return juce::Result::fail (couldNotCopy (newItem)
                                           + (changesLeft.any() ? "." + describe (changesLeft, true, programFileName()) : ". Nothing was changed."));
            }

            movedItems.emplace_back (target, backup);
        }

        for (const auto& [target, backup] : movedItems)
            if (backup != juce::File())
                removeOwned (backup);

        return juce::Result::ok();
    }

    juce::Result installBundle (const juce::File& unpackedRoot, const juce::File& installTarget, ChangesLeft& changesLeft)
    {
        const auto bundle = findShallowest (unpackedRoot, juce::File::findDirectories, "Dorvel.app");

        if (! looksLikeInstall (bundle, false))
            return juce::Result::fail ("The download doesn't contain Dorvel.app.");

        if (const auto checked = checkWhatLands (bundle); checked.failed())
            return checked;

        // A backup whose bundle is missing may be the user's only copy of it,
        // from an install that couldn't put it back.
        const auto backup = childNamed (installTarget.getParentDirectory(), "." + installTarget.getFileName() + ".old");

        if (isLeftover (backup, false))
            removeOwned (backup);

        if (! moveItem (installTarget, backup))
            return juce::Result::fail ("Couldn't replace " + shownPath (installTarget) + ". Check that you can write to "
                                       + shownPath (installTarget.getParentDirectory()) + ".");

        if (! moveItem (bundle, installTarget))
        {
            putBack (installTarget, backup, changesLeft);

            return juce::Result::fail ("Couldn't move the new Dorvel.app into place."
                                       + (changesLeft.any() ? describe (changesLeft, false, installTarget.getFileName())
                                                          : juce::String (" The old one is untouched.")));
        }

        removeOwned (backup);
        return juce::Result::ok();
    }
}

//==============================================================================
juce::File findShallowest (const juce::File& root, int whatToLookFor, const juce::String& name)
{
    juce::File shallowest;
    auto depthToBeat = std::numeric_limits<int>::max();

    // Each item as it stands, never through a link.
    const auto kind = whatToLookFor == juce::File::findDirectories ? ItemKind::folder : ItemKind::file;
    findMatches (root, 0, kind, name, shallowest, depthToBeat);

    return shallowest;
}

juce::Result installUpdate (const juce::File& unpackedRoot, const juce::File& installTarget, bool windowsLayout,
                            ChangesLeft& changesLeft)
{
    changesLeft = {};

    return windowsLayout ? installIntoFolder (unpackedRoot, installTarget, changesLeft)
                         : installBundle (unpackedRoot, installTarget, changesLeft);
}

juce::Result installUpdate (const juce::File& unpackedRoot, const juce::File& installTarget, bool windowsLayout)
{
    ChangesLeft changesLeft;
    return installUpdate (unpackedRoot, installTarget, windowsLayout, changesLeft);
}

} // namespace dorvel::updater
