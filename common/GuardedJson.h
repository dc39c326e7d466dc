#pragma once

#include <juce_core/juce_core.h>

namespace dorvel
{

/** The deepest nesting of arrays and objects that parseJson accepts.

    JUCE's parser recurses once per level and overflows the stack on deeply
    nested text. Every JSON text the programs read comes from outside, and
    real messages are a few dozen levels deep.
*/
constexpr int maxJsonDepth = 512;

namespace detail
{
    inline bool isHighSurrogate (int unit)  { return unit >= 0xd800 && unit <= 0xdbff; }
    inline bool isLowSurrogate (int unit)   { return unit >= 0xdc00 && unit <= 0xdfff; }

    /** The code unit that a backslash, "u" and four hexadecimal digits stand
        for, when p points at such a "u"; otherwise -1 (JUCE's parser refuses
        a "u" escape without its four digits by itself).
    */
    inline int escapedCodeUnit (juce::CharPointer_UTF8 p)
    {
        if (*p != 'u')
            return -1;

        int unit = 0;

        for (int i = 0; i < 4; ++i)
        {
            const auto digit = juce::CharacterFunctions::getHexDigitValue (*++p);

            if (digit < 0)
                return -1;

            unit = (unit << 4) | digit;
        }

        return unit;
    }
}

/** Why JUCE's parser must not be given this text, or an empty text when it may.

    Three kinds of text are refused: text whose first value nests deeper than
    maxJsonDepth; text that ends right after a minus sign (and white space)
    inside its first value, where JUCE's parser reads past the end of the text
    while looking for the number's first digit (such text is incomplete, so
    JUCE's parser would reject it anyway); and text whose first value holds
    half of a UTF-16 surrogate pair escaped on its own, which stands for no
    character at all (JUCE's parser would keep it as one, and so make text
    that no UTF-8 can carry; Dorvel's own parser refuses it).

    Only the first complete top-level value counts, because JUCE's parser stops
    there too; brackets inside quoted strings (either quote character, with
    backslash escapes) don't count. Where this reading and JUCE's could differ,
    it errs towards counting deeper, never shallower.
*/
inline juce::String findUnsafeJson (const juce::String& text)
{
    int depth = 0;
    juce::juce_wchar quote = 0;

    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;

        if (quote != 0)
        {
            if (c == '\\')
            {
                if ((++p).isEmpty())
                    break;

                const auto unit = detail::escapedCodeUnit (p);

                if (detail::isLowSurrogate (unit))
                    return "JSON text holds a lone surrogate";

                if (detail::isHighSurrogate (unit))
                {
                    const auto next = p + 5;

                    if (! (*next == '\\' && detail::isLowSurrogate (detail::escapedCodeUnit (next + 1))))
                        return "JSON text holds a lone surrogate";

                    p = next + 5;   // the pair's last digit
                }
            }
            else if (c == quote)
            {
                quote = 0;
            }

            continue;
        }

        if (c == '"' || c == '\'')
        {
            quote = c;
        }
        else if (c == '-')
        {
            // JUCE's parser takes the character after a minus sign (and any
            // white space) as the number's first digit, whatever it is, so a
            // bracket or quote there opens, closes or starts nothing.
            p = (p + 1).findEndOfWhitespace();

            if (p.isEmpty())
                return "JSON text ends inside a number";
        }
        else if (c == '[' || c == '{')
        {
            if (++depth > maxJsonDepth)
                return "JSON nested too deeply";
        }
        else if (c == ']' || c == '}')
        {
            if (--depth <= 0)
                break;
        }
    }

    return {};
}

/** juce::JSON::parse (text, result), refusing text that JUCE's parser can't
    take safely (see findUnsafeJson). Like any failure of JUCE's parser, a
    refusal leaves result as it was.
*/
inline juce::Result parseJson (const juce::String& text, juce::var& result)
{
    if (const auto problem = findUnsafeJson (text); problem.isNotEmpty())
        return juce::Result::fail (problem);

    return juce::JSON::parse (text, result);
}

/** juce::JSON::parse (text), refusing text that JUCE's parser can't take
    safely: a void value then.
*/
inline juce::var parseJson (const juce::String& text)
{
    juce::var result;

    if (parseJson (text, result).wasOk())
        return result;

    return {};
}

} // namespace dorvel
