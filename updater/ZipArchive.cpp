#include "ZipArchive.h"
#include "ShownName.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <utility>

namespace dorvel::updater
{

namespace
{

constexpr juce::uint32 localHeaderSignature = 0x04034b50;
constexpr juce::uint32 directoryHeaderSignature = 0x02014b50;
constexpr juce::uint32 endRecordSignature = 0x06054b50;
constexpr juce::uint32 zip64EndRecordSignature = 0x06064b50;
constexpr juce::uint32 zip64LocatorSignature = 0x07064b50;

constexpr int endRecordSize = 22;
constexpr int zip64EndRecordSize = 56;
constexpr int zip64LocatorSize = 20;
constexpr int directoryHeaderSize = 46;
constexpr int localHeaderSize = 30;
constexpr int longestComment = 0xffff;

constexpr juce::uint16 zip64FieldId = 0x0001;
constexpr juce::uint16 unicodePathFieldId = 0x7075;

constexpr int unixHost = 3;

const juce::String splitArchive = "Couldn't unpack: The zip file is one part of an archive split across several files";

juce::uint16 read16 (const juce::uint8* bytes) noexcept   { return juce::ByteOrder::littleEndianShort (bytes); }
juce::uint32 read32 (const juce::uint8* bytes) noexcept   { return juce::ByteOrder::littleEndianInt (bytes); }
juce::uint64 read64 (const juce::uint8* bytes) noexcept   { return juce::ByteOrder::littleEndianInt64 (bytes); }

bool readAt (juce::InputStream& in, juce::int64 position, void* buffer, int size)
{
    return in.setPosition (position) && in.read (buffer, size) == size;
}

/** Whether the range of size bytes from start lies within [0, end). */
bool fitsBefore (juce::uint64 start, juce::uint64 size, juce::int64 end) noexcept
{
    return end >= 0 && start <= (juce::uint64) end && size <= (juce::uint64) end - start;
}

juce::Time fromDosTime (juce::uint16 time, juce::uint16 date)
{
    return { (int) (1980 + (date >> 9)), (int) ((date >> 5) & 15) - 1, (int) (date & 31),
             (int) (time >> 11), (int) ((time >> 5) & 63), (int) ((time & 31) << 1) };
}

//==============================================================================
/** Where the central directory lies and how many entries it says it holds,
    from the end record and, when there is one, the zip64 end record.
*/
struct Directory
{
    juce::uint64 start = 0;
    juce::uint64 size = 0;
    juce::uint64 numEntries = 0;
    bool zip64 = false;
    juce::int64 end = 0;        // where the end records begin: nothing of the directory lies past this
};

/** The end record is the last thing in the file, followed only by its
    comment, so the one whose comment ends exactly at the end of the file is
    taken: a signature inside a comment doesn't qualify.
*/
std::optional<juce::int64> findEndRecord (juce::InputStream& in, juce::int64 fileSize)
{
    if (fileSize < endRecordSize)
        return {};

    const auto tailSize = (int) std::min<juce::int64> (fileSize, endRecordSize + longestComment);
    const auto tailStart = fileSize - tailSize;
    juce::HeapBlock<juce::uint8> tail ((size_t) tailSize);

    if (! readAt (in, tailStart, tail, tailSize))
        return {};

    for (auto i = tailSize - endRecordSize; i >= 0; --i)
        if (read32 (tail + i) == endRecordSignature && read16 (tail + i + 20) == tailSize - i - endRecordSize)
            return tailStart + i;

    return {};
}

juce::Result readDirectoryPlace (juce::InputStream& in, juce::int64 fileSize, Directory& directory)
{
    const auto endRecordStart = findEndRecord (in, fileSize);
    juce::uint8 end[endRecordSize];

    if (! endRecordStart.has_value() || ! readAt (in, *endRecordStart, end, endRecordSize))
        return juce::Result::fail (notAZip);

    directory = { read32 (end + 16), read32 (end + 12), read16 (end + 10), false, *endRecordStart };
    auto thisDisk = (juce::uint32) read16 (end + 4), directoryDisk = (juce::uint32) read16 (end + 6);
    juce::uint64 entriesHere = read16 (end + 8);

    // Past 65,535 entries or 4 GiB the end record can't hold the numbers, and
    // a locator just before it points at the zip64 end record that does.
    juce::uint8 locator[zip64LocatorSize];

    if (*endRecordStart >= zip64LocatorSize
         && readAt (in, *endRecordStart - zip64LocatorSize, locator, zip64LocatorSize)
         && read32 (locator) == zip64LocatorSignature)
    {
        const auto recordStart = read64 (locator + 8);
        juce::uint8 record[zip64EndRecordSize];

        if (read32 (locator + 4) != 0 || read32 (locator + 16) > 1)
            return juce::Result::fail (splitArchive);

        if (! fitsBefore (recordStart, zip64EndRecordSize, *endRecordStart - zip64LocatorSize)
             || ! readAt (in, (juce::int64) recordStart, record, zip64EndRecordSize)
             || read32 (record) != zip64EndRecordSignature)
            return juce::Result::fail (damagedZipList);

        directory = { read64 (record + 48), read64 (record + 40), read64 (record + 32), true, (juce::int64) recordStart };
        thisDisk = read32 (record + 16);
        directoryDisk = read32 (record + 20);
        entriesHere = read64 (record + 24);
    }

    if (thisDisk != 0 || directoryDisk != 0 || entriesHere != directory.numEntries)
        return juce::Result::fail (splitArchive);

    if (directory.numEntries == 0 && directory.size == 0)
        return juce::Result::fail (notAZip);

    // Each entry takes at least a header, so a count that the directory can't
    // hold is a lie, and is found before anything is read for it.
    if (! fitsBefore (directory.start, directory.size, directory.end)
         || directory.numEntries > directory.size / directoryHeaderSize)
        return juce::Result::fail (damagedZipList);

    return juce::Result::ok();
}

/** The entry's data as stored, inflated when it is deflated. Reads no byte
    outside the entry's own.
*/
std::unique_ptr<juce::InputStream> openData (juce::InputStream& archive, const ZipData& data)
{
    std::unique_ptr<juce::InputStream> stored = std::make_unique<juce::SubregionStream> (&archive, data.dataStart,
                                                                                          data.compressedSize, false);
    if (data.method == ZipData::Method::stored)
        return stored;

    return std::make_unique<juce::GZIPDecompressorInputStream> (stored.release(), true,
                                                                juce::GZIPDecompressorInputStream::deflateFormat);
}

//==============================================================================
/** One header of the central directory with its name and extra fields. */
struct DirectoryHeader
{
    juce::uint8 fixed[directoryHeaderSize];
    std::string name;
    std::string extra;

