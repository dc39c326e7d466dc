#include "LandingCheck.h"
#include "ItemsOnDisk.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#if ! JUCE_WINDOWS
 #include <cerrno>
 #include <climits>
 #include <dirent.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

namespace dorvel::updater
{

namespace
{

/** As many links as Linux follows in one path before it gives up. */
constexpr int mostLinksFollowed = 40;

const juce::String linksOut { "links outside the target directory" };

const juce::String upAfterAName { "has a link target that goes up after a name" };
const juce::String unusableName { "has a name that can't be used" };
const juce::String unusableTarget { "links to a name that can't be used" };

/** Worded as the checks made while unpacking word their refusals. */
juce::Result refuse (const std::string& path, const juce::String& problem)
{
    return juce::Result::fail ("Couldn't install: Entry " + shownName (path) + " " + problem);
}

//==============================================================================
// How the platform reads a link's target.

#if JUCE_WINDOWS
 constexpr std::string_view separators { "/\\" };

 bool isAbsolute (std::string_view target)
 {
     // A drive, a drive-relative path and a stream all name a colon.
     return target.front() == '/' || target.front() == '\\' || target.find (':') != std::string_view::npos;
 }

 /** ".." or a name that Windows may read as one: it drops dots and blanks at
     the end of a name.
 */
 bool leadsUp (std::string_view part)
 {
     return part.find_first_not_of (". ") == std::string_view::npos;
 }

 /** Windows ignores case and the dots and blanks at the end of a name. */
 std::string keyOf (std::string_view name)
 {
     const auto end = name.find_last_not_of (". ");
     const auto trimmed = name.substr (0, end == std::string_view::npos ? 0 : end + 1);
     return juce::String::fromUTF8 (trimmed.data(), (int) trimmed.size()).toLowerCase().toStdString();
 }
#else
 constexpr std::string_view separators { "/" };

 bool isAbsolute (std::string_view target)   { return target.front() == '/'; }
 bool leadsUp (std::string_view part)        { return part == ".."; }
 std::string keyOf (std::string_view name)   { return std::string (name); }
#endif

/** The parts of a link's target, split at its separators as the system
    splits it, without the empty ones and "." that leave a path where it is.
*/
std::vector<std::string_view> partsOf (std::string_view target)
{
    std::vector<std::string_view> parts;

    for (size_t start = 0; start <= target.size();)
    {
        const auto end = std::min (target.find_first_of (separators, start), target.size());
        const auto part = target.substr (start, end - start);
        start = end + 1;

        if (! part.empty() && part != ".")
            parts.push_back (part);
    }

    return parts;
}

/** Whether a relative target goes up after its first name, which the rule
    on where a link may lead refuses whatever the name is.
*/
bool goesUpAfterAName (std::string_view target)
{
    if (target.empty() || isAbsolute (target))
        return false;

    const auto parts = partsOf (target);
    const auto firstName = std::find_if_not (parts.begin(), parts.end(), leadsUp);
    return std::any_of (firstName, parts.end(), leadsUp);
}

/** Each name in a link's target, split as the system splits it, is one that
    the install could use: a target is read back with JUCE too.
*/
bool isUsableTarget (std::string_view target)
{
    for (const auto part : partsOf (target))
        if (part != ".." && ! isUsableName (part))
            return false;

    return true;
}

//==============================================================================
/** Where a link's target leads: a folder of the tree, or a place below a name
    that is neither a folder nor a link of the tree. Such a place is empty now,
    but once installed it may be anything the installation holds, so from
    there a target may only go down.
*/
struct Landing
{
    bool inside = false;
    bool pastTheTree = false;
    size_t folder = 0;
    int linksFollowed = 0;
};

/** A folder or link of the tree. Files are not kept: to a link's target, a
    file and a missing name are alike, places it can't go through.
*/
struct Item
{
    enum class Kind { folder, link };
    enum class State { notFollowed, following, followed };

