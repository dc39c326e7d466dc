#include "Updater.h"
#include "ItemsOnDisk.h"
#include "LandingCheck.h"
#include "RemoveOwned.h"
#include "ShownName.h"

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

    const juce::String keptItemSentence { " Couldn't put back your " };

    /** Moves a backup that couldn't be put back to a name that no later clean-up
        removes, since it may be the user's only copy. Gives where it now is.
        What can't be renamed at all (on Windows, a file that another program
        holds open; a name where nothing can be made) is copied there instead:
        the next start removes the backup under its ".old" name, and the copy
        is what keeps the user's item. A copy goes to the next free name when
        the first can't be written either.
    */
    juce::File keepBackup (const juce::File& backup, const juce::File& target)
    {
        const auto folder = target.getParentDirectory();
        const auto name = target.getFileName();

        if (const auto kept = freeName (folder, name, ".kept"); moveItem (backup, kept))
            return kept;

        for (int number = 1, copies = 0; copies < 2 && number < 10000; ++number)
        {
            const auto kept = numberedName (folder, name, ".kept", number);

            if (isTaken (kept))
                continue;

            ++copies;

            if (copyItem (backup, kept))
                return kept;
        }

        return backup;
    }

    /** Gives target back the item that was moved to backup. What stands at
        target is the new item that this install put there. When it can't be
        deleted (a read-only folder in a release, a file in use), it is first
        renamed within its folder, which needs no permission on the item
        itself, so that the user's item gets its name back all the same; it is
        then removed as far as it can be, and what is left of it ends up under
        the backup's own name, which a later start removes: the bundle
        layout's clean-up removes that one name, not a numbered one.
    */
    void putBack (const juce::File& target, const juce::File& backup, ChangesLeft& changesLeft)
    {
        const auto aside = [&]
        {
            if (removeOwned (target))
                return juce::File();

            const auto name = freeName (backup.getParentDirectory(), backup.getFileNameWithoutExtension(),
                                        backup.getFileExtension());
            return moveItem (target, name) ? name : juce::File();
        }();

        if (! moveItem (backup, target))
        {
            changesLeft.keptAside.push_back ({ target.getFileName(), keepBackup (backup, target) });

            if (aside == juce::File() && isTaken (target))
                changesLeft.newItemsLeft.push_back (target);
        }

        if (aside == juce::File())
            return;

        if (! isTaken (backup) && moveItem (aside, backup))
            removeOwned (backup);
        else
            removeOwned (aside);
    }

    /** Takes out a new item that had no backup. What can't be deleted goes
        aside to a name that the next start removes, as what is left of a new
        item that had one does; what can't even be renamed stays, and is told.
    */
    void takeOut (const juce::File& target, ChangesLeft& changesLeft)
    {
        if (removeOwned (target))
            return;

        const auto aside = freeName (target.getParentDirectory(), target.getFileName(), ".old");

        if (moveItem (target, aside))
            removeOwned (aside);
        else
            changesLeft.newItemsLeft.push_back (target);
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

    /** The sentences that say what a failure couldn't undo. */
    juce::String describe (const ChangesLeft& changesLeft)
    {
        juce::String text;

        for (const auto& item : changesLeft.keptAside)
            text << keptItemSentence << shownName (item.name) << ": it is kept as " << shownPath (item.keptAs) << ".";

        for (const auto& item : changesLeft.newItemsLeft)
            text << " Couldn't remove the new " << shownName (item.getFileName()) << ": it stays as " << shownPath (item) << ".";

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
                    return juce::Result::fail ("Couldn't replace " + shownName (name) + ". Close it and try again." + describe (changesLeft));
                }
            }

            if (! moveItem (item, target))
            {
                if (backup != juce::File())
                    putBack (target, backup, changesLeft);

                undoMoves (movedItems, changesLeft);
                return juce::Result::fail (couldNotCopy (newItem)
                                           + (changesLeft.any() ? "." + describe (changesLeft) : ". Nothing was changed."));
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

        const auto backup = childNamed (installTarget.getParentDirectory(), "." + installTarget.getFileName() + ".old");
        removeOwned (backup);

        if (! moveItem (installTarget, backup))
            return juce::Result::fail ("Couldn't replace " + shownPath (installTarget) + ". Check that you can write to "
                                       + shownPath (installTarget.getParentDirectory()) + ".");

        if (! moveItem (bundle, installTarget))
        {
            putBack (installTarget, backup, changesLeft);

            return juce::Result::fail ("Couldn't move the new Dorvel.app into place."
                                       + (changesLeft.any() ? describe (changesLeft) : juce::String (" The old one is untouched.")));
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
