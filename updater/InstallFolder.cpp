#include "Updater.h"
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

    // The search is not recursive, so JUCE matches the wildcard with the
    // system's own matching, which ignores case ("X.OLD" is a leftover too)
    // and includes hidden items. On Windows that matching also tries each
    // item's short 8.3 name, and "Presets.older" is PRESET~1.OLD there, so
    // every long name found is checked again before anything is deleted.
    const auto leftovers = installDir.findChildFiles (juce::File::findFilesAndDirectories, false, "*.old",
                                                      juce::File::FollowSymlinks::no);

    for (const auto& item : leftovers)
        if (item.getFileName().endsWithIgnoreCase (".old"))
            removeItem (item);
}

} // namespace dorvel::updater
