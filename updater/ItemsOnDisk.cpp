#include "ItemsOnDisk.h"
#include "ShownName.h"

#include <algorithm>

#if JUCE_WINDOWS
 #include <windows.h>
#else
 #include <dirent.h>
 #include <sys/stat.h>
 #include <unistd.h>

 #include <cstring>
 #include <optional>
#endif

namespace dorvel::updater
{

namespace
{
   #if JUCE_WINDOWS
    // The system's own attributes describe a link (any reparse point) itself,
    // never what it leads to, and JUCE reads them: nothing here follows one.
    ItemKind kindFromSystem (const juce::File& item)
    {
        if (item.getFullPathName().isEmpty() || ! item.exists())
            return ItemKind::missing;

        if (item.isSymbolicLink())
            return ItemKind::link;

        return item.isDirectory() ? ItemKind::folder : ItemKind::file;
    }
   #else
    const char* pathOf (const juce::File& item)
    {
        return item.getFullPathName().toRawUTF8();
    }

    ItemKind kindFromMode (mode_t mode)
    {
        if (S_ISLNK (mode))  return ItemKind::link;
        if (S_ISDIR (mode))  return ItemKind::folder;
        if (S_ISREG (mode))  return ItemKind::file;

        return ItemKind::other;
    }

    ItemKind kindFromSystem (const juce::File& item)
    {
        struct stat info {};

        if (item.getFullPathName().isEmpty() || ::lstat (pathOf (item), &info) != 0)
            return ItemKind::missing;

        return kindFromMode (info.st_mode);
    }

    /** Linux moves a folder into another folder only when it may write to the
        folder itself (its ".." changes), and takes an item out of a folder
        only when it may write to that folder. A release may hold read-only
        folders (Nix and Guix outputs make every folder 0555), so while an
        item moves from one folder to another, each of the two that it can't
        write to is made writable for its owner; after the move, whether it
        worked or not, each gets its own mode back.
    */
    template <typename Move>
    bool moveWritable (const juce::File& from, const juce::File& to, Move&& move)
    {
        const auto source = from.getParentDirectory();

        if (source == to.getParentDirectory())
            return move();

        const auto lend = [] (const juce::File& folder) -> std::optional<mode_t>
        {
            struct stat info {};

            if (::lstat (pathOf (folder), &info) != 0 || ! S_ISDIR (info.st_mode) || ::access (pathOf (folder), W_OK) == 0
                || ::chmod (pathOf (folder), (info.st_mode & 07777) | S_IWUSR) != 0)
                return {};

            return (mode_t) (info.st_mode & 07777);
        };

        const auto sourceMode = lend (source);
        const auto itemMode = lend (from);
        const auto moved = move();

        if (itemMode.has_value())
            ::chmod (pathOf (moved ? to : from), *itemMode);

        if (sourceMode.has_value())
            ::chmod (pathOf (source), *sourceMode);

        return moved;
    }

