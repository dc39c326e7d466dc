#include "Updater.h"
#include "ItemsOnDisk.h"
#include "RemoveOwned.h"

namespace dorvel::updater
{

namespace
{
    const juce::String stagingFolderName { ".dorvel-update" };

    void removeItem (const juce::File& item)
    {
        // A link is removed as a link: what it points to is none of ours. A
        // leftover may hold read-only folders, from a release or the user's own.
        removeOwned (item);
    }
}

//==============================================================================
bool runningOnWindows()
{
    return true;
}

juce::String programFileName()
{
    return "Dorvel.exe";
}

juce::File findInstallFolder()
{
    const auto folder = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory();
    return looksLikeInstall (folder, true) ? folder : juce::File();
}

bool looksLikeInstall (const juce::File& dir, bool windowsLayout)
{
    if (! dir.isDirectory())
        return false;

    if (windowsLayout)
        return dir.getChildFile (programFileName()).existsAsFile();

    return dir.getChildFile ("Contents").getChildFile ("MacOS").getChildFile ("Dorvel").existsAsFile();
}

juce::File stagingFolderFor (const juce::File& installDir, bool windowsLayout)
{
    return windowsLayout ? installDir.getChildFile (stagingFolderName)
                         : installDir.getSiblingFile (stagingFolderName);
}

void removeLeftovers (const juce::File& installDir, bool windowsLayout)
{
    // An empty path is no folder; its "siblings" would be paths at the root
    // of the file system.
    if (installDir == juce::File())
        return;

    if (! windowsLayout)
    {
        removeItem (installDir.getSiblingFile ("." + installDir.getFileName() + ".old"));
        removeItem (installDir.getSiblingFile (stagingFolderName));
        return;
    }

    // Listed by the system's own names, read as bytes: JUCE's listing would
    // decode a name that isn't UTF-8 into a string too short for it, and its
    // wildcard on Windows also matches short 8.3 names ("Presets.older" is
    // PRESET~1.OLD there). A leftover is known by its own name's ending.
    for (const auto& item : listItems (installDir))
        if (endsInOld (item.name))
            removeOwnedIn (installDir, item.name);
}

} // namespace dorvel::updater
