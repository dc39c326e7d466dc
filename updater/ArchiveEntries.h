#pragma once

#include "Updater.h"

#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

// What unpacking reads from an archive before anything is written: its
// entries, checked as a whole. Internal to the engine.
namespace dorvel::updater
{

enum class EntryKind
{
    file,
    folder,
    symbolicLink,
    hardLink,
    other
};

struct ArchiveEntry
{
    juce::String name;
    EntryKind kind = EntryKind::file;
    juce::String linkTarget;
};

using Entries = std::vector<ArchiveEntry>;

/** JUCE and the system's tar open a path whole, and no system they run on
    opens one longer than this many bytes (Linux's limit; Windows and macOS
    take fewer), so a longer name or link target can't be unpacked.
*/
constexpr size_t longestPath = 4096;

/** Counts the bytes as they stand: JUCE's own count stops at a byte that isn't
    UTF-8, and tar takes every byte.
*/
inline bool isLongerThanAnyPath (const juce::String& path)
{
    return std::strlen (path.toRawUTF8()) > longestPath;
}

/** What the list of an archive's entries may take while it is checked: the
    bytes of every name and link target, and listedRecordBytes more for each
    entry, since each is held in memory. A real release's list takes a few
    megabytes; one of more than this is refused, and the tar reader and the
    zip lister read no further, so that a small archive of many long names
    or targets is never held whole.
*/
constexpr size_t largestEntryList = 64 << 20;
constexpr size_t listedRecordBytes = 128;

inline size_t listedBytesOf (const ArchiveEntry& entry)
{
    return std::strlen (entry.name.toRawUTF8()) + std::strlen (entry.linkTarget.toRawUTF8()) + listedRecordBytes;
}

/** A refusal of one entry, worded alike by every check of an archive:
    "Couldn't unpack: Entry <name> <problem>", the name as shownName shows it.
*/
juce::Result refuseEntry (std::string_view name, const juce::String& problem);
juce::Result refuseEntry (const juce::String& name, const juce::String& problem);

//==============================================================================
/** An archive comes from the network, so before anything is unpacked every
    entry is checked: no entry may land outside the unpack folder, go through
    a link that the archive itself makes, point a link out of the folder, or
    appear twice (the second copy would replace what the first one made); and
    no name or link target may be longer than any path, whatever the entry's
    kind, which is checked on each entry before anything else, as is the
    size of the list up to and with the entry (largestEntryList). Names are
    split at both slashes and compared as Windows resolves them. Fails with
    the message that names the first entry refused. Takes time in proportion
    to the length of the names.
*/
juce::Result checkEntries (const Entries& entries);

/** Every entry of a gzip-compressed tar, read in the same order and with the
    same names, link targets and sizes that the system's tar uses; nothing
    when it can't be read to its end-of-archive block, or holds a header
    that tar could read otherwise, or something that can't be checked (as
    outside Windows a name or link target with a backslash, which tar there
    takes as part of a name). Only links carry a link target, as tar uses no
    other's. Reading stops after an entry whose name or link target is longer
    than any path, or that makes the list larger than largestEntryList,
    which checkEntries refuses whatever the entry, so that an archive of many
    such names is never held in memory.
*/
std::optional<Entries> readTarEntries (const juce::File& archive);

} // namespace dorvel::updater
