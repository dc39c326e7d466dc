#include "RemoveOwned.h"

#if ! JUCE_WINDOWS
 #include <fcntl.h>
 #include <sys/stat.h>
#endif

namespace dorvel::updater
{

namespace
{
   #if JUCE_WINDOWS
    // A read-only file or folder can't be deleted here. A link (any reparse
    // point) is skipped, never entered: what it leads to is none of ours.
    void makeRemovable (const juce::File& item)
    {
        if (item.isSymbolicLink() || ! item.exists())
            return;

        item.setReadOnly (false, false);

        if (item.isDirectory())
            for (const auto& child : item.findChildFiles (juce::File::findFilesAndDirectories, false, "*",
                                                          juce::File::FollowSymlinks::no))
                makeRemovable (child);
    }
   #else
    // Deleting needs write and search permission on the folder that holds an
    // item, and listing a folder needs read permission; the files' own modes
    // don't matter. lstat and not stat, and a change of mode that doesn't
    // follow a link either, in case a folder was swapped for one meanwhile:
    // JUCE's setReadOnly and isDirectory follow links, and the tree may come
    // from the network.
    void makeRemovable (const juce::File& item)
    {
        struct stat info {};

        if (::lstat (item.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISDIR (info.st_mode))
            return;

        if ((info.st_mode & S_IRWXU) != S_IRWXU)
            ::fchmodat (AT_FDCWD, item.getFullPathName().toRawUTF8(), (info.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);

        for (const auto& child : item.findChildFiles (juce::File::findFilesAndDirectories, false, "*",
                                                      juce::File::FollowSymlinks::no))
            makeRemovable (child);
    }
   #endif
}

bool removeOwned (const juce::File& item)
{
    if (item.deleteRecursively (false))
        return true;

    makeRemovable (item);
    return item.deleteRecursively (false);
}

} // namespace dorvel::updater