    juce::uint16 versionMadeBy() const noexcept     { return read16 (fixed + 4); }
    juce::uint16 flags() const noexcept             { return read16 (fixed + 8); }
    juce::uint16 method() const noexcept            { return read16 (fixed + 10); }
    juce::uint32 externalAttributes() const noexcept{ return read32 (fixed + 38); }

    /** The data of the first extra field with this id; nothing when there is
        none, or the fields overrun the space they are given.
    */
    std::optional<std::string_view> field (juce::uint16 id) const
    {
        const std::string_view all (extra);

        for (size_t at = 0; at + 4 <= all.size();)
        {
            const auto* bytes = reinterpret_cast<const juce::uint8*> (all.data() + at);
            const auto size = (size_t) read16 (bytes + 2);

            if (size > all.size() - at - 4)
                return {};

            if (read16 (bytes) == id)
                return all.substr (at + 4, size);

            at += 4 + size;
        }

        return {};
    }
};

/** Reads the central directory from its start, one header at a time, never
    past its stated size.
*/
class DirectoryReader final
{
public:
    DirectoryReader (const juce::File& archive, const Directory& place)
        : file (archive), buffered (&file, 1 << 16, false), remaining (place.size)
    {
        ok = ! file.failedToOpen() && buffered.setPosition ((juce::int64) place.start);
    }

