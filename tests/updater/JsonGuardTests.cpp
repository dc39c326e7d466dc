/*
 * Checks dorvel::parseJson against juce::JSON::parse. It must refuse text nested deeper than
 * maxJsonDepth, text whose nesting hides behind minus signs or that stops right after one, and
 * escaped lone surrogate halves. Any other text must give JUCE's outcome, error message and value.
 * A refusal of deep text leaves the caller's result unchanged and the one-argument form void. The
 * helpers repeated and nested build the very long inputs.
 */
#include <GuardedJson.h>

#include <gtest/gtest.h>

namespace
{

// Joins times copies of unit in a std::string and converts it once; a times of zero gives an empty
// string.
juce::String repeated (const juce::String& unit, int times)
{
    // juce::String grows by small steps, which makes long texts slow to build.
    std::string text;
    const auto piece = unit.toStdString();

    for (int i = 0; i < times; ++i)
        text += piece;

    return juce::String::fromUTF8 (text.data(), (int) text.size());
}

juce::String nested (int levels)
{
    // For example, nested (2) gives "[[1]]", so nested (maxJsonDepth) sits exactly at the bound.
    return repeated ("[", levels) + "1" + repeated ("]", levels);
}

//==============================================================================
TEST (JsonGuard, RefusesTextNestedAHundredThousandLevelsDeep)
{
    const auto text = repeated ("[", 100000) + repeated ("]", 100000);

    juce::var result ("untouched");
    EXPECT_TRUE (dorvel::parseJson (text, result).failed());
    EXPECT_EQ (result, juce::var ("untouched")) << "a refusal leaves the result as JUCE's failures do";
    EXPECT_TRUE (dorvel::parseJson (text).isVoid());
}

TEST (JsonGuard, DrawsTheLineAtTheBound)
{
    EXPECT_TRUE (dorvel::parseJson (nested (dorvel::maxJsonDepth)).isArray());
    EXPECT_TRUE (dorvel::parseJson (nested (dorvel::maxJsonDepth + 1)).isVoid());

    // Each "{\"a\":" opens one object, so wrapping the text in one more array at the next check
    // goes one past the bound: arrays and objects count toward the same depth.
    const auto objects = repeated ("{\"a\":", dorvel::maxJsonDepth) + "1" + repeated ("}", dorvel::maxJsonDepth);
    EXPECT_TRUE (dorvel::parseJson (objects).isObject());
    EXPECT_TRUE (dorvel::parseJson ("[" + objects + "]").isVoid());
}

// JUCE's parser reads the character after a minus sign as a digit whatever it
// is, so these texts nest as deep as they are long while their brackets seem
// to balance, and a text ending in a minus sign makes it read past its end.
TEST (JsonGuard, RefusesTextThatHidesItsNestingOrEndsInANumber)
{
    // Repeated 100000 times, each unit opens a level whose closer the minus sign swallows,
    // whatever follows the minus.
    const char* const units[] = { "[-],", "[- ],", "[-\t],", "[-}, ", "[-\",", "[-',", "{\"a\":[-}," };

    for (const auto* unit : units)
    {
        SCOPED_TRACE (unit);
        juce::var result;
        EXPECT_TRUE (dorvel::parseJson (repeated (unit, 100000), result).failed());
    }

    // Texts that stop right after a minus sign, or after a minus sign and whitespace.
    for (const auto* text : { "[-", "[1, - ", "{\"a\":-\n" })
    {
        SCOPED_TRACE (text);
        juce::var result;
        EXPECT_TRUE (dorvel::parseJson (text, result).failed());
    }
}

TEST (JsonGuard, RefusesAnEscapedHalfOfASurrogatePair)
{
    // Lone high or low halves, a high half followed by no low half, an escaped backslash that
    // breaks a pair, single quotes, an unterminated string and an object key.
    const char* const refused[] = {
        R"(["\ud800"])", R"(["\udbff x"])", R"(["\ud800\u0041"])", R"(["\ud800\\udc00"])", R"(["\ud800\ud800\udc00"])",
        R"(["\udc00"])", R"(["\udfff\ud800"])", R"({"\uDC00": 1})", R"(['\ud800'])", R"(["\ud800)",
    };

    for (const auto* text : refused)
    {
        SCOPED_TRACE (text);
        juce::var result;
        EXPECT_TRUE (dorvel::parseJson (text, result).failed());
    }

    const struct
    {
        const char* text;
        juce::juce_wchar first, second;
    } accepted[] = {
        { R"(["\ud83d\ude00"])", 0xd83d, 0xde00 },
        { R"(["\uDBFF\uDFFF"])", 0xdbff, 0xdfff },
        { R"(["\ud7ff\ue000"])", 0xd7ff, 0xe000 },
        { R"(["\\ud800"])", '\\', 'u' },
    };

    for (const auto& c : accepted)
    {
        SCOPED_TRACE (c.text);
        const auto text = dorvel::parseJson (c.text)[0].toString();
        EXPECT_EQ (text[0], c.first);
        EXPECT_EQ (text[1], c.second);
    }
}

TEST (JsonGuard, OtherwiseParsesExactlyAsJuceDoes)
{
    // Includes text after a complete value, among it 100000 unclosed brackets, which this test
    // expects to parse just as JUCE parses it.
    const juce::String texts[] = {
        R"({"tag_name":"v1.2","assets":[{"name":"a","size":12}],"n":null})",
        R"([1, -2, 3.5e2, true, false, null, "x"])",
        R"({"s":"[[[[{{{{ \" ' \\"})",
        R"(['[[[[', "\u005b"])",
        R"({"a":1} trailing text)",
        "[] " + repeated ("[", 100000),
        "  \n[ ]",
        "",
        "null",
        "not json",
        "{\"a\":",
        "[-]",
        "[- 5]",
        nested (100),
    };

    for (const auto& text : texts)
    {
        SCOPED_TRACE (text.substring (0, 60).toStdString());

        juce::var expected, actual;
        const auto expectedResult = juce::JSON::parse (text, expected);
        const auto actualResult = dorvel::parseJson (text, actual);

        EXPECT_EQ (actualResult.wasOk(), expectedResult.wasOk());
        EXPECT_EQ (actualResult.getErrorMessage(), expectedResult.getErrorMessage());
        EXPECT_EQ (juce::JSON::toString (actual, true), juce::JSON::toString (expected, true));
        EXPECT_EQ (juce::JSON::toString (dorvel::parseJson (text), true),
                   juce::JSON::toString (juce::JSON::parse (text), true));
    }
}

} // namespace
