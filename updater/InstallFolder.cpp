#include "Updater.h"
#include "ItemsOnDisk.h"
#include "Leftovers.h"
#include "RemoveOwned.h"
#include "ShownName.h"

#include <string>
#include <vector>

#if ! JUCE_WINDOWS
 #include <sys/stat.h>
#endif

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

    /** Whether an item named name (its bytes) stands directly in folder;
        false when that can't be told, so that a backup is kept then.
    */
    bool standsIn (const juce::File& folder, const std::string& name)
    {
        if (name.empty())
            return false;

       #if JUCE_WINDOWS
        return isStrictUtf8 (name) && isTaken (childNamed (folder, juce::String::fromUTF8 (name.data(), (int) name.size())));
       #else
        struct stat info {};
        const auto path = juce::File::addTrailingSeparator (folder.getFullPathName()).toStdString() + name;
        return ::lstat (path.c_str(), &info) == 0;
       #endif
    }

    bool isDigit (char c)   { return c >= '0' && c <= '9'; }

    /** Whether stem + ".old" is a numbered backup name, as freeName numbers
        it, of an item that stands: "a.dll2" of "a.dll", "lib1_2" of "lib1"
        (or of "lib1_", which numbers the same way).
    */
    bool isNumberedBackupOfAnItemThatStands (const juce::File& folder, const std::string& stem)
    {
        size_t digits = 0;

        while (digits < stem.size() && isDigit (stem[stem.size() - 1 - digits]))
            ++digits;

        const auto number = stem.substr (stem.size() - digits);

        // No number freeName gives starts with 0, is 1, or has ten digits.
        if (digits == 0 || digits == stem.size() || digits > 9 || number[0] == '0' || number == "1")
            return false;

        const auto bare = stem.substr (0, stem.size() - digits);

        if (standsIn (folder, bare))
            return true;

        // A name ending in a digit gets an underscore before its number.
        return bare.size() > 1 && bare.back() == '_' && isDigit (bare[bare.size() - 2])
            && standsIn (folder, bare.substr (0, bare.size() - 1));
    }
}

//==============================================================================
bool isLeftover (const juce::File& folder, const std::string& name, bool windowsLayout)
{
    if (! endsInOld (name))
        return false;

    const auto stem = name.substr (0, name.size() - 4);

    if (! windowsLayout)
        return stem.size() > 1 && stem[0] == '.' && standsIn (folder, stem.substr (1));

    return standsIn (folder, stem) || isNumberedBackupOfAnItemThatStands (folder, stem);
}

bool isLeftover (const juce::File& item, bool windowsLayout)
{
    return isLeftover (item.getParentDirectory(), item.getFileName().toStdString(), windowsLayout);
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

    // Listed by the system's own names, read as bytes: JUCE's listing would
    // decode a name that isn't UTF-8 into a string too short for it, and its
    // wildcard on Windows also matches short 8.3 names ("Presets.older" is
    // PRESET~1.OLD there). A leftover is known by its own name's ending.
    // Every choice is made before anything goes, so that none depends on the
    // listing order: "Presets.old" backs up "Presets", and "Presets.old.old"
    // backs up "Presets.old" whether or not that goes too.
    std::vector<std::string> toRemove;

    for (const auto& item : listItems (installDir))
        if (isLeftover (installDir, item.name, true))
            toRemove.push_back (item.name);

    for (const auto& name : toRemove)
        removeOwnedIn (installDir, name);
}

} // namespace dorvel::updater