    /** What juce::File::deleteFile does to a destination, without asking
        whether a link there leads anywhere.
    */
    bool clearDestination (const juce::File& to)
    {
        switch (kindOf (to))
        {
            case ItemKind::missing:  return true;
            case ItemKind::folder:   return ::rmdir (pathOf (to)) == 0;
            case ItemKind::file:
            case ItemKind::link:
            case ItemKind::other:    return ::unlink (pathOf (to)) == 0;
        }

        return false;
    }
   #endif
}

//==============================================================================
ItemKind kindOf (const juce::File& item)
{
    return kindFromSystem (item);
}

std::vector<ListedItem> listItems (const juce::File& folder)
{
    std::vector<ListedItem> items;

   #if JUCE_WINDOWS
    // The basic information leaves out short names: only the long name is
    // the item's own.
    WIN32_FIND_DATAW found {};
    const auto pattern = longPath (folder.getFullPathName()) + L"\\*";
    const auto search = ::FindFirstFileExW (pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);

    if (search == INVALID_HANDLE_VALUE)
        return items;

    do
    {
        const std::wstring name (found.cFileName);

        if (name == L"." || name == L"..")
            continue;

        auto bytes = bytesOfName (name);

        if (! isStrictUtf8 (bytes))
        {
            items.push_back ({ {}, ItemKind::other, std::move (bytes), false });
            continue;
        }

        // The system's own attributes describe a link (any reparse point)
        // itself, never what it leads to.
        const auto attributes = found.dwFileAttributes;
        const auto kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? ItemKind::link
                        : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0     ? ItemKind::folder
                                                                           : ItemKind::file;

        items.push_back ({ childNamed (folder, juce::String (name.c_str())), kind, std::move (bytes), true });
    }
    while (::FindNextFileW (search, &found));

    ::FindClose (search);
   #else
    auto* const dir = ::opendir (pathOf (folder));

    if (dir == nullptr)
        return items;

    while (const auto* entry = ::readdir (dir))
    {
        const std::string_view bytes (entry->d_name);

        if (bytes == "." || bytes == "..")
            continue;

        if (! isStrictUtf8 (bytes))
        {
            items.push_back ({ {}, ItemKind::other, std::string (bytes), false });
            continue;
        }

        const auto item = childNamed (folder, juce::String::fromUTF8 (bytes.data(), (int) bytes.size()));

        // The kind that the listing gives costs nothing; only some file
        // systems leave it to be asked for.
        const auto kind = [&]
        {
            switch (entry->d_type)
            {
                case DT_REG:      return ItemKind::file;
                case DT_DIR:      return ItemKind::folder;
                case DT_LNK:      return ItemKind::link;
                case DT_UNKNOWN:  return kindOf (item);
                default:          return ItemKind::other;
            }
        }();

        items.push_back ({ item, kind, std::string (bytes), true });
    }

    ::closedir (dir);
   #endif

    return items;
}

bool endsInOld (std::string_view name)
{
    constexpr std::string_view ending { ".old" };

    if (name.size() < ending.size())
        return false;

    const auto end = name.substr (name.size() - ending.size());
    return std::equal (end.begin(), end.end(), ending.begin(),
                       [] (char a, char b) { return (a >= 'A' && a <= 'Z' ? (char) (a - 'A' + 'a') : a) == b; });
}

bool bearsItsName (const juce::File& item)
{
   #if JUCE_WINDOWS
    // Asked of the name itself, without a wildcard, the search gives the long
    // name of the item it reaches.
    WIN32_FIND_DATAW found {};
    const auto search = ::FindFirstFileExW (longPath (item.getFullPathName()).c_str(), FindExInfoBasic, &found,
                                            FindExSearchNameMatch, nullptr, 0);

    if (search == INVALID_HANDLE_VALUE)
        return ::GetLastError() == ERROR_FILE_NOT_FOUND || ::GetLastError() == ERROR_PATH_NOT_FOUND;

    ::FindClose (search);

    const auto name = item.getFileName();
    return ::CompareStringOrdinal (found.cFileName, -1, name.toWideCharPointer(), -1, TRUE) == CSTR_EQUAL;
   #else
    juce::ignoreUnused (item);
    return true;
   #endif
}

#if JUCE_WINDOWS
std::string bytesOfName (const std::wstring& name)
{
    std::string bytes;

    for (size_t i = 0; i < name.size(); ++i)
    {
        auto character = (juce::uint32) name[i];

        if (character >= 0xd800 && character <= 0xdbff && i + 1 < name.size()
            && name[i + 1] >= 0xdc00 && name[i + 1] <= 0xdfff)
            character = 0x10000 + ((character - 0xd800) << 10) + ((juce::uint32) name[++i] - 0xdc00);

        // A lone surrogate takes the three bytes of any character of its
        // range, which no strict UTF-8 holds.
        if (character < 0x80)
        {
            bytes += (char) character;
        }
        else if (character < 0x800)
        {
            bytes += (char) (0xc0 | (character >> 6));
            bytes += (char) (0x80 | (character & 0x3f));
        }
        else if (character < 0x10000)
        {
            bytes += (char) (0xe0 | (character >> 12));
            bytes += (char) (0x80 | ((character >> 6) & 0x3f));
            bytes += (char) (0x80 | (character & 0x3f));
        }
        else
        {
            bytes += (char) (0xf0 | (character >> 18));
            bytes += (char) (0x80 | ((character >> 12) & 0x3f));
            bytes += (char) (0x80 | ((character >> 6) & 0x3f));
            bytes += (char) (0x80 | (character & 0x3f));
        }
    }

    return bytes;
}

std::wstring nameOfBytes (std::string_view bytes)
{
    std::wstring name;

    for (size_t i = 0; i < bytes.size();)
    {
        const auto first = (juce::uint8) bytes[i];
        const auto length = first < 0x80 ? 1 : first < 0xe0 ? 2 : first < 0xf0 ? 3 : 4;
        auto character = length == 1 ? (juce::uint32) first : (juce::uint32) (first & (0x3f >> (length - 1)));

        for (auto k = 1; k < length && i + (size_t) k < bytes.size(); ++k)
            character = (character << 6) | ((juce::uint8) bytes[i + (size_t) k] & 0x3fu);

        if (character >= 0x10000)
        {
            name += (wchar_t) (0xd800 + ((character - 0x10000) >> 10));
            name += (wchar_t) (0xdc00 + ((character - 0x10000) & 0x3ff));
        }
        else
        {
            name += (wchar_t) character;
        }

        i += (size_t) length;
    }

    return name;
}

std::wstring longPath (const juce::String& path)
{
    if (path.startsWith ("\\\\?\\"))
        return path.toWideCharPointer();

    if (path.startsWith ("\\\\"))
        return std::wstring (L"\\\\?\\UNC\\") + path.substring (2).toWideCharPointer();

    return std::wstring (L"\\\\?\\") + path.toWideCharPointer();
}
#endif

juce::File childNamed (const juce::File& folder, const juce::String& name)
{
    return juce::File::createFileWithoutCheckingPath (juce::File::addTrailingSeparator (folder.getFullPathName()) + name);
}

juce::File numberedName (const juce::File& folder, const juce::String& base, const juce::String& ending, int number)
{
    if (number < 2)
        return childNamed (folder, base + ending);

    const auto separator = juce::CharacterFunctions::isDigit (base.getLastCharacter()) ? "_" : "";
    return childNamed (folder, base + separator + juce::String (number) + ending);
}

juce::File freeName (const juce::File& folder, const juce::String& base, const juce::String& ending)
{
    for (auto number = 1;; ++number)
        if (const auto name = numberedName (folder, base, ending, number); ! isTaken (name))
            return name;
}

bool moveItem (const juce::File& from, const juce::File& to)
{
    const auto kind = kindOf (from);

    if (kind == ItemKind::missing)
        return false;

   #if ! JUCE_WINDOWS
    if (from.getFullPathName() == to.getFullPathName())
        return true;

    // juce::File::moveFileTo asks whether the source exists through the link,
    // so it refuses a dangling one and follows every other to its end; and
    // when a file can't be renamed, it copies it without checking the writes
    // before it deletes the original. Here a link moves as itself, never as a
    // copy of what it leads to, and a file goes only once a whole copy stands.
    return moveWritable (from, to, [&]
    {
        if (! clearDestination (to))
            return false;

        if (::rename (pathOf (from), pathOf (to)) == 0)
            return true;

        if (kind != ItemKind::file || ! copyItem (from, to))
            return false;

        if (::unlink (pathOf (from)) == 0)
            return true;

        ::unlink (pathOf (to));
        return false;
    });
   #else
    return from.moveFileTo (to);
   #endif
}

} // namespace dorvel::updater
