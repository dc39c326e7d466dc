#include "ItemsOnDisk.h"
#include "RemoveOwned.h"

#include <algorithm>
#include <string>
#include <vector>

#if JUCE_WINDOWS
 #include <windows.h>
#else
 #include "FileDescriptor.h"

 #include <cerrno>

 #include <dirent.h>
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

// A copy is made only where the user's item couldn't be renamed, to keep it:
// it may become the only copy there is. So every step is checked and a copy
// counts only when it is whole. juce::File::copyFileTo won't do: on Linux it
// ignores failed writes (a full disk gives a short copy reported as done), and
// its folder search skips what it can't list.
namespace dorvel::updater
{

namespace
{

#if JUCE_WINDOWS
//==============================================================================
/** The names in folder; false when it can't be listed to the end. */
bool namesIn (const juce::File& folder, std::vector<juce::String>& names)
{
    WIN32_FIND_DATAW found {};
    const auto pattern = longPath (folder.getFullPathName()) + L"\\*";
    const auto search = ::FindFirstFileExW (pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);

    if (search == INVALID_HANDLE_VALUE)
        return false;

    do
    {
        const juce::String name (found.cFileName);

        if (name != "." && name != "..")
            names.push_back (name);
    }
    while (::FindNextFileW (search, &found));

    const auto error = ::GetLastError();
    ::FindClose (search);
    return error == ERROR_NO_MORE_FILES;
}

/** Writes out what the system still holds of a copied file, so that a disk
    that fills up fails the copy here rather than later.
*/
bool flushToDisk (const juce::File& file)
{
    const auto handle = ::CreateFileW (longPath (file.getFullPathName()).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);

    if (handle == INVALID_HANDLE_VALUE)
        return false;

    const auto flushed = ::FlushFileBuffers (handle) != 0;
    return ::CloseHandle (handle) != 0 && flushed;
}

bool copyEntry (const juce::File& item, const juce::File& copy, bool& made)
{
    const auto attributes = ::GetFileAttributesW (longPath (item.getFullPathName()).c_str());

    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;

    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    {
        const auto target = item.getNativeLinkedTarget();
        made = target.isNotEmpty() && juce::File::createSymbolicLink (copy, target, false);
        return made;
    }

    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    {
        // A file held open without read sharing fails here, as it should.
        made = ::CopyFileW (longPath (item.getFullPathName()).c_str(), longPath (copy.getFullPathName()).c_str(), TRUE) != 0;

        // Read-only is set last, after the flush that needs to write.
        return made && ::SetFileAttributesW (longPath (copy.getFullPathName()).c_str(), FILE_ATTRIBUTE_NORMAL) != 0
                    && flushToDisk (copy)
                    && ::SetFileAttributesW (longPath (copy.getFullPathName()).c_str(), attributes) != 0;
    }

    std::vector<juce::String> names;

    if (! namesIn (item, names) || ! ::CreateDirectoryW (longPath (copy.getFullPathName()).c_str(), nullptr))
        return false;

    made = true;

    for (const auto& name : names)
    {
        bool madeChild = false;

        if (! copyEntry (childNamed (item, name), childNamed (copy, name), madeChild))
            return false;
    }

    return ::SetFileAttributesW (longPath (copy.getFullPathName()).c_str(), attributes) != 0;
}

bool copyTop (const juce::File& item, const juce::File& copy, bool& made)
{
    return copyEntry (item, copy, made);
}

#else
//==============================================================================
// Everything is reached relative to an opened folder, by one name at a time
// taken as bytes, and never through a link: the names are whatever the user's
// disk holds, and a path made from them may not even be text.

bool copyContents (int from, int to)
{
    std::vector<char> buffer (1 << 16);

    for (;;)
    {
        const auto got = ::read (from, buffer.data(), buffer.size());

        if (got < 0 && errno == EINTR)
            continue;

        if (got <= 0)
            return got == 0;

        if (! writeAll (to, buffer.data(), (size_t) got))
            return false;
    }
}

bool sameItem (const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool copyEntry (int fromFolder, const char* name, int toFolder, const char* copyName, bool& made);

bool copyFile (int fromFolder, const char* name, const struct stat& info, int toFolder, const char* copyName, bool& made)
{
    // O_NONBLOCK only matters if a fifo was swapped in meanwhile, which the
    // check after opening then turns away instead of waiting on it.
    const FileDescriptor source { ::openat (fromFolder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) };
    struct stat opened {};

    if (! source.isOpen() || ::fstat (source.get(), &opened) != 0 || ! S_ISREG (opened.st_mode) || ! sameItem (opened, info))
        return false;

    FileDescriptor copy { ::openat (toFolder, copyName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600) };

    if (! copy.isOpen())
        return false;

    made = true;

    if (! copyContents (source.get(), copy.get())
        || ::fchmod (copy.get(), info.st_mode & 07777) != 0
        || ::fsync (copy.get()) != 0)
        return false;

    return ::close (copy.release()) == 0;
}

bool copyFolder (int fromFolder, const char* name, const struct stat& info, int toFolder, const char* copyName, bool& made)
{
    const FileDescriptor source { ::openat (fromFolder, name, folderFlags) };
    struct stat opened {};
    std::vector<std::string> names;

    // A folder that can't be listed whole would give a copy without what it
    // holds.
    if (! source.isOpen() || ::fstat (source.get(), &opened) != 0 || ! sameItem (opened, info)
        || ! namesIn (source.get(), names))
        return false;

    if (::mkdirat (toFolder, copyName, 0700) != 0)
        return false;

    made = true;
    const FileDescriptor copy { ::openat (toFolder, copyName, folderFlags) };

    if (! copy.isOpen())
        return false;

    for (const auto& child : names)
    {
        bool madeChild = false;

        if (! copyEntry (source.get(), child.c_str(), copy.get(), child.c_str(), madeChild))
            return false;
    }

    // Last, since a read-only folder takes nothing more.
    return ::fchmod (copy.get(), info.st_mode & 07777) == 0;
}

bool copyLink (int fromFolder, const char* name, const struct stat& info, int toFolder, const char* copyName, bool& made)
{
    std::vector<char> target ((size_t) std::max<off_t> (info.st_size, 0) + 2);
    const auto length = ::readlinkat (fromFolder, name, target.data(), target.size() - 1);

    // A target longer than the link said has changed since it was looked at.
    if (length < 0 || (size_t) length >= target.size() - 1)
        return false;

    target[(size_t) length] = 0;
    made = ::symlinkat (target.data(), toFolder, copyName) == 0;
    return made;
}

/** A fifo, a socket or a device is made anew as what it is; a device needs
    privileges, and without them the copy fails.
*/
bool copySpecial (const struct stat& info, int toFolder, const char* copyName, bool& made)
{
    const auto kind = info.st_mode & S_IFMT;
    made = (kind == S_IFIFO ? ::mkfifoat (toFolder, copyName, 0600)
                            : ::mknodat (toFolder, copyName, kind | 0600, info.st_rdev)) == 0;

    // By name, since such an item can't be opened without side effects; it
    // was made just now, so nothing else is at that name.
    return made && ::fchmodat (toFolder, copyName, info.st_mode & 07777, 0) == 0;
}

bool copyEntry (int fromFolder, const char* name, int toFolder, const char* copyName, bool& made)
{
    struct stat info {};

    if (::fstatat (fromFolder, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return false;

    switch (info.st_mode & S_IFMT)
    {
        case S_IFREG:   return copyFile (fromFolder, name, info, toFolder, copyName, made);
        case S_IFDIR:   return copyFolder (fromFolder, name, info, toFolder, copyName, made);
        case S_IFLNK:   return copyLink (fromFolder, name, info, toFolder, copyName, made);
        case S_IFIFO:
        case S_IFSOCK:
        case S_IFCHR:
        case S_IFBLK:   return copySpecial (info, toFolder, copyName, made);
        default:        return false;
    }
}

bool copyTop (const juce::File& item, const juce::File& copy, bool& made)
{
    const FileDescriptor from { ::open (item.getParentDirectory().getFullPathName().toRawUTF8(), holderFlags) };
    const FileDescriptor to { ::open (copy.getParentDirectory().getFullPathName().toRawUTF8(), holderFlags) };

    return from.isOpen() && to.isOpen()
        && copyEntry (from.get(), item.getFileName().toRawUTF8(), to.get(), copy.getFileName().toRawUTF8(), made);
}
#endif

} // namespace

//==============================================================================
bool copyItem (const juce::File& item, const juce::File& copy)
{
    if (isTaken (copy))
        return false;

    bool made = false;

    if (copyTop (item, copy, made))
        return true;

    // Only what this copy made is removed: a name that someone else took
    // meanwhile is theirs.
    if (made)
        removeOwned (copy);

    return false;
}

} // namespace dorvel::updater
