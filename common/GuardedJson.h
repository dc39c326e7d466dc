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

/** True when the first JSON value in text nests deeper than maxJsonDepth.

    Only the first complete top-level value counts, because JUCE's parser
    stops there too; brackets inside quoted strings (either quote character,
    with backslash escapes) don't count.
*/
inline bool nestsTooDeep (const juce::String& text)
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
        else if (c == '[' || c == '{')
        {
            if (++depth > maxJsonDepth)
                return true;
        }
        else if (c == ']' || c == '}')
        {
            if (--depth <= 0)
                return false;
        }
    }

    return false;
}

/** juce::JSON::parse (text, result), refusing text nested too deeply. */
inline juce::Result parseJson (const juce::String& text, juce::var& result)
{
    if (nestsTooDeep (text))
    {
        result = juce::var();
        return juce::Result::fail ("JSON nested too deeply");
    }

    return juce::JSON::parse (text, result);
}

/** juce::JSON::parse (text), refusing text nested too deeply: a void value then. */
inline juce::var parseJson (const juce::String& text)
{
    juce::var result;

    if (parseJson (text, result).wasOk())
        return result;

    return {};
}

} // namespace dorvel