    bool atEnd() const noexcept     { return remaining == 0; }

    bool next (DirectoryHeader& header)
    {
        if (! ok || ! take (header.fixed, directoryHeaderSize) || read32 (header.fixed) != directoryHeaderSignature)
            return false;

        header.name.resize (read16 (header.fixed + 28));
        header.extra.resize (read16 (header.fixed + 30));
        std::string comment (read16 (header.fixed + 32), '\0');

        return take (header.name.data(), header.name.size())
            && take (header.extra.data(), header.extra.size())
            && take (comment.data(), comment.size());
    }

private:
    bool take (void* buffer, size_t size)
    {
        if (size > remaining)
            return false;

        remaining -= size;
        return size == 0 || buffered.read (buffer, (int) size) == (int) size;
    }

    juce::FileInputStream file;
    juce::BufferedInputStream buffered;
    juce::uint64 remaining;
    bool ok = false;
};

//==============================================================================
/** Reads one entry from its directory header and its local header. */
class EntryReader final
{
public:
    EntryReader (juce::InputStream& archiveData, const Directory& place)
        : in (archiveData), directory (place)
    {
    }

    juce::Result read (const DirectoryHeader& header, ArchiveEntry& entry, ZipData& data)
    {
        const auto flags = header.flags();
        const auto name = decodeZipName (header.name, (flags & (1 << 11)) != 0, header.field (unicodePathFieldId));

        // JUCE sizes a string by decoding its bytes, and a string made of
        // bytes that aren't strict UTF-8 may hold fewer than it copies; a NUL
        // would end the name early, making it another one. The checks refuse
        // such a name anyway.
        if (! isStrictUtf8 (name) || name.find ('\0') != std::string::npos)
            return refuseEntry (std::string_view (name), "has a name that can't be used");

        entry.name = juce::String::fromUTF8 (name.data(), (int) name.size());

        // Bit 0: encrypted; bit 6: strongly encrypted; bit 13: the local
        // headers are masked.
        if ((flags & (1 | (1 << 6) | (1 << 13))) != 0)
            return refuseEntry (entry.name, "is encrypted");

        const auto method = header.method();

        if (method != 0 && method != 8)
            return refuseEntry (entry.name, "is compressed in a way that can't be read");

        data.method = method == 8 ? ZipData::Method::deflated : ZipData::Method::stored;
        data.crc = read32 (header.fixed + 16);
        data.modified = fromDosTime (read16 (header.fixed + 12), read16 (header.fixed + 14));

        if (const auto sized = readSizes (header, data); sized.failed())
            return refuseEntry (entry.name, sized.getErrorMessage());

        if (const auto located = readLocalHeader (header, data); located.failed())
            return refuseEntry (entry.name, located.getErrorMessage());

        const auto attributes = header.externalAttributes();

        // An entry without a name stands for no place: like "./", it is the
        // unpack folder itself, and nothing is made for it.
        const auto isFolder = entry.name.isEmpty() || entry.name.endsWithChar ('/') || entry.name.endsWithChar ('\\');

        entry.kind = isFolder ? EntryKind::folder
                   : ((attributes >> 28) & 0xf) == 0xa ? EntryKind::symbolicLink
                                                       : EntryKind::file;

        if ((header.versionMadeBy() >> 8) == unixHost && (attributes >> 16) != 0)
            data.unixPermissions = (int) ((attributes >> 16) & 0777);

        if (entry.kind == EntryKind::symbolicLink)
        {
            entry.linkTarget = readLinkTarget (data);

            if (! isStrictUtf8 (entry.linkTarget.toRawUTF8()))
                return refuseEntry (std::string_view (name), "links to a name that can't be used");
        }

        return juce::Result::ok();
    }

private:
    /** Sizes and the local header's place, from the zip64 field where the
        header's own fields are full.
    */
    static juce::Result readSizes (const DirectoryHeader& header, ZipData& data)
    {
        juce::uint64 size = read32 (header.fixed + 24), compressedSize = read32 (header.fixed + 20),
                     headerStart = read32 (header.fixed + 42);
        juce::uint32 disk = read16 (header.fixed + 34);

        const auto full32 = std::numeric_limits<juce::uint32>::max();

        if (size == full32 || compressedSize == full32 || headerStart == full32 || disk == 0xffff)
        {
            const auto field = header.field (zip64FieldId);

            if (! field.has_value())
                return juce::Result::fail ("is damaged");

            const auto* bytes = reinterpret_cast<const juce::uint8*> (field->data());
            size_t at = 0;

            // The field holds only the values whose own fields are full, in this order.
            const auto take = [&] (auto& value, size_t width)
            {
                if (at + width > field->size())
                    return false;

                value = width == 8 ? read64 (bytes + at) : read32 (bytes + at);
                at += width;
                return true;
            };

            if ((size == full32 && ! take (size, 8))
                 || (compressedSize == full32 && ! take (compressedSize, 8))
                 || (headerStart == full32 && ! take (headerStart, 8))
                 || (disk == 0xffff && ! take (disk, 4)))
                return juce::Result::fail ("is damaged");
        }

        if (disk != 0)
            return juce::Result::fail ("lies in another part of a split archive");

        constexpr auto largest = (juce::uint64) std::numeric_limits<juce::int64>::max();

        if (size > largest || compressedSize > largest || headerStart > largest)
            return juce::Result::fail ("is damaged");

        if (data.method == ZipData::Method::stored && size != compressedSize)
            return juce::Result::fail ("is damaged");

        data.size = (juce::int64) size;
        data.compressedSize = (juce::int64) compressedSize;
        data.headerStart = (juce::int64) headerStart;
        return juce::Result::ok();
    }