    Kind kind = Kind::folder;
    size_t parent = 0;
    std::string name;           // as the system names it; empty for the root
    std::string target;         // a link's

    std::unordered_map<std::string, size_t> children;  // a folder's folders and links, by keyOf

    State state = State::notFollowed;
    Landing landing;            // a link's, once followed
};

//==============================================================================
/** The tree below the new root, read once from disk and then judged in
    memory: each link is followed once, and a link met again on the way is
    not followed again, so the time taken grows with the size of the tree and
    the length of the targets, whatever links point where.
*/
class LandingTree final
{
public:
    explicit LandingTree (const juce::File& rootToCheck)
        : root (rootToCheck)
    {
    }

    /** Reads the tree below the root, refusing what may not be installed at all. */
    juce::Result read()
    {
        items.push_back ({});

        // The items list grows as folders are read, and each new folder is read
        // in its turn.
        for (size_t next = 0; next < items.size(); ++next)
            if (items[next].kind == Item::Kind::folder)
                if (const auto result = readFolder (next); result.failed())
                    return result;

        return juce::Result::ok();
    }

    /** Follows every link, in the order they were found. A link whose own
        target goes up after a name is named first for that, since a link
        that leads through it is refused for leading out.
    */
    juce::Result followLinks()
    {
        for (size_t i = 0; i < items.size(); ++i)
            if (items[i].kind == Item::Kind::link && goesUpAfterAName (items[i].target))
                return refuse (pathOf (i), upAfterAName);

        for (size_t i = 0; i < items.size(); ++i)
            if (items[i].kind == Item::Kind::link && ! follow (i, 0).inside)
                return refuse (pathOf (i), linksOut);

        return juce::Result::ok();
    }

private:
    /** The item's path relative to the root, made when it is needed rather
        than kept for each item: in a tree many folders deep, the paths of all
        its folders together grow with the square of its depth.
    */
    std::string pathOf (size_t item) const
    {
        std::vector<size_t> chain;

        for (auto i = item; i != 0; i = items[i].parent)
            chain.push_back (i);

        std::string path;

        for (auto i = chain.rbegin(); i != chain.rend(); ++i)
            path += (path.empty() ? "" : std::string (1, separators.back())) + items[*i].name;

        return path;
    }

    std::string childPath (size_t folder, std::string_view name) const
    {
        const auto path = pathOf (folder);
        return path.empty() ? std::string (name) : path + std::string (1, separators.back()) + std::string (name);
    }

    void add (size_t folder, std::string_view name, Item::Kind kind, std::string target = {})
    {
        Item item;
        item.kind = kind;
        item.parent = folder;
        item.name = std::string (name);
        item.target = std::move (target);

        items[folder].children.emplace (keyOf (name), items.size());
        items.push_back (std::move (item));
    }

