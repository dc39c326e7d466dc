#include "RemoveOwned.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#if JUCE_WINDOWS
 #include "ItemsOnDisk.h"

 #include <windows.h>
#else
 #include "FileDescriptor.h"

 #include <cerrno>
 #include <cstdint>
 #include <cstdlib>
 #include <cstring>
 #include <optional>

 #include <dirent.h>
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

namespace dorvel::updater
{

namespace
{

#if JUCE_WINDOWS
//==============================================================================
// A folder is opened and held while it is emptied, without sharing the right
// to delete it: while it is held, no one can rename it, delete it or put a
// link in its place, so a path through held folders leads where it led when
// each was looked at. Every item is looked at through a handle of its own,
// opened on the item itself and never on what a reparse point leads to, and
// is deleted through that handle; long paths take the "\\?\" form.

/** One item, held open on itself. */
class HeldItem final
{
public:
    explicit HeldItem (const std::wstring& path)
    {
        constexpr DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
        constexpr DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

        // Listing is only needed for a folder, and changing attributes only
        // for a read-only item; either may be refused where deleting is allowed.
        constexpr DWORD accesses[] = { DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_LIST_DIRECTORY,
                                       DELETE | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                                       DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                       DELETE | FILE_READ_ATTRIBUTES };

        for (const auto access : accesses)
        {
            handle = ::CreateFileW (path.c_str(), access, sharing, nullptr, OPEN_EXISTING, flags, nullptr);

            if (handle != INVALID_HANDLE_VALUE)
                break;
        }

        BY_HANDLE_FILE_INFORMATION information {};

        if (handle != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle (handle, &information))
            attributes = information.dwFileAttributes;
    }

    ~HeldItem()
    {
        if (handle != INVALID_HANDLE_VALUE)
            ::CloseHandle (handle);
    }

    bool isOpen() const noexcept    { return handle != INVALID_HANDLE_VALUE && attributes != 0; }

    /** A folder to empty: a reparse point (a link, a junction, a mount point) never is. */
    bool isFolder() const noexcept
    {
        return isOpen() && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    }

    /** The names in the held folder, read through the handle: another look
        by path would need the delete sharing that the handle denies.
    */
    std::vector<std::wstring> names() const
    {
        std::vector<std::wstring> found;
        std::vector<DWORD> buffer (16384);
        auto kind = FileFullDirectoryRestartInfo;

        while (::GetFileInformationByHandleEx (handle, kind, buffer.data(), (DWORD) (buffer.size() * sizeof (DWORD))))
        {
            kind = FileFullDirectoryInfo;
            const auto* bytes = reinterpret_cast<const char*> (buffer.data());

            for (;;)
            {
                const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*> (bytes);
                const std::wstring name (entry->FileName, entry->FileNameLength / sizeof (wchar_t));

                if (name != L"." && name != L"..")
                    found.push_back (name);

                if (entry->NextEntryOffset == 0)
                    break;

                bytes += entry->NextEntryOffset;
            }
        }

        return found;
    }

    /** Deletes the item itself (a reparse point as itself), clearing its
        read-only attribute first, and lets go of it.
    */
    void remove()
    {
        if (! isOpen())
            return;

        if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
        {
            FILE_BASIC_INFO basic {};
            basic.FileAttributes = (attributes & ~(DWORD) FILE_ATTRIBUTE_READONLY);

            if (basic.FileAttributes == 0)
                basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;

            ::SetFileInformationByHandle (handle, FileBasicInfo, &basic, sizeof (basic));
        }

        FILE_DISPOSITION_INFO disposition {};
        disposition.DeleteFile = TRUE;
        ::SetFileInformationByHandle (handle, FileDispositionInfo, &disposition, sizeof (disposition));

        ::CloseHandle (std::exchange (handle, INVALID_HANDLE_VALUE));
    }

private:
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD attributes = 0;

