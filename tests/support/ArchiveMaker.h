#pragma once

#include <juce_core/juce_core.h>

#include <cstring>
#include <utility>
#include <vector>

/** Hand-made zip and gzip-compressed tar archives for tests, written byte by
    byte so that a test can put anything in them: a release's files, and for
    the unpacking tests names with "..", absolute names, links, the same name
    twice, tar's extended headers.
*/
namespace dorvel::test
{

/** One entry. Folders end in "/" (zip) or have kind folder (tar). */
struct ArchiveItem
{
    enum class Kind { file, folder, symbolicLink, hardLink, characterDevice, longName, paxHeader };

    juce::String name;
    juce::String content;          // file data; for links, the target; for paxHeader, "key=value" records
    Kind kind = Kind::file;

    static ArchiveItem file (const juce::String& name, const juce::String& content)   { return { name, content, Kind::file }; }
    static ArchiveItem folder (const juce::String& name)                              { return { name, {}, Kind::folder }; }
    static ArchiveItem link (const juce::String& name, const juce::String& target)    { return { name, target, Kind::symbolicLink }; }
    static ArchiveItem hardLink (const juce::String& name, const juce::String& target){ return { name, target, Kind::hardLink }; }
};

using ArchiveItems = std::vector<ArchiveItem>;

//==============================================================================
inline juce::uint32 crc32Of (const void* data, size_t size)
{
    juce::uint32 crc = 0xffffffff;
    const auto* bytes = static_cast<const juce::uint8*> (data);

    for (size_t i = 0; i < size; ++i)
    {
        crc ^= bytes[i];

        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }

    return ~crc;
}

/** Ends the zip's entries with its central directory and end record and
    writes it to zipFile; false when the file couldn't be written.
*/
inline bool endZip (const juce::File& zipFile, juce::MemoryOutputStream& out,
                    const juce::MemoryOutputStream& directory, size_t numEntries)
{
    const auto directoryStart = (int) out.getPosition();
    out << directory.getMemoryBlock();

    out.writeInt (0x06054b50);
    out.writeShort (0);
    out.writeShort (0);
    out.writeShort ((short) numEntries);
    out.writeShort ((short) numEntries);
    out.writeInt ((int) directory.getDataSize());
    out.writeInt (directoryStart);
    out.writeShort (0);

    return zipFile.replaceWithData (out.getData(), out.getDataSize());
}

/** A zip archive with stored (uncompressed) entries; false when the file
    couldn't be written.
*/
inline bool writeZip (const juce::File& zipFile, const ArchiveItems& items)
{
    juce::MemoryOutputStream out;
    juce::MemoryOutputStream directory;

    for (const auto& item : items)
    {
        const auto isLink = item.kind == ArchiveItem::Kind::symbolicLink;
        const juce::MemoryBlock data (item.content.toRawUTF8(), item.content.getNumBytesAsUTF8());
        const auto crc = crc32Of (data.getData(), data.getSize());
        const auto nameBytes = (int) item.name.getNumBytesAsUTF8();
        const auto offset = (int) out.getPosition();

        out.writeInt (0x04034b50);
        out.writeShort (10);
        out.writeShort ((short) (1 << 11));
        out.writeShort (0);                          // stored
        out.writeShort (0);
        out.writeShort (0x21);                       // 1 January 1980
        out.writeInt ((int) crc);
        out.writeInt ((int) data.getSize());
        out.writeInt ((int) data.getSize());
        out.writeShort ((short) nameBytes);
        out.writeShort (0);
        out.write (item.name.toRawUTF8(), (size_t) nameBytes);
        out << data;

        directory.writeInt (0x02014b50);
        directory.writeShort (isLink ? 0x0314 : 0x0014);
        directory.writeShort (10);
        directory.writeShort ((short) (1 << 11));
        directory.writeShort (0);
        directory.writeShort (0);
        directory.writeShort (0x21);
        directory.writeInt ((int) crc);
        directory.writeInt ((int) data.getSize());
        directory.writeInt ((int) data.getSize());
        directory.writeShort ((short) nameBytes);
        directory.writeShort (0);
        directory.writeShort (0);
        directory.writeShort (0);
        directory.writeShort (0);
        directory.writeInt (isLink ? (int) 0xA1ED0000 : 0);
        directory.writeInt (offset);
        directory.write (item.name.toRawUTF8(), (size_t) nameBytes);
    }

    return endZip (zipFile, out, directory, items.size());
}

//==============================================================================
/** The sum of a tar header's bytes, its checksum field counted as blanks. */
inline unsigned tarChecksum (const char* header)
{
    unsigned sum = 0;

    for (int i = 0; i < 512; ++i)
        sum += (i >= 148 && i < 156) ? (unsigned) ' ' : (juce::uint8) header[i];

    return sum;
}

/** Writes a tar header's checksum in octal, as every tool writes it. */
inline void writeTarChecksum (char* header)
{
    std::snprintf (header + 148, 8, "%06o", tarChecksum (header));
}

/** One tar header in the POSIX form, with its checksum. */
inline juce::MemoryBlock tarHeader (const juce::String& name, char type, const juce::String& linkTarget,
                                    size_t size, const juce::String& prefix = {})
{
    char header[512] = {};
    std::strncpy (header, name.toRawUTF8(), 100);
    std::snprintf (header + 100, 8, "%07o", type == '5' ? 0755 : 0644);
    std::snprintf (header + 108, 8, "%07o", 0);
    std::snprintf (header + 116, 8, "%07o", 0);
    std::snprintf (header + 124, 12, "%011o", (unsigned) size);
    std::snprintf (header + 136, 12, "%011o", 0);
    header[156] = type;
    std::strncpy (header + 157, linkTarget.toRawUTF8(), 100);
    std::memcpy (header + 257, "ustar\0" "00", 8);
    std::strncpy (header + 345, prefix.toRawUTF8(), 155);
    writeTarChecksum (header);
    return { header, sizeof (header) };
}

/** One extended header record from the bytes between the blank after its
    length and its newline, which may hold anything, a NUL among them; the
    length counts itself.
*/
inline juce::MemoryBlock paxRecord (const juce::MemoryBlock& keyAndValue)
{
    const auto bodySize = keyAndValue.getSize() + 2;
    auto length = bodySize + 1;

    while (juce::String (length).length() + bodySize != length)
        ++length;

    juce::MemoryOutputStream record;
    record << juce::String (length) << " " << keyAndValue << "\n";
    return record.getMemoryBlock();
}

inline juce::MemoryBlock paxRecord (const juce::String& key, const juce::MemoryBlock& value)
{
    juce::MemoryOutputStream keyAndValue;
    keyAndValue << key << "=" << value;
    return paxRecord (keyAndValue.getMemoryBlock());
}

/** Ends the tar's blocks with the end-of-archive blocks and writes it to
    archive, gzip-compressed.
*/
inline void endTarGz (const juce::File& archive, juce::MemoryOutputStream& tar)
{
    const char endOfArchive[1024] = {};
    tar.write (endOfArchive, sizeof (endOfArchive));

    archive.deleteFile();
    juce::FileOutputStream file (archive);
    juce::GZIPCompressorOutputStream gzip (file, 6, juce::GZIPCompressorOutputStream::windowBitsGZIP);
    gzip << tar.getMemoryBlock();
}

/** A tar archive in the POSIX form, gzip-compressed. */
inline void writeTarGz (const juce::File& archive, const ArchiveItems& items)
{
    juce::MemoryOutputStream tar;

    const auto writeHeader = [&tar] (const juce::String& name, char type, const juce::String& linkTarget, size_t size)
    {
        tar << tarHeader (name, type, linkTarget, size);
    };

    const auto writeData = [&tar] (const char* data, size_t size)
    {
        tar.write (data, size);
        const char padding[512] = {};
        tar.write (padding, (512 - size % 512) % 512);
    };

    for (const auto& item : items)
    {
        const auto* data = item.content.toRawUTF8();
        const auto size = item.content.getNumBytesAsUTF8();

        switch (item.kind)
        {
            case ArchiveItem::Kind::file:            writeHeader (item.name, '0', {}, size); writeData (data, size); break;
            case ArchiveItem::Kind::folder:          writeHeader (item.name, '5', {}, 0); break;
            case ArchiveItem::Kind::symbolicLink:    writeHeader (item.name, '2', item.content, 0); break;
            case ArchiveItem::Kind::hardLink:        writeHeader (item.name, '1', item.content, 0); break;
            case ArchiveItem::Kind::characterDevice: writeHeader (item.name, '3', {}, 0); break;
            case ArchiveItem::Kind::longName:        writeHeader ("././@LongLink", 'L', {}, size + 1); writeData (data, size + 1); break;

            case ArchiveItem::Kind::paxHeader:
            {
                juce::MemoryOutputStream records;

                for (const auto& record : juce::StringArray::fromLines (item.content))
                    records << paxRecord ({ record.toRawUTF8(), record.getNumBytesAsUTF8() });

                writeHeader ("PaxHeaders/" + item.name, 'x', {}, records.getDataSize());
                writeData (static_cast<const char*> (records.getData()), records.getDataSize());
                break;
            }
        }
    }

    endTarGz (archive, tar);
}

//==============================================================================
/** Names and link targets too long for tar's own header go into an extended
    header before their entry, as tar itself writes them.
*/
inline ArchiveItems inTarForm (const ArchiveItems& items)
{
    ArchiveItems tarItems;

    for (auto item : items)
    {
        const auto isLink = item.kind == ArchiveItem::Kind::symbolicLink;
        juce::StringArray records;

        if (item.name.getNumBytesAsUTF8() >= 100)
            records.add ("path=" + std::exchange (item.name, "long name"));

        if (isLink && item.content.getNumBytesAsUTF8() >= 100)
            records.add ("linkpath=" + std::exchange (item.content, "long target"));

        if (! records.isEmpty())
            tarItems.push_back ({ item.name, records.joinIntoString ("\n"), ArchiveItem::Kind::paxHeader });

        tarItems.push_back (item);
    }

    return tarItems;
}

} // namespace dorvel::test