   #if JUCE_WINDOWS
    juce::Result readFolder (size_t folder)
    {
        const auto rootName = root.getFileName().toStdString();

        if (folder == 0 && (root.isSymbolicLink() || ! root.isDirectory()))
            return refuse (rootName, linksOut);

        // Every name on the way was listed and found usable, so it is UTF-8
        // and JUCE reads it as it is.
        const auto folderPath = pathOf (folder);
        const auto dir = folderPath.empty() ? root : root.getChildFile (juce::String::fromUTF8 (folderPath.data(), (int) folderPath.size()));

        // Listed by the system's long names, read as they are: a name whose
        // UTF-16 isn't well-formed is never decoded.
        for (const auto& child : listItems (dir))
        {
            const auto& name = child.name;

            if (! child.isUtf8 || ! isUsableName (name) || (folder == 0 && isStagingFolderName (name)))
                return refuse (childPath (folder, name), unusableName);

            // A reparse point whose target can't be read is taken to lead out.
            if (child.kind == ItemKind::link)
            {
                const auto target = child.file.getNativeLinkedTarget().toStdString();

                if (! isUsableTarget (target))
                    return refuse (childPath (folder, name), unusableTarget);

                add (folder, name, Item::Kind::link, target);
            }
            else if (child.kind == ItemKind::folder)
                add (folder, name, Item::Kind::folder);
        }

        return juce::Result::ok();
    }
   #else
    juce::Result readFolder (size_t folder)
    {
        const auto rootPath = root.getFullPathName().toStdString();
        const auto rootName = root.getFileName().toStdString();
        const auto folderPath = pathOf (folder);
        const auto fullPath = [&] (const std::string& path) { return path.empty() ? rootPath : rootPath + "/" + path; };

        if (folder == 0)
        {
            struct stat info {};

            if (::lstat (rootPath.c_str(), &info) != 0)
                return refuse (rootName, "can't be read");

            if (! S_ISDIR (info.st_mode))
                return refuse (rootName, linksOut);
        }

        // A folder that can't be read can't be judged, but would be installed
        // with whatever it holds.
        const std::unique_ptr<DIR, int (*) (DIR*)> dir (::opendir (fullPath (folderPath).c_str()), ::closedir);

        if (dir == nullptr)
            return refuse (folderPath.empty() ? rootName : folderPath, "can't be read");

        for (;;)
        {
            errno = 0;
            const auto* const entry = ::readdir (dir.get());

            if (entry == nullptr)
                return errno == 0 ? juce::Result::ok() : refuse (folderPath.empty() ? rootName : folderPath, "can't be read");

            const std::string_view name (entry->d_name);

            if (name == "." || name == "..")
                continue;

            const auto path = folderPath.empty() ? std::string (name) : folderPath + "/" + std::string (name);

            // The moves name each item through JUCE, which would read such a
            // name as another item, or never list it. The staging folder lies
            // among the new root's children once they are installed.
            if (! isUsableName (name) || (folder == 0 && isStagingFolderName (name)))
                return refuse (path, unusableName);

            struct stat info {};

            if (::lstat (fullPath (path).c_str(), &info) != 0)
                return refuse (path, "can't be read");

            if (S_ISDIR (info.st_mode))
            {
                add (folder, name, Item::Kind::folder);
            }
            else if (S_ISLNK (info.st_mode))
            {
                // A target that fills the buffer may have been cut short, and is
                // longer than any path the system opens anyway.
                std::vector<char> target (PATH_MAX + 1);
                const auto length = ::readlink (fullPath (path).c_str(), target.data(), target.size());

                if (length < 0)
                    return refuse (path, "can't be read");

                if ((size_t) length >= target.size())
                    return refuse (path, linksOut);

                const std::string_view read (target.data(), (size_t) length);

                if (! isUsableTarget (read))
                    return refuse (path, unusableTarget);

                add (folder, name, Item::Kind::link, std::string (read));
            }
            else if (! S_ISREG (info.st_mode))
            {
                return refuse (path, "is not a file or folder");
            }
            else if ((info.st_mode & (S_ISUID | S_ISGID)) != 0)
            {
                // Refused rather than cleared: such a file is no part of a
                // release, and what lands is what the release held.
                return refuse (path, "has the setuid or setgid bit");
            }
        }
    }
   #endif

    //==============================================================================
    /** Where the link leads, followed once; nothing inside when it leads out,
        round in a loop, or through more links than the system follows.
    */
    Landing follow (size_t link, int depth)
    {
        auto& item = items[link];

        if (item.state == Item::State::followed)
            return item.landing;

        if (item.state == Item::State::following || depth > mostLinksFollowed)
            return {};

        item.state = Item::State::following;
        item.landing = followTarget (item.parent, item.target, depth);
        item.state = Item::State::followed;
        return item.landing;
    }

