/*
 * Turns raw bytes into a JUCE string as UTF-8, replacing malformed input instead of failing.
 * decodeUtf8 walks the bytes: it copies each well-formed sequence that wellFormedLength measures,
 * and writes one U+FFFD for each byte that starts none. Decoding stops at the first zero byte.
 */
#include "Bridge.h"

namespace dorvel::bridge
{
namespace
{

constexpr juce::juce_wchar replacementCharacter = 0xfffd;

/** The number of bytes of the well-formed UTF-8 sequence that starts at bytes,
    or 0 when none starts there: shortest forms only, no surrogates, nothing
    above U+10FFFF.
*/
size_t wellFormedLength (const juce::uint8* bytes, size_t available)
{
    const auto lead = bytes[0];

    if (lead < 0x80)
        return 1;

    struct Form { size_t length; juce::uint8 secondLow, secondHigh; };

    const auto form = [lead]() -> Form
    {
        // Leads C0 and C1 would be overlong and are absent. The narrowed second-byte ranges reject
        // overlong E0 and F0 forms, ED forms encoding surrogates, and F4 forms above U+10FFFF. For
        // example, ED A0 80 fails because A0 is above 9F.
        if (lead >= 0xc2 && lead <= 0xdf)  return { 2, 0x80, 0xbf };
        if (lead == 0xe0)                  return { 3, 0xa0, 0xbf };
        if (lead == 0xed)                  return { 3, 0x80, 0x9f };
        if (lead >= 0xe1 && lead <= 0xef)  return { 3, 0x80, 0xbf };
        if (lead == 0xf0)                  return { 4, 0x90, 0xbf };
        if (lead >= 0xf1 && lead <= 0xf3)  return { 4, 0x80, 0xbf };
        if (lead == 0xf4)                  return { 4, 0x80, 0x8f };
        return { 0, 0, 0 };
    }();

    // A sequence cut short by the end of the data counts as malformed.
    if (form.length == 0 || form.length > available || bytes[1] < form.secondLow || bytes[1] > form.secondHigh)
        return 0;

    for (size_t i = 2; i < form.length; ++i)
        if ((bytes[i] & 0xc0) != 0x80)
            return 0;

    return form.length;
}

} // namespace

//==============================================================================
juce::String decodeUtf8 (const char* data, size_t size)
{
    const auto* bytes = reinterpret_cast<const juce::uint8*> (data);
    juce::MemoryOutputStream text (size + 1);

    for (size_t i = 0; i < size && bytes[i] != 0;)
    {
        const auto length = wellFormedLength (bytes + i, size - i);

        // Only one byte is skipped per replacement, so E2 82 at the very end gives two U+FFFD
        // characters: neither byte starts a complete sequence.
        if (length == 0)
        {
            text.appendUTF8Char (replacementCharacter);
            ++i;
            continue;
        }

        text.write (bytes + i, length);
        i += length;
    }

    return text.toUTF8();
}

} // namespace dorvel::bridge
