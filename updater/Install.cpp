#include "Updater.h"
#include "LandingCheck.h"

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

    /** Puts the installation back as it was, last move first. */
    void undoMoves (const MovedItems& movedItems)
    {
        for (auto item = movedItems.rbegin(); item != movedItems.rend(); ++item)
        {
            const auto& [target, backup] = *item;
            target.deleteRecursively();

            if (backup != juce::File())
                backup.moveFileTo (target);
        }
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

                if (backup.exists() && ! backup.deleteRecursively())
                    backup = backup.getNonexistentSibling (false);

                if (! target.moveFileTo (backup))
                {
                    undoMoves (movedItems);
                    return juce::Result::fail ("Couldn't replace " + target.getFileName() + ". Close it and try again.");
                }
            }

            if (! item.moveFileTo (target))
            {
                if (backup != juce::File())
                    backup.moveFileTo (target);

                undoMoves (movedItems);
                return juce::Result::fail ("Couldn't copy " + item.getFileName() + " into "
                                           + installTarget.getFullPathName() + ". Nothing was changed.");
            }

            movedItems.emplace_back (target, backup);
        }

        for (const auto& [target, backup] : movedItems)
            if (backup != juce::File())
                backup.deleteRecursively();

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
        backup.deleteRecursively();

        if (! installTarget.moveFileTo (backup))
            return juce::Result::fail ("Couldn't replace " + installTarget.getFullPathName() + ". Check that you can write to "
                                       + installTarget.getParentDirectory().getFullPathName() + ".");

        if (! bundle.moveFileTo (installTarget))
        {
            backup.moveFileTo (installTarget);
            return juce::Result::fail ("Couldn't move the new Dorvel.app into place. The old one is untouched.");
        }

        backup.deleteRecursively();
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

} // namespace dorvel::updater
