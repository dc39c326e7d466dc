#include "ItemsOnDisk.h"

#if ! JUCE_WINDOWS
 #include <dirent.h>
 #include <sys/stat.h>
 #include <unistd.h>

 #include <cstring>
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
    for (const auto& item : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*",
                                                   juce::File::FollowSymlinks::no))
        items.push_back ({ item, kindOf (item) });
   #else
    auto* const dir = ::opendir (pathOf (folder));

    if (dir == nullptr)
        return items;

    while (const auto* entry = ::readdir (dir))
    {
        const auto* const bytes = entry->d_name;

        if (std::strcmp (bytes, ".") == 0 || std::strcmp (bytes, "..") == 0)
            continue;

        const auto name = juce::String::fromUTF8 (bytes);
        const auto item = childNamed (folder, name);

        // The kind that the listing gives costs nothing; only some file
        // systems leave it to be asked for.
        const auto kind = [&]
        {
            if (std::strcmp (name.toRawUTF8(), bytes) != 0)
                return ItemKind::other;

            switch (entry->d_type)
            {
                case DT_REG:      return ItemKind::file;
                case DT_DIR:      return ItemKind::folder;
                case DT_LNK:      return ItemKind::link;
                case DT_UNKNOWN:  return kindOf (item);
                default:          return ItemKind::other;
            }
        }();

        items.push_back ({ item, kind });
    }

    ::closedir (dir);
   #endif

    return items;
}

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
    // juce::File::moveFileTo asks whether the source exists through the link,
    // so it refuses a dangling one and follows every other to its end. A link
    // can't be copied in place of a rename either: that would copy what it
    // leads to.
    if (kind == ItemKind::link)
    {
        if (from.getFullPathName() == to.getFullPathName())
            return true;

        return clearDestination (to) && ::rename (pathOf (from), pathOf (to)) == 0;
    }
   #endif

    return from.moveFileTo (to);
}

} // namespace dorvel::updater
