#include "ArchiveEntries.h"

#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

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
            if ((pending.paxName.has_value() && pending.longName.has_value())
                 || (pending.paxLink.has_value() && pending.longLink.has_value()))
                return {};

            const auto isLink = *kind == EntryKind::symbolicLink || *kind == EntryKind::hardLink;
            const auto name = pending.paxName.value_or (pending.longName.value_or (nameOf (header)));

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
            pending = {};

            // The checks refuse this entry whatever its kind, before anything
            // else, and an archive of a few megabytes may hold thousands of
            // such names.
            listedBytes += listedBytesOf (entries.back());

            if (isLongerThanAnyPath (name) || isLongerThanAnyPath (linkTarget) || listedBytes > largestEntryList)
                return entries;

            if (! skip (paddedSize (size)))
                return {};
        }
    }

private:
    /** What the extended headers before an entry say about it. */
    struct Pending
    {
        std::optional<juce::String> longName, longLink, paxName, paxLink;
        juce::int64 paxSize = -1;
        bool hasPax = false;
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

        juce::MemoryBlock data ((size_t) size);

        if (! readExactly (data.getData(), (int) size) || ! skip (paddedSize (size) - size))
            return false;

        if (type == 'x' || type == 'g')
        {
            // Tars differ on which of two extended headers of one kind counts,
            // so an entry with two is not taken.
            if (type == 'x' && std::exchange (pending.hasPax, true))
                return false;

            return readPaxRecords (data, type == 'g', pending);
        }

        // tar reads a long name up to its first NUL, past the size and to the
        // end of the last block if it must, so the NUL has to come within
        // the size for both to read the same name. An empty one still counts.
        const auto* bytes = static_cast<const char*> (data.getData());
        auto& longText = type == 'L' ? pending.longName : pending.longLink;

        if (longText.has_value() || size == 0 || std::memchr (bytes, 0, (size_t) size) == nullptr)
            return false;

        longText = textField (bytes, (int) size);
        return true;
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

            const std::string_view record (bytes + digits + 1, (size_t) (position + length - digits - 2));
            const auto equals = record.find ('=');
            position += length;

            // tar skips every blank after the length, and stops reading the
            // header at a record with a NUL or without "=": each would give
            // another key or drop the records after it.
            if (record.empty() || record[0] == ' ' || record[0] == '\t'
                 || equals == std::string_view::npos || record.find ('\0') != std::string_view::npos)
                return false;

            const auto key = record.substr (0, equals);
            const auto value = juce::String::fromUTF8 (record.data() + equals + 1, (int) (record.size() - equals - 1));

            if (key.substr (0, 11) == "GNU.sparse.")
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
