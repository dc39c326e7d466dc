#include "Updater.h"
#include "LandingCheck.h"
#include "RemoveOwned.h"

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

    /** A user's item that a rollback couldn't put back under its own name:
        that name, and where the item is kept instead.
    */
    struct KeptItem
    {
        juce::String name;
        juce::File keptAs;
    };

    using KeptItems = std::vector<KeptItem>;

    const juce::String keptItemSentence { " Couldn't put back your " };

    /** Moves a backup that couldn't be put back to a name that no later clean-up
        removes, since it may be the user's only copy. Gives where it now is.
    */
    juce::File keepBackup (const juce::File& backup, const juce::File& target)
    {
        auto kept = target.getSiblingFile (target.getFileName() + ".kept");

        if (kept.exists() || kept.isSymbolicLink())
            kept = kept.getNonexistentSibling (false);

        return backup.moveFileTo (kept) ? kept : backup;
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
    void putBack (const juce::File& target, const juce::File& backup, KeptItems& kept)
    {
        const auto aside = [&]
        {
            if (removeOwned (target))
                return juce::File();

            const auto name = backup.getNonexistentSibling (false);
            return target.moveFileTo (name) ? name : juce::File();
        }();

        if (! backup.moveFileTo (target))
            kept.push_back ({ target.getFileName(), keepBackup (backup, target) });

        if (aside == juce::File())
            return;

        if (! backup.exists() && ! backup.isSymbolicLink() && aside.moveFileTo (backup))
            removeOwned (backup);
        else
            removeOwned (aside);
    }

    /** Puts the installation back as it was, last move first. */
    void undoMoves (const MovedItems& movedItems, KeptItems& kept)
    {
        for (auto item = movedItems.rbegin(); item != movedItems.rend(); ++item)
        {
            const auto& [target, backup] = *item;

            if (backup != juce::File())
                putBack (target, backup, kept);
            else
                removeOwned (target);
        }
    }

    /** The sentences that say where each item that wasn't put back is kept. */
    juce::String describe (const KeptItems& kept)
    {
        juce::String text;

        for (const auto& item : kept)
            text << keptItemSentence << item.name << ": it is kept as " << item.keptAs.getFullPathName() << ".";

        return text;
    }

    int depthBelow (const juce::File& root, const juce::File& match)
    {
        return match.getRelativePathFrom (root).retainCharacters ("/\\").length();
    }

    juce::Result installIntoFolder (const juce::File& unpackedRoot, const juce::File& installTarget)
    {
        const auto program = findShallowest (unpackedRoot, juce::File::findFiles, programFileName());

        if (! program.existsAsFile())
            return juce::Result::fail ("The download doesn't contain " + programFileName() + ".");

        if (const auto checked = checkWhatLands (program.getParentDirectory()); checked.failed())
            return checked;

        const auto newItems = program.getParentDirectory().findChildFiles (juce::File::findFilesAndDirectories, false, "*");
        MovedItems movedItems;

        for (const auto& item : newItems)
        {
            const auto target = installTarget.getChildFile (item.getFileName());
            juce::File backup;

            if (target.exists())
            {
                backup = target.getSiblingFile (target.getFileName() + ".old");

                if (backup.exists() && ! removeOwned (backup))
                    backup = backup.getNonexistentSibling (false);

                if (! target.moveFileTo (backup))
                {
                    KeptItems kept;
                    undoMoves (movedItems, kept);
                    return juce::Result::fail ("Couldn't replace " + target.getFileName() + ". Close it and try again."
                                               + describe (kept));
                }
            }

            if (! item.moveFileTo (target))
            {
                KeptItems kept;

                if (backup != juce::File())
                    putBack (target, backup, kept);

                undoMoves (movedItems, kept);
                return juce::Result::fail ("Couldn't copy " + item.getFileName() + " into " + installTarget.getFullPathName()
                                           + (kept.empty() ? ". Nothing was changed." : "." + describe (kept)));
            }

            movedItems.emplace_back (target, backup);
        }

        for (const auto& [target, backup] : movedItems)
            if (backup != juce::File())
                removeOwned (backup);

        return juce::Result::ok();
    }

    juce::Result installBundle (const juce::File& unpackedRoot, const juce::File& installTarget)
    {
        const auto bundle = findShallowest (unpackedRoot, juce::File::findDirectories, "Dorvel.app");

        if (! looksLikeInstall (bundle, false))
            return juce::Result::fail ("The download doesn't contain Dorvel.app.");

        if (const auto checked = checkWhatLands (bundle); checked.failed())
            return checked;

        const auto backup = installTarget.getSiblingFile ("." + installTarget.getFileName() + ".old");
        removeOwned (backup);

        if (! installTarget.moveFileTo (backup))
            return juce::Result::fail ("Couldn't replace " + installTarget.getFullPathName() + ". Check that you can write to "
                                       + installTarget.getParentDirectory().getFullPathName() + ".");

        if (! bundle.moveFileTo (installTarget))
        {
            KeptItems kept;
            putBack (installTarget, backup, kept);

            return juce::Result::fail ("Couldn't move the new Dorvel.app into place."
                                       + (kept.empty() ? juce::String (" The old one is untouched.") : describe (kept)));
        }

        removeOwned (backup);
        return juce::Result::ok();
    }
}

//==============================================================================
juce::File findShallowest (const juce::File& root, int whatToLookFor, const juce::String& name)
{
    // Links are not followed: the unpacked tree came from the network, and a
    // link in it may lead anywhere, or back into itself. The name is compared
    // here rather than by the search, which ignores case only where the file
    // system does.
    const auto candidates = root.findChildFiles (whatToLookFor, true, "*", juce::File::FollowSymlinks::no);

    juce::File shallowest;
    auto depthToBeat = std::numeric_limits<int>::max();

    for (const auto& match : candidates)
    {
        if (! match.getFileName().matchesWildcard (name, true))
            continue;

        const auto depth = depthBelow (root, match);

        if (depth < depthToBeat)
        {
            shallowest = match;
            depthToBeat = depth;
        }
    }

    return shallowest;
}

juce::Result installUpdate (const juce::File& unpackedRoot, const juce::File& installTarget, bool windowsLayout)
{
    return windowsLayout ? installIntoFolder (unpackedRoot, installTarget)
                         : installBundle (unpackedRoot, installTarget);
}

bool keptItemsAside (const juce::Result& installResult)
{
    return installResult.failed() && installResult.getErrorMessage().contains (keptItemSentence);
}

} // namespace dorvel::updater
