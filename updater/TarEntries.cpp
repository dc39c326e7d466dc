#include "ArchiveEntries.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace dorvel::updater
{

namespace
{

constexpr int tarBlockSize = 512;
constexpr juce::int64 largestExtendedHeader = 1 << 20;

class TarHeaderReader final
{
public:
    explicit TarHeaderReader (const juce::File& archive)
        : file (archive),
          gzip (&file, false, juce::GZIPDecompressorInputStream::gzipFormat)
    {
    }

    std::optional<Entries> readEntries()
    {
        if (file.failedToOpen())
            return {};

        Entries entries;
        Pending pending;
        size_t listedBytes = 0;
        char header[tarBlockSize];

        for (;;)
        {
            // tar stops at the first zero block, and so does this.
            if (! readBlock (header))
                return {};

            if (isZeroBlock (header))
                return entries;

            if (! checksumMatches (header))
                return {};

            const auto type = header[156];
            const auto headerSize = numberField (header + 124, 12, true);

            if (headerSize < 0)
                return {};

            if (type == 'L' || type == 'K' || type == 'x' || type == 'g')
            {
                if (! readExtendedHeader (type, headerSize, pending))
                    return {};

                continue;
            }

            const auto kind = kindOf (type);

            if (! kind.has_value())
                return {};

            const auto size = pending.paxSize >= 0 ? pending.paxSize : headerSize;

            // Links and folders carry no data; one that says it does is read
            // differently by different tars.
            if (size > 0 && *kind != EntryKind::file && type != 'D')
                return {};

            // Tars differ on which name counts when both kinds of extended
            // header give one.
            if (((pending.paxName.has_value() || pending.sparseName.has_value()) && pending.longName.has_value())
                 || (pending.paxLink.has_value() && pending.longLink.has_value()))
                return {};

            if (! sparseFormIsTars (header, type, pending))
                return {};

            const auto isLink = *kind == EntryKind::symbolicLink || *kind == EntryKind::hardLink;

            // A sparse file's real name goes before any other, whichever
            // record comes first.
            const auto name = pending.sparseName.value_or (pending.paxName.value_or (pending.longName.value_or (nameOf (header))));

            // tar uses a link target on links only, so a file's is never
            // checked, nor kept.
            const auto linkTarget = isLink ? pending.paxLink.value_or (pending.longLink.value_or (textField (header + 157, 100)))
                                           : juce::String();

            // A file whose name ends in a slash is made a folder by tar, which
            // then reads the file's data as more headers.
            if (*kind == EntryKind::file && endsWithSlash (name))
                return {};

           #if ! JUCE_WINDOWS
            // tar splits names at "/" alone here, but the checks at both
            // slashes, as Windows does; a name or target with a backslash
            // would be judged at another depth than tar gives it.
            if (hasBackslash (name) || hasBackslash (linkTarget))
                return {};
           #endif

            entries.push_back ({ name, *kind, linkTarget });
            const auto entryPending = std::exchange (pending, {});

            // The checks refuse this entry whatever its kind, before anything
            // else, and an archive of a few megabytes may hold thousands of
            // such names.
            listedBytes += listedBytesOf (entries.back());

            if (isLongerThanAnyPath (name) || isLongerThanAnyPath (linkTarget) || listedBytes > largestEntryList)
                return entries;

            if (! skipData (header, type, entryPending, size))
                return {};
        }
    }

private:
    /** A stretch of a sparse file's data: where it goes in the file. */
    struct Region
    {
        juce::int64 offset = 0, numBytes = 0;
    };

    /** What the extended headers before an entry say about it. */
    struct Pending
    {
        std::optional<juce::String> longName, longLink, paxName, paxLink;
        juce::int64 paxSize = -1;
        bool hasPax = false;

        // GNU tar's records of a sparse file: its real name and size, the
        // form's version, and for the older forms the map of its data.
        bool hasSparseRecords = false;
        std::optional<juce::String> sparseName;
        juce::int64 sparseRealSize = -1, sparseMajor = -1, sparseMinor = -1, sparseNumBlocks = -1;
        std::optional<juce::int64> offsetWithoutBytes;
        bool mapGiven = false;
        std::vector<Region> sparseMap;
    };

    /** Adds up the blocks of stored data that tar reads for a sparse file's
        regions: each region starts a block of its own. It reads on as far as
        the map says, so a map that needs more than the entry stores would make
        tar read the next headers as data, and one that leads past the file's
        real size is a damaged entry to tar.
    */
    class SparseData final
    {
    public:
        SparseData (juce::int64 realSizeToUse, juce::int64 storedSize)
            : realSize (realSizeToUse), available (paddedSize (storedSize))
        {
        }

        bool add (juce::int64 offset, juce::int64 numBytes)
        {
            if (offset < 0 || numBytes < 0 || offset > realSize || numBytes > realSize - offset)
                return false;

            // Sizes in base 256 reach 2^62, and two of them would pass what
            // a sum can hold; what is left never does.
            if (paddedSize (numBytes) > available - used)
                return false;

            used += paddedSize (numBytes);
            return true;
        }

        bool fitsWith (juce::int64 moreUsed) const noexcept    { return moreUsed <= available - used; }

    private:
        juce::int64 realSize, available, used = 0;
    };

    /** Reads the bytes as they stand, as tar does: JUCE may read a byte that
        isn't UTF-8 as one character with the bytes after it, a slash too.
    */
    static bool endsWithSlash (const juce::String& text)
    {
        const std::string_view bytes (text.toRawUTF8());
        return ! bytes.empty() && bytes.back() == '/';
    }

    static bool hasBackslash (const juce::String& text)
    {
        return std::strchr (text.toRawUTF8(), '\\') != nullptr;
    }

    static std::optional<EntryKind> kindOf (char type)
    {
        switch (type)
        {
            case '0':
            case '\0':
            case '7':
            case 'S':   return EntryKind::file;
            case '1':   return EntryKind::hardLink;
            case '2':   return EntryKind::symbolicLink;
            case '5':
            case 'D':   return EntryKind::folder;
            case '3':
            case '4':
            case '6':   return EntryKind::other;
            default:    return {};  // multi-volume and vendor kinds: never in a release
        }
    }

    static juce::int64 paddedSize (juce::int64 size)
    {
        return (size + tarBlockSize - 1) / tarBlockSize * tarBlockSize;
    }

    static bool isZeroBlock (const char* block)
    {
        for (int i = 0; i < tarBlockSize; ++i)
            if (block[i] != 0)
                return false;

        return true;
    }

    static bool checksumMatches (const char* header)
    {
        juce::int64 unsignedSum = 0, signedSum = 0;

        for (int i = 0; i < tarBlockSize; ++i)
        {
            const auto inChecksum = i >= 148 && i < 156;
            unsignedSum += inChecksum ? ' ' : (juce::uint8) header[i];
            signedSum += inChecksum ? ' ' : (signed char) header[i];
        }

        // tar reads the checksum as octal only: it takes a header with a
        // binary one as damaged and looks for the next header in the blocks
        // that follow, which may be any entry's data.
        const auto stored = numberField (header + 148, 8, false);
        return stored == unsignedSum || stored == signedSum;
    }

    /** A numeric header field read exactly as tar reads it: octal digits after
        blanks (and after one NUL, which some tars leave), or where allowed a
        big-endian binary number after a first byte of 0x80; -1 for anything
        else, which tar reads otherwise or not at all.
    */
    static juce::int64 numberField (const char* field, int length, bool binaryAllowed)
    {
        const auto isBlank = [] (char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };

        if (binaryAllowed && (juce::uint8) field[0] == 0x80)
        {
            juce::uint64 value = 0;

            for (int i = 1; i < length; ++i)
            {
                if (value > (std::numeric_limits<juce::uint64>::max() >> 9))
                    return -1;

                value = (value << 8) | (juce::uint8) field[i];
            }

            return value <= (juce::uint64) std::numeric_limits<juce::int64>::max() / 2 ? (juce::int64) value : -1;
        }

        int i = field[0] == 0 ? 1 : 0;

        while (i < length && isBlank (field[i]))
            ++i;

        if (i == length || field[i] < '0' || field[i] > '7')
            return -1;

        juce::int64 value = 0;

        for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i)
            value = value * 8 + (field[i] - '0');

        if (i < length && field[i] != 0 && ! isBlank (field[i]))
            return -1;

        return value;
    }

    static juce::String textField (const char* field, int length)
    {
        int end = 0;

        while (end < length && field[end] != 0)
            ++end;

        return juce::String::fromUTF8 (field, end);
    }

    static juce::String nameOf (const char* header)
    {
        const auto name = textField (header, 100);

        // Only the POSIX form has a name prefix; the old GNU form keeps other
        // fields in that place.
        if (std::memcmp (header + 257, "ustar", 6) != 0)
            return name;

        const auto prefix = textField (header + 345, 155);
        return prefix.isEmpty() ? name : prefix + "/" + name;
    }

    bool readExtendedHeader (char type, juce::int64 size, Pending& pending)
    {
        if (size > largestExtendedHeader)
            return false;

        // All its blocks are read: a long name may end in the padding.
        juce::MemoryBlock data ((size_t) paddedSize (size));

        if (! readExactly (data.getData(), (int) data.getSize()))
            return false;

        const auto* bytes = static_cast<const char*> (data.getData());

        if (type == 'x' || type == 'g')
        {
            // Tars differ on which of two extended headers of one kind counts,
            // so an entry with two is not taken.
            if (type == 'x' && std::exchange (pending.hasPax, true))
                return false;

            return readPaxRecords (bytes, size, type == 'g', pending);
        }

        // tar reads a long name up to its first NUL, past the size and to
        // the end of the last block if it must (Perl's Archive::Tar leaves
        // the NUL out of the size). An empty one still counts.
        auto& longText = type == 'L' ? pending.longName : pending.longLink;

        if (longText.has_value() || size == 0)
            return false;

        longText = textField (bytes, (int) data.getSize());
        return true;
    }

    /** Records of the form "<length> <key>=<value>\n", read by their length,
        as tar reads them, whatever bytes a value holds.
    */
    static bool readPaxRecords (const char* bytes, juce::int64 total, bool global, Pending& pending)
    {
        juce::int64 position = 0;

        while (position < total)
        {
            juce::int64 length = 0, digits = position;

            while (digits < total && bytes[digits] >= '0' && bytes[digits] <= '9' && length <= total)
                length = length * 10 + (bytes[digits++] - '0');

            if (digits >= total || bytes[digits] != ' ' || length <= digits - position + 1
                 || position + length > total || bytes[position + length - 1] != '\n')
                return false;

            const std::string_view record (bytes + digits + 1, (size_t) (position + length - digits - 2));
            const auto equals = record.find ('=');
            position += length;

            // tar skips every blank after the length, and stops reading the
            // header at a record without "=" or with a NUL before it: each
            // would give another key or drop the records after it.
            if (record.empty() || record[0] == ' ' || record[0] == '\t' || equals == std::string_view::npos
                 || record.substr (0, equals).find ('\0') != std::string_view::npos)
                return false;

            if (! readRecord (record.substr (0, equals), record.substr (equals + 1), global, pending))
                return false;
        }

        return true;
    }

    /** Takes in the records that name the entry or its link, or give its
        size or its sparse data. tar reads their values as text, up to a NUL,
        so one that holds a NUL is read otherwise than it stands. Every other
        record (times, owners, extended attributes, whose values may hold any
        bytes) changes nothing that is checked.
    */
    static bool readRecord (std::string_view key, std::string_view value, bool global, Pending& pending)
    {
        const auto isSparse = key.substr (0, 11) == "GNU.sparse.";

        if (! isSparse && key != "path" && key != "linkpath" && key != "size")
            return true;

        // A global name, size or map, or an empty one, changes what the
        // headers that follow mean, and no release archive has one.
        if (global || value.empty() || value.find ('\0') != std::string_view::npos)
            return false;

        const auto text = juce::String::fromUTF8 (value.data(), (int) value.size());

        if (key == "path")
            pending.paxName = text;
        else if (key == "linkpath")
            pending.paxLink = text;
        else if (key == "size")
            return (pending.paxSize = numberOf (value)) >= 0;
        else
            return readSparseRecord (key.substr (11), value, text, pending);

        return true;
    }

    /** A number as tar reads one in a record: decimal digits only. */
    static juce::int64 numberOf (std::string_view text)
    {
        if (text.empty() || text.size() > 17 || text.find_first_not_of ("0123456789") != std::string_view::npos)
            return -1;

        juce::int64 value = 0;

        for (const auto digit : text)
            value = value * 10 + (digit - '0');

        return value;
    }

    /** GNU tar's records of a sparse file, in the forms it writes. Where tar
        takes the last of two records and other tars the first, or keeps part
        of a map, the entry is not taken.
    */
    static bool readSparseRecord (std::string_view name, std::string_view value, const juce::String& text, Pending& pending)
    {
        pending.hasSparseRecords = true;

        const auto once = [] (juce::int64& field, juce::int64 number)
        {
            return field < 0 && (field = number) >= 0;
        };

        if (name == "name")
            return ! std::exchange (pending.sparseName, text).has_value();

        if (name == "size" || name == "realsize")
            return once (pending.sparseRealSize, numberOf (value));

        if (name == "major")
            return once (pending.sparseMajor, numberOf (value));

        if (name == "minor")
            return once (pending.sparseMinor, numberOf (value));

        if (name == "numblocks")
            return once (pending.sparseNumBlocks, numberOf (value));

        // tar fills the map in order, after its count: an offset, then the
        // size of the data there, for no more regions than the count.
        const auto isFull = pending.sparseNumBlocks < 0 || (juce::int64) pending.sparseMap.size() >= pending.sparseNumBlocks;

        if (name == "offset")
        {
            if (isFull || pending.mapGiven || pending.offsetWithoutBytes.has_value() || numberOf (value) < 0)
                return false;

            pending.offsetWithoutBytes = numberOf (value);
            return true;
        }

        if (name == "numbytes")
        {
            if (! pending.offsetWithoutBytes.has_value() || numberOf (value) < 0)
                return false;

            pending.sparseMap.push_back ({ *pending.offsetWithoutBytes, numberOf (value) });
            pending.offsetWithoutBytes.reset();
            return true;
        }

        if (name == "map")
        {
            if (pending.sparseNumBlocks < 0 || pending.mapGiven || ! pending.sparseMap.empty() || pending.offsetWithoutBytes.has_value())
                return false;

            pending.mapGiven = true;
            std::vector<juce::int64> numbers;

            for (size_t start = 0; start <= value.size();)
            {
                const auto end = std::min (value.find (',', start), value.size());
                const auto number = numberOf (value.substr (start, end - start));

                if (number < 0 || (juce::int64) numbers.size() >= 2 * pending.sparseNumBlocks)
                    return false;

                numbers.push_back (number);
                start = end + 1;
            }

            if (numbers.size() % 2 != 0)
                return false;

            for (size_t i = 0; i < numbers.size(); i += 2)
                pending.sparseMap.push_back ({ numbers[i], numbers[i + 1] });

            return true;
        }

        return false;
    }

    static bool hasGnuMagic (const char* header)
    {
        return std::memcmp (header + 257, "ustar  ", 8) == 0;
    }

    /** A POSIX header, which tar reads as a pax one after an extended header,
        unless it looks like one of star's, whose sparse files tar reads by
        star's rules.
    */
    static bool isPaxForm (const char* header)
    {
        const auto isOctal = [] (char c) { return c >= '0' && c <= '7'; };
        const auto looksLikeStar = header[475] == 0 && isOctal (header[476]) && header[487] == ' '
                                && isOctal (header[488]) && header[499] == ' ';

        return std::memcmp (header + 257, "ustar", 6) == 0 && ! looksLikeStar;
    }

    /** Whether tar reads a sparse file, or an entry with sparse records, as
        this reader does: the old GNU form in a GNU header alone, and the
        records in a pax header of a plain file only, in one of the forms GNU
        tar writes (0.0, 0.1, 1.0), with their real size and a whole map.
        Anywhere else tar reads such records as a plain file's, and they would
        change its name or the size of its data.
    */
    static bool sparseFormIsTars (const char* header, char type, const Pending& pending)
    {
        if (type == 'S')
            return hasGnuMagic (header) && ! pending.hasSparseRecords;

        if (! pending.hasSparseRecords)
            return true;

        if ((type != '0' && type != '\0') || ! isPaxForm (header) || pending.sparseRealSize < 0
             || pending.offsetWithoutBytes.has_value())
            return false;

        // 1.0 keeps its map in the data.
        if (pending.sparseMajor == 1 && pending.sparseMinor == 0)
            return pending.sparseNumBlocks < 0 && ! pending.mapGiven && pending.sparseMap.empty();

        return pending.sparseMajor < 0 && pending.sparseMinor < 0 && ! pending.sparseMap.empty()
            && (juce::int64) pending.sparseMap.size() == pending.sparseNumBlocks;
    }

    /** Reads past an entry's data as tar does. A sparse file's regions each
        start a block of their own; the old GNU form's map may go on in blocks
        of its own before the data, and the 1.0 form's map is at the start of
        the data.
    */
    bool skipData (const char* header, char type, const Pending& pending, juce::int64 size)
    {
        if (type == 'S')
            return readOldGnuMap (header, size) && skip (paddedSize (size));

        if (! pending.hasSparseRecords)
            return skip (paddedSize (size));

        if (pending.sparseMajor < 0)
        {
            SparseData data (pending.sparseRealSize, size);

            for (const auto& region : pending.sparseMap)
                if (! data.add (region.offset, region.numBytes))
                    return false;

            return skip (paddedSize (size));
        }

        juce::int64 mapSize = 0;
        return readMapInData (pending.sparseRealSize, size, mapSize) && skip (paddedSize (size) - mapSize);
    }

    /** The old GNU form: four regions in the header, and while its last byte
        of the map says so, blocks of 21 more.
    */
    bool readOldGnuMap (const char* header, juce::int64 size)
    {
        const auto realSize = numberField (header + 483, 12, true);

        if (realSize < 0)
            return false;

        SparseData data (realSize, size);
        auto ended = false;

        // tar ends the map at a region whose size field starts with a NUL.
        const auto addRegions = [&] (const char* regions, int count)
        {
            for (int i = 0; i < count && ! ended; ++i)
            {
                const auto* region = regions + 24 * i;
                ended = region[12] == 0;

                if (! ended && ! data.add (numberField (region, 12, true), numberField (region + 12, 12, true)))
                    return false;
            }

            return true;
        };

        if (! addRegions (header + 386, 4))
            return false;

        for (auto more = header[482] != 0; more;)
        {
            // tar reads no more blocks of the map once it has ended, and
            // would read these as data.
            char block[tarBlockSize];

            if (ended || ! readBlock (block) || ! addRegions (block, 21))
                return false;

            more = block[504] != 0;
        }

        return true;
    }

    /** The 1.0 form: the number of regions and each one's offset and size,
        a decimal number on a line each, in whole blocks before the data.
        Gives the size of those blocks.
    */
    bool readMapInData (juce::int64 realSize, juce::int64 size, juce::int64& mapSize)
    {
        char block[tarBlockSize];
        juce::int64 position = 0;

        const auto nextNumber = [&]() -> juce::int64
        {
            juce::int64 value = 0;

            for (int digits = 0;; ++digits)
            {
                // The map lies within the data that the entry says it has.
                if (position >= size || (position % tarBlockSize == 0 && ! readBlock (block)))
                    return -1;

                const auto c = block[position++ % tarBlockSize];

                if (c == '\n')
                    return digits > 0 ? value : -1;

                if (c < '0' || c > '9' || digits == 17)
                    return -1;

                value = value * 10 + (c - '0');
            }
        };

        SparseData data (realSize, size);
        const auto count = nextNumber();

        if (count < 0)
            return false;

        for (juce::int64 i = 0; i < count; ++i)
        {
            const auto offset = nextNumber();

            if (! data.add (offset, nextNumber()))
                return false;
        }

        mapSize = paddedSize (position);
        return data.fitsWith (mapSize);
    }

    bool readExactly (void* destination, int numBytes)
    {
        int done = 0;

        while (done < numBytes)
        {
            const auto bytesRead = gzip.read (static_cast<char*> (destination) + done, numBytes - done);

            if (bytesRead <= 0)
                return false;

            done += bytesRead;
        }

        return true;
    }

    bool readBlock (char* block)
    {
        return readExactly (block, tarBlockSize);
    }

    bool skip (juce::int64 numBytes)
    {
        while (numBytes > 0)
        {
            const auto bytesRead = gzip.read (skipBuffer, (int) juce::jmin (numBytes, (juce::int64) skipBufferSize));

            if (bytesRead <= 0)
                return false;

            numBytes -= bytesRead;
        }

        return true;
    }

    static constexpr int skipBufferSize = 65536;

    juce::FileInputStream file;
    juce::GZIPDecompressorInputStream gzip;
    juce::HeapBlock<char> skipBuffer { skipBufferSize };
};

} // namespace

//==============================================================================
std::optional<Entries> readTarEntries (const juce::File& archive)
{
    return TarHeaderReader (archive).readEntries();
}

} // namespace dorvel::updater