    /** Follows the target from the folder, as the system resolves it there.
        Only ".."s before the first name may go up: past a name, whatever it
        is now, a later release or the user may make it a link, and ".."
        would then go up from wherever that link leads.
    */
    Landing followTarget (size_t folder, std::string_view target, int depth)
    {
        if (target.empty() || isAbsolute (target))
            return {};

        Landing landing { true, false, folder, 1 };
        auto pastAName = false;

        for (const auto part : partsOf (target))
        {
            if (leadsUp (part))
            {
                if (part != ".." || pastAName || landing.folder == 0)
                    return {};

                landing.folder = items[landing.folder].parent;
                continue;
            }

            pastAName = true;

            if (landing.pastTheTree)
                continue;

            // Once installed, the new root's children stand beside the
            // staging folder, which holds what the release unpacked.
            if (landing.folder == 0 && isStagingFolderName (part))
                return {};

            const auto& children = items[landing.folder].children;
            const auto found = children.find (keyOf (part));

            if (found == children.end())
            {
                landing.pastTheTree = true;
                continue;
            }

            if (items[found->second].kind == Item::Kind::folder)
            {
                landing.folder = found->second;
                continue;
            }

            const auto through = follow (found->second, depth + 1);
            landing.linksFollowed += through.linksFollowed;

            if (! through.inside || landing.linksFollowed > mostLinksFollowed)
                return {};

            landing.folder = through.folder;
            landing.pastTheTree = through.pastTheTree;
        }

        return landing;
    }

    const juce::File root;
    std::vector<Item> items;
};


} // namespace

//==============================================================================
bool windowsReadsOtherwise (std::string_view name)
{
    if (name.empty() || name.back() == '.' || name.back() == ' ')
        return true;

    // A colon names a stream or a drive; the rest are wildcards, pipes and
    // redirections to the system, and no name may hold them or a control.
    if (name.find_first_of ("<>:\"|?*") != std::string_view::npos
        || std::any_of (name.begin(), name.end(), [] (char c) { return (juce::uint8) c < 0x20; }))
        return true;

    if (! isStrictUtf8 (name))
        return false;

    // A device is reached by its name whatever extension follows, and
    // whatever blanks end the part before it.
    const auto baseSize = std::min (name.find ('.'), name.size());
    const auto base = juce::String::fromUTF8 (name.data(), (int) baseSize).trimEnd().toUpperCase();

    static const juce::StringArray devices { "CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$" };

    // COM0 to COM9 and LPT0 to LPT9, and the superscript one, two and three
    // that Windows also reads as those digits.
    const auto isPortNumber = [] (juce::juce_wchar c) { return (c >= '0' && c <= '9') || c == 0xb9 || c == 0xb2 || c == 0xb3; };

    return devices.contains (base)
        || (base.length() == 4 && (base.startsWith ("COM") || base.startsWith ("LPT")) && isPortNumber (base[3]));
}

bool isUsableName (std::string_view name)
{
    return ! name.empty()
        && isStrictUtf8 (name)
        && name.find_first_not_of ('.') != std::string_view::npos
        && name.front() != '~'
       #if JUCE_WINDOWS
        && ! windowsReadsOtherwise (name)
       #endif
        ;
}

bool isStagingFolderName (std::string_view name)
{
    // Taken from where the staging folder is made, so that both name it alike.
    // It is plain ASCII, and no other character reads as one of its letters
    // when case is ignored.
    static const auto staging = stagingFolderFor (juce::File::getSpecialLocation (juce::File::tempDirectory), true)
                                    .getFileName().trimCharactersAtEnd (". ").toLowerCase().toStdString();

    const auto end = name.find_last_not_of (". ");

    if (end == std::string_view::npos || end + 1 != staging.size())
        return false;

    for (size_t i = 0; i < staging.size(); ++i)
        if (juce::CharacterFunctions::toLowerCase ((juce::juce_wchar) (juce::uint8) name[i]) != (juce::juce_wchar) staging[i])
            return false;

    return true;
}

//==============================================================================
juce::Result checkWhatLands (const juce::File& newRoot)
{
    LandingTree tree (newRoot);

    if (const auto result = tree.read(); result.failed())
        return result;

    return tree.followLinks();
}

} // namespace dorvel::updater
