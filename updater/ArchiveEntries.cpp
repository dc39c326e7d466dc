#include "ArchiveEntries.h"

#include <algorithm>
#include <map>
#include <set>

namespace dorvel::updater
{

namespace
{

/** The path's folder names, with empty and "." parts dropped; both slashes
    separate, as they do in the Windows build.
*/
juce::StringArray pathParts (const juce::String& path)
{
    auto parts = juce::StringArray::fromTokens (path.replaceCharacter ('\\', '/'), "/", {});
    parts.removeEmptyStrings (false);
    parts.removeString (".");
    return parts;
}

bool isAbsolute (const juce::String& path)
{
    return path.startsWithChar ('/') || path.startsWithChar ('\\')
        || (path.length() >= 2 && juce::CharacterFunctions::isLetter (path[0]) && path[1] == ':');
}

/** ".." or a name that Windows may read as one: it drops dots and blanks at
    the end of a name, so "..." and ".. " are not taken as names either.
*/
bool leadsUp (const juce::String& part)
{
    return part.trimCharactersAtEnd (". ").isEmpty();
}

bool leavesFolder (const juce::String& path)
{
    const auto parts = pathParts (path);
    return isAbsolute (path) || std::any_of (parts.begin(), parts.end(), leadsUp);
}

/** The key under which an entry's place is compared: Windows, where the
    update lands, doesn't tell names apart by case.
*/
juce::String placeKey (const juce::StringArray& parts)
{
    return parts.joinIntoString ("/").toLowerCase();
}

juce::Result refuse (const ArchiveEntry& entry, const juce::String& problem)
{
    return juce::Result::fail ("Couldn't unpack: Entry " + entry.name + " " + problem);
}

bool goesThroughLink (const juce::StringArray& parts, int numParts, const std::set<juce::String>& links)
{
    juce::StringArray prefix;

    for (int i = 0; i < numParts; ++i)
    {
        prefix.add (parts[i]);

        if (links.count (placeKey (prefix)) > 0)
            return true;
    }

    return false;
}

/** Whether a symbolic link at linkParts that points at target stays inside the
    folder. The target is followed from the link's folder: through the
    archive's own folders its place is known by name, and ".." may go back up
    as far as the top; but a link of the archive may point anywhere inside, so
    past one the target may only go down.
*/
bool pointsInside (const juce::StringArray& linkParts, const juce::String& target, const std::set<juce::String>& links)
{
    if (target.trim().isEmpty() || isAbsolute (target))
        return false;

    auto place = linkParts;
    place.remove (place.size() - 1);
    auto pastALink = false;

    for (const auto& part : pathParts (target))
    {
        if (leadsUp (part))
        {
            if (part != ".." || pastALink || place.isEmpty())
                return false;

            place.remove (place.size() - 1);
        }
        else
        {
            place.add (part);
            pastALink = pastALink || links.count (placeKey (place)) > 0;
        }
    }

    return true;
}

std::set<juce::String> symbolicLinkPlaces (const Entries& entries)
{
    std::set<juce::String> links;

    for (const auto& entry : entries)
        if (const auto parts = pathParts (entry.name); entry.kind == EntryKind::symbolicLink && ! parts.isEmpty())
            links.insert (placeKey (parts));

    return links;
}

} // namespace

//==============================================================================
juce::Result checkEntries (const Entries& entries)
{
    const auto links = symbolicLinkPlaces (entries);
    std::map<juce::String, EntryKind> places;

    for (const auto& entry : entries)
    {
        const auto parts = pathParts (entry.name);

        if (leavesFolder (entry.name) || (parts.isEmpty() && entry.kind != EntryKind::folder))
            return refuse (entry, "is outside the target directory");

        if (entry.kind == EntryKind::other)
            return refuse (entry, "is not a file or folder");

        // A hard link's target is named from the top of the archive.
        const auto targetParts = pathParts (entry.linkTarget);
        const auto isHardLink = entry.kind == EntryKind::hardLink;

        if ((entry.kind == EntryKind::symbolicLink && ! pointsInside (parts, entry.linkTarget, links))
             || (isHardLink && (entry.linkTarget.trim().isEmpty() || leavesFolder (entry.linkTarget))))
            return refuse (entry, "links outside the target directory");

        if (goesThroughLink (parts, parts.size() - 1, links)
             || (isHardLink && goesThroughLink (targetParts, targetParts.size(), links)))
            return refuse (entry, "goes through a link");

        if (parts.isEmpty())
            continue;

        const auto key = placeKey (parts);
        const auto earlier = places.find (key);

        if (earlier != places.end() && ! (earlier->second == EntryKind::folder && entry.kind == EntryKind::folder))
            return refuse (entry, "appears more than once");

        places[key] = entry.kind;
    }

    return juce::Result::ok();
}

} // namespace dorvel::updater