    JUCE_DECLARE_NON_COPYABLE (HeldItem)
};

struct Level
{
    std::unique_ptr<HeldItem> folder;
    std::wstring path;
    std::vector<std::wstring> pending;
};

/** The walk goes down by a list of levels rather than by recursion: a path
    may be thousands of folders deep, more than a thread's stack allows. A
    held folder per level is one handle, of which Windows grants millions.
*/
void removeTree (std::unique_ptr<HeldItem> top, const std::wstring& topPath)
{
    std::vector<Level> levels;
    auto names = top->names();
    levels.push_back ({ std::move (top), topPath, std::move (names) });

    while (! levels.empty())
    {
        auto& level = levels.back();

        if (level.pending.empty())
        {
            level.folder->remove();
            levels.pop_back();
            continue;
        }

        const auto path = level.path + L"\\" + level.pending.back();
        level.pending.pop_back();

        auto item = std::make_unique<HeldItem> (path);

        if (! item->isFolder())
        {
            item->remove();
            continue;
        }

        auto names = item->names();
        levels.push_back ({ std::move (item), path, std::move (names) });
    }
}

bool removePath (const std::wstring& path)
{
    auto held = std::make_unique<HeldItem> (path);

    if (held->isFolder())
        removeTree (std::move (held), path);
    else
        held->remove();

    if (::GetFileAttributesW (path.c_str()) != INVALID_FILE_ATTRIBUTES)
        return false;

    const auto error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool removeItem (const juce::File& item)
{
    return removePath (longPath (item.getFullPathName()));
}

#else
//==============================================================================
// Every folder is opened relative to the folder that holds it, never through
// a link (O_NOFOLLOW), and everything in it is looked at, changed and
// deleted relative to that opened folder, by one name at a time. A link met
// anywhere, swapped in before the walk or during it, is removed as a link;
// what it leads to is never reached. No call gets a path longer than one
// name, so a tree deeper than the longest path the system takes goes too.
//
// Only the folder being emptied is held open: the walk goes back up through
// "..", which must be the very folder it came down from. When it isn't,
// someone moved the folder out of the tree during the walk, and the walk
// stops there rather than delete in whatever now holds it.

struct Identity
{
    dev_t device {};
    ino_t inode {};

    bool operator== (const Identity& other) const noexcept   { return device == other.device && inode == other.inode; }
    bool operator!= (const Identity& other) const noexcept   { return ! operator== (other); }
};

/** Where an item lies among the mounts: the mount's ID, when the system
    tells it, and whether the item is the root of a mount.
*/
struct MountPlace
{
    std::optional<std::uint64_t> mountId;
    bool isMountRoot = false;
};

/** The mount ID that /proc gives for an open descriptor, for a system whose
    statx doesn't.
*/
std::optional<std::uint64_t> mountIdFromProc (int fd)
{
    const auto path = "/proc/self/fdinfo/" + std::to_string (fd);
    const FileDescriptor info { ::open (path.c_str(), O_RDONLY | O_CLOEXEC) };

    if (! info.isOpen())
        return {};

    char text[4096] {};
    size_t size = 0;

    for (ssize_t got = 0; size < sizeof (text) - 1; size += (size_t) got)
        if ((got = ::read (info.get(), text + size, sizeof (text) - 1 - size)) <= 0)
            break;

    for (const auto* line = text; line != nullptr && *line != 0;)
    {
        if (std::strncmp (line, "mnt_id:", 7) == 0)
            return std::strtoull (line + 7, nullptr, 10);

        line = std::strchr (line, '\n');
        line = line != nullptr ? line + 1 : nullptr;
    }

    return {};
}

/** The place of the item name in folder, or of folder itself when name is
    empty; a mount point named is looked at as the mount's root, which is
    what opening it would reach.
*/
MountPlace mountPlaceOf (int folder, const char* name)
{
    MountPlace place;
    const auto flags = *name == 0 ? AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW : AT_SYMLINK_NOFOLLOW;
    struct statx info {};

    if (::statx (folder, name, flags, STATX_MNT_ID, &info) == 0)
    {
        if ((info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
            place.isMountRoot = (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;

        if ((info.stx_mask & STATX_MNT_ID) != 0)
            place.mountId = info.stx_mnt_id;
    }

    if (! place.mountId.has_value() && *name == 0)
        place.mountId = mountIdFromProc (folder);

    return place;
}

/** Whether the item lies on the mount whose ID is given and is not the root
    of a mount: a folder mounted in the tree, a bind mount of the same file
    system too (whose device is the same), holds what isn't ours.
*/
bool liesOn (const std::optional<std::uint64_t>& mountId, int folder, const char* name = "")
{
    const auto place = mountPlaceOf (folder, name);

    if (place.isMountRoot)
        return false;

    return ! mountId.has_value() || ! place.mountId.has_value() || *place.mountId == *mountId;
}

/** Opens the folder name in folder, never through a link. A folder of ours
    that we may not read is given that right first; fchmodat without
    following a link, since the name may be swapped for a link meanwhile. A
    folder that isn't on the given mount is neither changed nor opened.
*/
FileDescriptor openFolder (int folder, const char* name, const std::optional<std::uint64_t>& mountId)
{
    if (! liesOn (mountId, folder, name))
    {
        errno = EXDEV;
        return {};
    }

    FileDescriptor opened { ::openat (folder, name, folderFlags) };

    if (opened.isOpen() || errno != EACCES)
        return opened;

    struct stat info {};

    if (::fstatat (folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || ! S_ISDIR (info.st_mode)
        || ::fchmodat (folder, name, (info.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) != 0)
    {
        errno = EACCES;
        return opened;
    }

    return FileDescriptor { ::openat (folder, name, folderFlags) };
}

/** Deleting needs write and search permission on the folder that holds an
    item, and listing it needs read permission; the items' own modes don't
    matter. Changed on the opened folder itself, which is in the tree.
*/
void makeEmptiable (int folder, const struct stat& info)
{
    if ((info.st_mode & S_IRWXU) != S_IRWXU)
        ::fchmod (folder, (info.st_mode & 07777) | S_IRWXU);
}

/** Whatever can't be listed stays, and with it the folder that holds it. */
std::vector<std::string> listingOf (int folder)
{
    std::vector<std::string> names;
    namesIn (folder, names);
    return names;
}

/** Removes an item that is no folder to empty: a file, a link, an empty
    folder. An empty folder is nothing to lose, whoever swapped it in.
*/
void removeName (int folder, const char* name)
{
    if (::unlinkat (folder, name, AT_REMOVEDIR) != 0 && errno == ENOTDIR)
        ::unlinkat (folder, name, 0);
}

struct Level
{
    Identity identity;
    std::string name;                   // its name in the level above
    std::vector<std::string> pending;   // what is still to be removed in it
};

/** Empties the opened folder top, which lies on the mount whose ID is
    given. Something mounted inside it is not part of this tree, and is left
    as it is, with the folders that hold it.
*/
void emptyTree (FileDescriptor top, const struct stat& topInfo, const std::optional<std::uint64_t>& mountId)
{
    makeEmptiable (top.get(), topInfo);

    const auto device = topInfo.st_dev;
    std::vector<Level> levels;
    levels.push_back ({ { topInfo.st_dev, topInfo.st_ino }, {}, listingOf (top.get()) });
    auto current = std::move (top);

    while (! levels.empty())
    {
        auto& level = levels.back();

        if (level.pending.empty())
        {
            if (levels.size() == 1)
                return;

            FileDescriptor up { ::openat (current.get(), "..", folderFlags) };
            struct stat upInfo {};

            if (! up.isOpen() || ::fstat (up.get(), &upInfo) != 0
                || Identity { upInfo.st_dev, upInfo.st_ino } != levels[levels.size() - 2].identity)
                return;

            const auto name = std::move (level.name);
            levels.pop_back();
            current = std::move (up);
            removeName (current.get(), name.c_str());
            continue;
        }

        const auto name = std::move (level.pending.back());
        level.pending.pop_back();

        struct stat info {};

        if (::fstatat (current.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;

        if (! S_ISDIR (info.st_mode))
        {
            ::unlinkat (current.get(), name.c_str(), 0);
            continue;
        }

        if (info.st_dev != device)
            continue;

        auto child = openFolder (current.get(), name.c_str(), mountId);

        if (! child.isOpen())
        {
            // Swapped for a link or a file since it was looked at.
            if (errno == ELOOP || errno == ENOTDIR || errno == EMLINK)
                ::unlinkat (current.get(), name.c_str(), 0);

            continue;
        }

        if (::fstat (child.get(), &info) != 0 || info.st_dev != device || ! liesOn (mountId, child.get()))
            continue;

        makeEmptiable (child.get(), info);
        auto names = listingOf (child.get());
        levels.push_back ({ { info.st_dev, info.st_ino }, name, std::move (names) });
        current = std::move (child);
    }
}

bool removeNamed (const juce::File& folder, const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name.find ('/') != std::string::npos)
        return false;

    // The folder that holds the item is the caller's, and is taken as its
    // path says; only the item's own name is never followed.
    const FileDescriptor holder { ::open (folder.getFullPathName().toRawUTF8(), holderFlags) };

    if (! holder.isOpen())
        return errno == ENOENT;

    struct stat info {};

    // The item must lie on the mount of the folder that holds it: a leftover
    // that is itself a mount point is emptied no more than one inside it.
    const auto mountId = mountPlaceOf (holder.get(), "").mountId;

    if (::fstatat (holder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR (info.st_mode))
    {
        auto top = openFolder (holder.get(), name.c_str(), mountId);

        if (top.isOpen() && ::fstat (top.get(), &info) == 0 && liesOn (mountId, top.get()))
            emptyTree (std::move (top), info, mountId);
    }

    removeName (holder.get(), name.c_str());
    return ::fstatat (holder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

bool removeItem (const juce::File& item)
{
    return removeNamed (item.getParentDirectory(), item.getFileName().toStdString());
}
#endif

} // namespace

//==============================================================================
bool removeOwned (const juce::File& item)
{
    // An empty path names nothing, so nothing is there; and the root of a
    // file system is never an item of ours.
    if (item == juce::File())
        return true;

    if (item.getParentDirectory() == item)
        return false;

    return removeItem (item);
}

bool removeOwnedIn (const juce::File& folder, const std::string& name)
{
   #if JUCE_WINDOWS
    const auto wideName = nameOfBytes (name);

    if (folder == juce::File() || wideName.empty() || wideName == L"." || wideName == L".."
        || wideName.find_first_of (L"\\/") != std::wstring::npos)
        return false;

    return removePath (longPath (juce::File::addTrailingSeparator (folder.getFullPathName())) + wideName);
   #else
    return folder != juce::File() && removeNamed (folder, name);
   #endif
}

} // namespace dorvel::updater
