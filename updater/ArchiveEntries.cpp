#include "ArchiveEntries.h"
#include "LandingCheck.h"

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dorvel::updater
{

namespace
{

//==============================================================================
// A name comes from the archive and may be a megabyte of folders, so every
// check reads it once, from the top down: each place's key is made from the
// key of the place above it, and links are looked up by a hash that grows the
// same way, never by reading the whole key again.

/** A path and the names between its slashes. Both slashes separate, as they
    do in the Windows build, and empty and "." parts are dropped. The parts
    point into the path's own text, which this holds.
*/
struct Path
{
    explicit Path (const juce::String& path)
        : text (path)
    {
        // Its bytes as they stand, as isLongerThanAnyPath counts them.
        const std::string_view all (text.toRawUTF8());
        size_t start = 0;

        for (size_t end = 0; end <= all.size(); ++end)
        {
            if (end < all.size() && all[end] != '/' && all[end] != '\\')
                continue;

            if (const auto part = all.substr (start, end - start); ! part.empty() && part != ".")
                parts.push_back (part);

            start = end + 1;
        }
    }

    juce::String text;
    std::vector<std::string_view> parts;
};

bool isAbsolute (const juce::String& path)
{
    return path.startsWithChar ('/') || path.startsWithChar ('\\')
        || (path.length() >= 2 && juce::CharacterFunctions::isLetter (path[0]) && path[1] == ':');
}

/** ".." or a name that Windows may read as one: it drops dots and blanks at
    the end of a name, so "..." and ".. " are not taken as names either.
*/
bool leadsUp (std::string_view part)
{
    return part.find_first_not_of (". ") == std::string_view::npos;
}

bool leavesFolder (const Path& path)
{
    return isAbsolute (path.text) || std::any_of (path.parts.begin(), path.parts.end(), leadsUp);
}

//==============================================================================
/** The key of a place and of each place above it. Places are compared as
    Windows, where the update lands, resolves names: it ignores case and drops
    the dots and blanks at the end of each name, so "Plugins./X.dll " and
    "plugins/x.dll" are one place.
*/
class PlaceKey final
{
public:
    /** Goes down into the part, which doesn't lead up. */
    void enter (std::string_view part)
    {
        const auto start = key.size();
        key += '/';

        const auto* const end = part.data() + part.find_last_not_of (". ") + 1;
        char encoded[8];

        for (juce::CharPointer_UTF8 character (part.data()); character.getAddress() < end;)
        {
            juce::CharPointer_UTF8 out (encoded);
            out.write (juce::CharacterFunctions::toLowerCase (character.getAndAdvance()));
            key.append (encoded, (size_t) (out.getAddress() - encoded));
        }

        auto hash = hashes.empty() ? juce::uint64 {} : hashes.back();

        for (auto i = start; i < key.size(); ++i)
            hash = hashStep (hash, (juce::uint8) key[i]);

        ends.push_back (key.size());
        hashes.push_back (hash);
    }

    /** Goes back up to the place above; not at the top. */
    void leave()
    {
        ends.pop_back();
        hashes.pop_back();
        key.resize (ends.empty() ? 0 : ends.back());
    }

    bool isTop() const noexcept                 { return ends.empty(); }
    const std::string& text() const noexcept    { return key; }
    juce::uint64 hash() const noexcept          { return hashes.empty() ? 0 : hashes.back(); }

private:
    /** The system's source of entropy may be missing or may not answer, and
        then std::random_device throws; the clock and an address, which is
        what juce::Random seeds itself from, are still far from what an
        archive made beforehand can guess.
    */
    static juce::uint64 randomSeed()
    {
        try
        {
            std::random_device device;
            return device();
        }
        catch (...)
        {
            return (juce::uint64) juce::Random().nextInt64();
        }
    }

    /** A polynomial hash modulo the prime 2^31 - 1 with a base drawn at random
        once, so that an archive can't be made whose places all share a hash:
        two different keys of n bytes collide with a chance of n in 2^31, and
        a collision costs no more than one comparison of the keys.
    */
    static juce::uint64 hashStep (juce::uint64 hash, juce::uint8 byte)
    {
        constexpr juce::uint64 prime = (juce::uint64 { 1 } << 31) - 1;
        static const auto base = randomSeed() % (prime - 256) + 256;

        // Both factors are below 2^31, so the product fits in 64 bits.
        return (hash * base + byte + 1) % prime;
    }

    std::string key;
    std::vector<size_t> ends;
    std::vector<juce::uint64> hashes;
};

PlaceKey placeOf (const Path& path, size_t numParts)
{
    PlaceKey place;

    for (size_t i = 0; i < numParts; ++i)
        place.enter (path.parts[i]);

    return place;
}

/** The places of the archive's symbolic links, found by hash and then
    compared whole, so that a lookup costs the length of the key only when
    the place is a link.
*/
class LinkPlaces final
{
public:
    void add (const PlaceKey& place)
    {
        if (! contains (place))
            byHash[place.hash()].push_back (place.text());
    }

    bool contains (const PlaceKey& place) const
    {
        const auto found = byHash.find (place.hash());
        return found != byHash.end()
            && std::find (found->second.begin(), found->second.end(), place.text()) != found->second.end();
    }

private:
    std::unordered_map<juce::uint64, std::vector<std::string>> byHash;
};

//==============================================================================
juce::Result refuse (const ArchiveEntry& entry, const juce::String& problem)
{
    return refuseEntry (entry.name, problem);
}

/** Whether one of the first numParts places on the path, from the top down,
    is a symbolic link of the archive.
*/
bool goesThroughLink (const Path& path, size_t numParts, const LinkPlaces& links)
{
    PlaceKey place;

    for (size_t i = 0; i < numParts; ++i)
    {
        place.enter (path.parts[i]);

        if (links.contains (place))
            return true;
    }

    return false;
}

/** Whether the target goes up after its first name, which the rule below
    refuses whatever the name is.
*/
bool goesUpAfterAName (const Path& target)
{
    const auto firstName = std::find_if_not (target.parts.begin(), target.parts.end(), leadsUp);
    return std::any_of (firstName, target.parts.end(), leadsUp);
}

/** Whether a symbolic link at linkPath that points at target stays inside the
    folder. The target may go back up with ".." only before its first name,
    no higher than the top; past a name it only goes down, whatever the name
    is, a folder, a link of the archive (which is checked on its own) or a
    name the archive doesn't have: once installed, that name may become a
    link in a later release, and ".." would go up from wherever it leads.
*/
bool pointsInside (const Path& linkPath, const Path& target)
{
    if (linkPath.parts.empty() || target.text.trim().isEmpty() || isAbsolute (target.text))
        return false;

    auto depth = linkPath.parts.size() - 1;
    auto pastAName = false;

    for (const auto part : target.parts)
    {
        if (! leadsUp (part))
        {
            pastAName = true;
            continue;
        }

        if (part != ".." || pastAName || depth == 0)
            return false;

        --depth;
    }

    return true;
}

/** The install reads every name through JUCE, and moves the new items in
    beside the staging folder, so a name that JUCE reads otherwise, or one
    named like the staging folder, is refused wherever it stands.
*/
bool hasUnusableName (const Path& path)
{
    return std::any_of (path.parts.begin(), path.parts.end(), [] (std::string_view part)
    {
        return ! leadsUp (part) && (! isUsableName (part) || isStagingFolderName (part));
    });
}

LinkPlaces symbolicLinkPlaces (const Entries& entries)
{
    LinkPlaces links;

    for (const auto& entry : entries)
    {
        if (entry.kind != EntryKind::symbolicLink)
            continue;

        // A name that is too long or leads up is refused before any link is
        // followed.
        if (isLongerThanAnyPath (entry.name))
            continue;

        if (const Path path (entry.name); ! path.parts.empty() && ! leavesFolder (path))
            links.add (placeOf (path, path.parts.size()));
    }

    return links;
}

} // namespace

//==============================================================================
juce::Result refuseEntry (std::string_view name, const juce::String& problem)
{
    return juce::Result::fail ("Couldn't unpack: Entry " + shownName (name) + " " + problem);
}

juce::Result refuseEntry (const juce::String& name, const juce::String& problem)
{
    return refuseEntry (std::string_view (name.toRawUTF8()), problem);
}

juce::Result checkEntries (const Entries& entries)
{
    const auto links = symbolicLinkPlaces (entries);
    std::map<std::string, EntryKind> places;
    size_t listedBytes = 0;

    for (const auto& entry : entries)
    {
        // The tar reader and the zip lister stop at the entry that passes the
        // bound, and count on its being refused.
        if ((listedBytes += listedBytesOf (entry)) > largestEntryList)
            return juce::Result::fail ("Couldn't unpack: The archive lists more than a release needs: over "
                                       + juce::String (largestEntryList >> 20) + " MiB of names and link targets");

        // First, whatever the entry: the tar reader reads no further than one
        // of these, and counts on its being refused.
        if (isLongerThanAnyPath (entry.name))
            return refuse (entry, "is longer than any path");

        if (isLongerThanAnyPath (entry.linkTarget))
            return refuse (entry, "links outside the target directory");

        const Path path (entry.name);

        if (leavesFolder (path) || (path.parts.empty() && entry.kind != EntryKind::folder))
            return refuse (entry, "is outside the target directory");

        if (hasUnusableName (path))
            return refuse (entry, "has a name that can't be used");

        if (entry.kind == EntryKind::other)
            return refuse (entry, "is not a file or folder");

        // A hard link's target is named from the top of the archive.
        const Path target (entry.linkTarget);
        const auto isHardLink = entry.kind == EntryKind::hardLink;

        if (entry.kind == EntryKind::symbolicLink && ! isAbsolute (target.text) && goesUpAfterAName (target))
            return refuse (entry, "has a link target that goes up after a name");

        if ((entry.kind == EntryKind::symbolicLink && ! pointsInside (path, target))
             || (isHardLink && (target.text.trim().isEmpty() || leavesFolder (target))))
            return refuse (entry, "links outside the target directory");

        if (hasUnusableName (target))
            return refuse (entry, "links to a name that can't be used");

        if ((! path.parts.empty() && goesThroughLink (path, path.parts.size() - 1, links))
             || (isHardLink && goesThroughLink (target, target.parts.size(), links)))
            return refuse (entry, "goes through a link");

        if (path.parts.empty())
            continue;

        const auto key = placeOf (path, path.parts.size()).text();
        const auto earlier = places.find (key);

        if (earlier != places.end() && ! (earlier->second == EntryKind::folder && entry.kind == EntryKind::folder))
            return refuse (entry, "appears more than once");

        places[key] = entry.kind;
    }

    return juce::Result::ok();
}

} // namespace dorvel::updater