    /** The local header must agree with the directory on the name and the
        method, and it and its data must lie before the directory.
    */
    juce::Result readLocalHeader (const DirectoryHeader& header, ZipData& data)
    {
        const auto damaged = juce::Result::fail ("is damaged");
        juce::uint8 local[localHeaderSize];

        if (! fitsBefore ((juce::uint64) data.headerStart, localHeaderSize, (juce::int64) directory.start)
             || ! readAt (in, data.headerStart, local, localHeaderSize)
             || read32 (local) != localHeaderSignature
             || read16 (local + 8) != header.method()
             || (read16 (local + 6) & 1) != (header.flags() & 1)
             || read16 (local + 26) != header.name.size())
            return damaged;

        std::string localName (header.name.size(), '\0');

        if (! localName.empty() && in.read (localName.data(), (int) localName.size()) != (int) localName.size())
            return damaged;

        if (localName != header.name)
            return damaged;

        data.dataStart = data.headerStart + localHeaderSize + (juce::int64) localName.size() + read16 (local + 28);

        if (! fitsBefore ((juce::uint64) data.dataStart, (juce::uint64) data.compressedSize, (juce::int64) directory.start))
            return damaged;

        return juce::Result::ok();
    }

    /** A target that is longer than any path is left empty, and so refused.
        The text is decoded the way JUCE decodes text of unknown encoding,
        which honours byte order marks and UTF-16, and reads bytes that
        aren't UTF-8 as Windows-1252; the link is made with this same text.
        Its CRC-32 is checked with every other entry's data before anything
        is written.
    */
    juce::String readLinkTarget (const ZipData& data)
    {
        const auto stream = openData (in, data);
        juce::MemoryBlock target;

        if (stream->readIntoMemoryBlock (target, (juce::int64) longestPath + 1) > longestPath)
            return {};

        return juce::String::createStringFromData (target.getData(), (int) target.getSize());
    }

