#include "ArchiveEntries.h"

#include <cstring>
#include <limits>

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
            const auto headerSize = numberField (header + 124, 12);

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
            if ((pending.paxName.isNotEmpty() && pending.longName.isNotEmpty())
                 || (pending.paxLink.isNotEmpty() && pending.longLink.isNotEmpty()))
                return {};

            entries.push_back ({ pending.paxName.isNotEmpty() ? pending.paxName
                                   : pending.longName.isNotEmpty() ? pending.longName
                                   : nameOf (header),
                                 *kind,
                                 pending.paxLink.isNotEmpty() ? pending.paxLink
                                   : pending.longLink.isNotEmpty() ? pending.longLink
                                   : textField (header + 157, 100) });
            pending = {};

            // The checks refuse this entry whatever follows, and an archive of a
            // few megabytes may hold thousands of such names.
            if (isLongerThanAnyPath (entries.back().name) || isLongerThanAnyPath (entries.back().linkTarget))
                return entries;

            if (! skip (paddedSize (size)))
                return {};
        }
    }

private:
    /** What the extended headers before an entry say about it. */
    struct Pending
    {
        juce::String longName, longLink, paxName, paxLink;
        juce::int64 paxSize = -1;
        int numLong = 0, numLongLinks = 0, numPax = 0;
    };

    static std::optional<EntryKind> kindOf (char type)
    {
        switch (type)
        {
            case '0':
            case '\0':
            case '7':   return EntryKind::file;
            case '1':   return EntryKind::hardLink;
            case '2':   return EntryKind::symbolicLink;
            case '5':
            case 'D':   return EntryKind::folder;
            case '3':
            case '4':
            case '6':   return EntryKind::other;
            default:    return {};  // sparse, multi-volume, vendor kinds: never in a release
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

        const auto stored = numberField (header + 148, 8);
        return stored == unsignedSum || stored == signedSum;
    }

    /** A numeric header field read exactly as tar reads it: octal digits after
        blanks (and after one NUL, which some tars leave), or a big-endian
        binary number after a first byte of 0x80; -1 for anything else, which
        tar would not take either.
    */
    static juce::int64 numberField (const char* field, int length)
    {
        const auto isBlank = [] (char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };

        if ((juce::uint8) field[0] == 0x80)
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

        juce::MemoryBlock data ((size_t) size);

        if (! readExactly (data.getData(), (int) size) || ! skip (paddedSize (size) - size))
            return false;

        const auto* bytes = static_cast<const char*> (data.getData());

        // Tars differ on which of two extended headers of one kind counts, so
        // an entry with two is not taken.
        switch (type)
        {
            case 'L':   pending.longName = textField (bytes, (int) size);  return ++pending.numLong == 1;
            case 'K':   pending.longLink = textField (bytes, (int) size);  return ++pending.numLongLinks == 1;
            case 'x':   return ++pending.numPax == 1 && readPaxRecords (data, false, pending);
            default:    return readPaxRecords (data, true, pending);
        }
    }

    /** Records of the form "<length> <key>=<value>\n". */
    static bool readPaxRecords (const juce::MemoryBlock& data, bool global, Pending& pending)
    {
        const auto* bytes = static_cast<const char*> (data.getData());
        const auto total = (juce::int64) data.getSize();
        juce::int64 position = 0;

        while (position < total)
        {
            juce::int64 length = 0, digits = position;

            while (digits < total && bytes[digits] >= '0' && bytes[digits] <= '9' && length <= total)
                length = length * 10 + (bytes[digits++] - '0');

            if (digits >= total || bytes[digits] != ' ' || length <= digits - position + 1
                 || position + length > total || bytes[position + length - 1] != '\n')
                return false;

            const auto record = juce::String::fromUTF8 (bytes + digits + 1, (int) (position + length - digits - 2));
            const auto key = record.upToFirstOccurrenceOf ("=", false, false);
            const auto value = record.fromFirstOccurrenceOf ("=", false, false);
            position += length;

            if (key.startsWith ("GNU.sparse."))
                return false;

            if (key != "path" && key != "linkpath" && key != "size")
                continue;

            // A global name or size, or an empty one, changes what the headers
            // that follow mean, and no release archive has one.
            if (global || value.isEmpty())
                return false;

            if (key == "path")
                pending.paxName = value;
            else if (key == "linkpath")
                pending.paxLink = value;
            else if (value.containsOnly ("0123456789") && value.length() < 18)
                pending.paxSize = value.getLargeIntValue();
            else
                return false;
        }

        return true;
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
