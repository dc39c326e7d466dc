/*
 * Turns raw name bytes into text that a message can show. forEachShown yields each character in
 * turn, escaped when it is a control or direction mark, and shown joins these pieces, cutting out
 * the middle when asked to shorten. Bytes are decoded only after isStrictUtf8 accepts them;
 * otherwise each byte is judged on its own. shownName shortens long names, while shownPath keeps
 * the path whole.
 */
#include "ShownName.h"

#include <string>

namespace dorvel::updater
{

namespace
{
    /** Characters that change how the text around them reads: controls, and
        the marks, embeddings, overrides and isolates of bidirectional text.
    */
    bool needsEscaping (juce::uint32 character)
    {
        return character < 0x20 || (character >= 0x7f && character <= 0x9f)
            || character == 0x2028 || character == 0x2029
            || (character >= 0x202a && character <= 0x202e)
            || (character >= 0x2066 && character <= 0x2069)
            || character == 0x200e || character == 0x200f || character == 0x061c;
    }

    std::string escaped (juce::uint32 character)
    {
        switch (character)
        {
            case '\n':  return "\\n";
            case '\r':  return "\\r";
            case '\t':  return "\\t";
            default:    break;
        }

        const auto digits = character < 0x80 ? 2 : 4;
        return (character < 0x80 ? "\\x" : "\\u")
             + juce::String::toHexString ((int) character).paddedLeft ('0', digits).toStdString();
    }

    /** Calls shown with each character of bytes as it is to be shown, one
        after the other; bytes that aren't strict UTF-8 are taken one by one.
    */
    template <typename Callback>
    void forEachShown (std::string_view bytes, Callback&& shown)
    {
        if (! isStrictUtf8 (bytes))
        {
            for (const auto byte : bytes)
            {
                const auto value = (juce::uint8) byte;

                // In bytes that aren't strict UTF-8, a high byte has no reliable meaning, so it is
                // shown as "?" and never handed to JUCE to decode.
                if (value >= 0x80)
                    shown ("?");
                else if (needsEscaping (value))
                    shown (escaped (value));
                else
                    shown (std::string (1, byte));
            }

            return;
        }

        for (size_t i = 0; i < bytes.size();)
        {
            const auto first = (juce::uint8) bytes[i];
            // isStrictUtf8 has already accepted these bytes, so every lead byte is followed by all
            // of its continuation bytes. The mask keeps 5, 4 or 3 payload bits; for example, E2 80
            // AE decodes to 0x202e, which is then escaped.
            const auto length = first < 0x80 ? 1 : first < 0xe0 ? 2 : first < 0xf0 ? 3 : 4;
            juce::uint32 character = length == 1 ? first : (first & (0x3fu >> (length - 1)));

            for (auto k = 1; k < length; ++k)
                character = (character << 6) | ((juce::uint8) bytes[i + (size_t) k] & 0x3fu);

            if (needsEscaping (character))
                shown (escaped (character));
            else
                shown (std::string (bytes.substr (i, (size_t) length)));

            i += (size_t) length;
        }
    }

    juce::String shown (std::string_view bytes, bool shortened)
    {
        constexpr auto headLength = shownNameLength * 2 / 3;
        constexpr auto tailLength = shownNameLength - headLength - 1;

        size_t count = 0;
        // This first pass only counts the pieces, so that the cut points are known. An escape such
        // as "\n" counts as one character.
        forEachShown (bytes, [&] (const std::string&) { ++count; });

        // With shownNameLength at 120, headLength is 80 and tailLength is 39. A 200-character name
        // keeps indexes 0 to 79, then "…", then indexes 161 to 199, for 120 characters in all.
        const auto cut = shortened && count > (size_t) shownNameLength;
        std::string text;
        size_t index = 0;

        forEachShown (bytes, [&] (const std::string& character)
        {
            if (! cut || index < (size_t) headLength || index >= count - (size_t) tailLength)
                text += character;

            if (cut && index == (size_t) headLength)
                text += "\xe2\x80\xa6";

            ++index;
        });

        return juce::String::fromUTF8 (text.data(), (int) text.size());
    }
}

//==============================================================================
bool isStrictUtf8 (std::string_view bytes)
{
    for (size_t i = 0; i < bytes.size();)
    {
        const auto first = (juce::uint8) bytes[i];

        if (first < 0x80)
        {
            ++i;
            continue;
        }

        // Leads C0 and C1 could only start overlong forms, and F5 and above would pass U+10FFFF,
        // so they get 0 and are refused.
        const auto numExtra = first >= 0xc2 && first <= 0xdf ? 1
                            : first >= 0xe0 && first <= 0xef ? 2
                            : first >= 0xf0 && first <= 0xf4 ? 3
                                                             : 0;

        // A lead byte needs numExtra more bytes after it; a sequence cut short by the end of bytes
        // is refused here, before any byte past the end is read.
        if (numExtra == 0 || bytes.size() - i <= (size_t) numExtra)
            return false;

        juce::uint32 value = first & (0x3fu >> numExtra);

        for (int k = 1; k <= numExtra; ++k)
        {
            const auto next = (juce::uint8) bytes[i + (size_t) k];

            if ((next & 0xc0) != 0x80)
                return false;

            value = (value << 6) | (next & 0x3fu);
        }

        // The smallest value for each length refuses overlong forms, such as E0 80 80 for U+0000.
        constexpr juce::uint32 smallest[] = { 0, 0x80, 0x800, 0x10000 };

        if (value < smallest[numExtra] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
            return false;

        i += (size_t) numExtra + 1;
    }

    return true;
}

juce::String shownName (std::string_view bytes)
{
    return shown (bytes, true);
}

juce::String shownName (const juce::String& name)
{
    return shownName (std::string_view (name.toRawUTF8()));
}

juce::String shownPath (const juce::File& item)
{
    // A path is never shortened, so the user can still find the item it names.
    return shown (item.getFullPathName().toRawUTF8(), false);
}

} // namespace dorvel::updater
