#pragma once

#include "ArchiveEntries.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The engine's own zip reader. Internal to the engine.
namespace dorvel::updater
{

/** Where one entry's data lies in the archive and how to read it. */
struct ZipData
{
    enum class Method { stored, deflated };

    Method method = Method::stored;
    juce::uint32 crc = 0;
    juce::int64 compressedSize = 0;
    juce::int64 size = 0;
    juce::int64 headerStart = 0;        // of its local header
    juce::int64 dataStart = 0;

    /** The read, write and execute bits that the entry was stored with, when
        it was made on a Unix host; never setuid, setgid or sticky.
    */
    std::optional<int> unixPermissions;

    juce::Time modified;
};

/** What an archive holds, read whole before anything is unpacked: its
    entries as checkEntries judges them and as they are unpacked (names as
    decoded, kinds, link targets), and where each one's data lies.
*/
struct ZipContents
{
    Entries entries;
    std::vector<ZipData> data;          // one for each of entries, in the same order

    /** False when listing stopped at the entry that made the list larger than
        largestEntryList, which checkEntries refuses.
    */
    bool whole = true;
};

/** Reads the archive's central directory whole, zip64 records included, and
    every entry's local header, checking that each part lies inside the file,
    that no two entries share their bytes, and that each local header agrees
    with the directory. A link's target is read here, so that it is checked
    and made from one reading. Fails with a message for the user when the
    archive isn't a zip with entries, or is damaged, split, encrypted or
    compressed in a way that can't be read. An entry without a name is taken
    for a folder, the unpack folder itself.
*/
juce::Result readZipContents (const juce::File& archive, ZipContents& contents);

/** The refusals of a zip file as a whole, as readZipContents words them. */
extern const juce::String notAZip;
extern const juce::String damagedZipList;

enum class ZipDataRead
{
    whole,
    damaged,        // not the size or CRC-32 the directory gives, or can't be inflated
    notWritten      // write refused a piece
};

/** Reads an entry's data from the archive, inflated, and hands it to write
    piece by piece, checking its size and CRC-32 as it goes: no more than the
    stated size is ever handed on, but the last piece may be handed on before
    the CRC-32 is found wrong.
*/
ZipDataRead readZipData (juce::InputStream& archive, const ZipData& data,
                         const std::function<bool (const void*, size_t)>& write);

/** A stored name as the entry means it, as bytes: the name from an Info-ZIP
    Unicode Path field (its data given, when the entry has one) whose CRC-32
    matches the stored name; otherwise the stored name itself when it is
    marked as UTF-8 or is strict UTF-8; otherwise the stored name read as
    code page 437, which is what the zip format takes an unmarked name to
    be, in UTF-8. Only the first two may come out other than strict UTF-8.
*/
std::string decodeZipName (std::string_view stored, bool markedUtf8, std::optional<std::string_view> unicodePathField);

juce::uint32 zipCrc32 (juce::uint32 crc, const void* data, size_t size) noexcept;

/** Unpacks a zip archive into destDir after reading it whole, checking its
    entries (checkEntries), that the sizes they state fit in what destDir's
    disk has free, and the data of every entry: nothing is written unless
    all of it can be. keepGoing is asked before each entry is read or
    written; when it answers false the unpack stops and fails with
    "Cancelled.".
*/
juce::Result unpackZip (const juce::File& archive, const juce::File& destDir, const std::function<bool()>& keepGoing);

} // namespace dorvel::updater
