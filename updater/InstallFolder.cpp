#include "Updater.h"
#include "ItemsOnDisk.h"
#include "Leftovers.h"
#include "RemoveOwned.h"

#include <vector>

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

    /** Whether the backup name in folder is a numbered one, as freeName
        numbers it, of an item that stands: "a.dll2.old" of "a.dll",
        "lib1_2.old" of "lib1" (or of "lib1_", which numbers the same way).
    */
    bool isNumberedBackupOfAnItemThatStands (const juce::File& folder, const juce::String& name)
    {
        const auto ending = name.getLastCharacters (4);
        const auto stem = name.dropLastCharacters (4);
        const auto digits = stem.length() - stem.trimCharactersAtEnd ("0123456789").length();
        const auto number = stem.getTrailingIntValue();

        if (digits == 0 || digits == stem.length() || number < 2)
            return false;

        for (const auto separator : { 0, 1 })
        {
            const auto base = stem.dropLastCharacters (digits + separator);

            if (base.isNotEmpty() && numberedName (folder, base, ending, number).getFileName() == name
                && isTaken (childNamed (folder, base)))
                return true;
        }

        return false;
    }
}

//==============================================================================
bool isLeftover (const juce::File& item, bool windowsLayout)
{
    const auto folder = item.getParentDirectory();
    const auto name = item.getFileName();

    if (! name.endsWithIgnoreCase (".old"))
        return false;

    if (! windowsLayout)
        return name.startsWithChar ('.') && name.length() > 5
            && isTaken (childNamed (folder, name.substring (1, name.length() - 4)));

    const auto stem = name.dropLastCharacters (4);

    if (stem.isNotEmpty() && isTaken (childNamed (folder, stem)))
        return true;

    return isNumberedBackupOfAnItemThatStands (folder, name);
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
        if (const auto backup = installDir.getSiblingFile ("." + installDir.getFileName() + ".old"); isLeftover (backup, false))
            removeItem (backup);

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

    // Every choice is made before anything goes, so that none depends on the
    // listing order: "Presets.old" backs up "Presets", and "Presets.old.old"
    // backs up "Presets.old" whether or not that goes too.
    std::vector<juce::File> toRemove;

    for (const auto& item : leftovers)
        if (item.getFileName().endsWithIgnoreCase (".old") && isLeftover (item, true))
            toRemove.push_back (item);

    for (const auto& item : toRemove)
        removeItem (item);
}

} // namespace dorvel::updater