    juce::InputStream& in;
    const Directory& directory;
};

/** No two entries may share bytes: an archive whose entries overlap holds
    more than its size, and is made only to fill a disk.
*/
bool overlaps (const std::vector<ZipData>& data)
{
    std::vector<std::pair<juce::int64, juce::int64>> spans;     // each local header's start, and the end of its data
    spans.reserve (data.size());

    for (const auto& entry : data)
        spans.emplace_back (entry.headerStart, entry.dataStart + entry.compressedSize);

    std::sort (spans.begin(), spans.end());

    for (size_t i = 1; i < spans.size(); ++i)
        if (spans[i - 1].second > spans[i].first)
            return true;

    return false;
}

//==============================================================================
const std::array<juce::uint32, 256> crcTable = []
{
    std::array<juce::uint32, 256> table {};

    for (juce::uint32 i = 0; i < 256; ++i)
    {
        auto crc = i;

        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));

        table[i] = crc;
    }

    return table;
}();

} // namespace

//==============================================================================
const juce::String notAZip = "The download isn't a readable zip file.";
const juce::String damagedZipList = "Couldn't unpack: The zip file's list of entries is damaged";

juce::uint32 zipCrc32 (juce::uint32 crc, const void* data, size_t size) noexcept
{
    crc = ~crc;

    for (const auto* byte = static_cast<const juce::uint8*> (data); size-- > 0; ++byte)
        crc = crcTable[(crc ^ *byte) & 0xff] ^ (crc >> 8);

    return ~crc;
}

ZipDataRead readZipData (juce::InputStream& archive, const ZipData& data,
                         const std::function<bool (const void*, size_t)>& write)
{
    const auto source = openData (archive, data);

    constexpr int bufferSize = 1 << 16;
    juce::HeapBlock<char> buffer (bufferSize);
    juce::int64 total = 0;
    juce::uint32 crc = 0;

    // One byte more than the stated size is asked for, to find data that is longer.
    for (;;)
    {
        const auto wanted = total < data.size ? (int) std::min<juce::int64> (bufferSize, data.size - total) : 1;
        const auto got = source->read (buffer, wanted);

        if (got <= 0)
            break;

        total += got;

        if (total > data.size)
            return ZipDataRead::damaged;

        crc = zipCrc32 (crc, buffer, (size_t) got);

        if (! write (buffer, (size_t) got))
            return ZipDataRead::notWritten;
    }

    return total == data.size && crc == data.crc ? ZipDataRead::whole : ZipDataRead::damaged;
}

juce::Result readZipContents (const juce::File& archive, ZipContents& contents)
{
    contents = {};
    juce::FileInputStream in (archive);

    if (in.failedToOpen())
        return juce::Result::fail (notAZip);

    Directory directory;

    if (const auto placed = readDirectoryPlace (in, in.getTotalLength(), directory); placed.failed())
        return placed;

    DirectoryReader headers (archive, directory);
    EntryReader reader (in, directory);
    DirectoryHeader header;
    juce::uint64 numRead = 0;
    size_t listedBytes = 0;

    while (! headers.atEnd())
    {
        if (! headers.next (header))
            return juce::Result::fail (damagedZipList);

        ++numRead;
        ArchiveEntry entry;
        ZipData data;

        if (const auto read = reader.read (header, entry, data); read.failed())
            return read;

        contents.entries.push_back (entry);
        contents.data.push_back (data);

        // The checks refuse the entry that makes the list too large; the rest
        // is not read, so that a small archive of many long names or targets
        // is never held whole.
        if ((listedBytes += listedBytesOf (entry)) > largestEntryList)
        {
            contents.whole = false;
            return juce::Result::ok();
        }
    }

    // Past 65,535 entries a writer without zip64 may give the count as it
    // fits in its 16 bits; the directory is read by its size, so such an
    // archive is still read whole.
    if (directory.zip64 ? numRead != directory.numEntries
                        : (numRead & 0xffff) != directory.numEntries)
        return juce::Result::fail (damagedZipList);

    if (overlaps (contents.data))
        return juce::Result::fail (damagedZipList);

    return juce::Result::ok();
}

} // namespace dorvel::updater
