/*
 * Turns a zip entry's stored name bytes into the UTF-8 text the entry means. decodeZipName tries
 * three sources in turn: an Info-ZIP Unicode Path field whose CRC-32 matches the stored bytes,
 * then the stored bytes themselves when they are marked UTF-8 or already strict UTF-8, and finally
 * a byte-by-byte mapping through the code page 437 table in fromCodePage437.
 */
#include "ZipArchive.h"
#include "ShownName.h"

#include <string>

namespace dorvel::updater
{

namespace
{

/** Code page 437's characters for the bytes 0x80 to 0xFF; below that it is ASCII. */
constexpr juce::juce_wchar codePage437[128] = {
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7, 0x00ea, 0x00eb, 0x00e8, 0x00ef, 0x00ee, 0x00ec, 0x00c4, 0x00c5,
    0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9, 0x00ff, 0x00d6, 0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192,
    0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba, 0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510,
    0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f, 0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580,
    0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4, 0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6, 0x03b5, 0x2229,
    0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248, 0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0,
};

// Maps each byte to exactly one character, so the output never drops or merges bytes.
std::string fromCodePage437 (std::string_view bytes)
{
    std::string text;
    // No character here needs more than three UTF-8 bytes, so this reserve covers the worst case.
    text.reserve (bytes.size() * 3);

    for (const auto byte : bytes)
    {
        // The cast keeps bytes above 0x7F from going negative as a signed char, so they index the
        // table instead.
        const auto value = (juce::uint8) byte;
        const auto character = value < 0x80 ? (juce::juce_wchar) value : codePage437[value - 0x80];
        // The writer advances end past the bytes it wrote, and the length appended is taken from
        // that distance.
        char encoded[4];
        juce::CharPointer_UTF8 end (encoded);
        end.write (character);
        text.append (encoded, (size_t) (end.getAddress() - encoded));
    }

    return text;
}

} // namespace

//==============================================================================
std::string decodeZipName (std::string_view stored, bool markedUtf8, std::optional<std::string_view> unicodePathField)
{
    // Version 1, the CRC-32 of the stored name, then the name in UTF-8.
    if (unicodePathField.has_value() && unicodePathField->size() > 5 && (*unicodePathField)[0] == 1)
    {
        const auto* field = reinterpret_cast<const juce::uint8*> (unicodePathField->data());
        // Bytes 1 to 4 hold the CRC, little-endian. A size above 5 guarantees at least one name
        // byte follows them.
        const auto crc = juce::ByteOrder::littleEndianInt (field + 1);

        if (crc == zipCrc32 (0, stored.data(), stored.size()))
            return std::string (unicodePathField->substr (5));
    }

    if (markedUtf8 || isStrictUtf8 (stored))
        return std::string (stored);

    return fromCodePage437 (stored);
}

} // namespace dorvel::updater
