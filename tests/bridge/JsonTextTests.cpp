/*
 * Checks toJsonText against values read by dorvel::parseJson. The tests cover the single-line
 * form's spacing, escapes and numbers, a round trip that must give the same text and values back,
 * and the laid-out form with two-space indents and CRLF line ends.
 */
#include <Bridge.h>
#include <GuardedJson.h>

#include <gtest/gtest.h>

using namespace dorvel::bridge;

TEST (JsonText, WritesDorvelsSingleLineForm)
{
    // A null expected marks an input the parser must refuse; every other input must parse and be
    // written back exactly as expected.
    const struct
    {
        const char* input;
        const char* expected;
    } cases[] = {
        { R"({"b":1,"a":[true,false,null],"c":{}})", R"({"b": 1, "a": [true, false, null], "c": {}})" },
        { R"([[],{"x":[]}])", R"([[], {"x": []}])" },
        { R"(["caf\u00e9 \u20ac \ud83d\ude00"])", "[\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"]" },
        { "[\"caf\xc3\xa9\"]", "[\"caf\xc3\xa9\"]" },
        { R"(["\u0007 \u0000x"])", nullptr },  // JUCE's parser refuses a zero character
        { R"(["\u0007 \u0001 \u001f \u007f"])", "[\"\\u0007 \\u0001 \\u001f \x7f\"]" },
        { R"(["\b \f \n \r \t \" \\ \/"])", R"(["\b \f \n \r \t \" \\ /"])" },
        { R"(["\ud800 x \udc00"])", nullptr },  // lone halves of surrogate pairs stand for no character
        { "[\"\xed\x9f\xbf \xee\x80\x80\"]", "[\"\xed\x9f\xbf \xee\x80\x80\"]" },  // the characters either side of the halves
        { R"([12345678901234, -7, 0])", R"([12345678901234, -7, 0])" },
        { R"([1.5, 0.1, -2.25, 1.0])", R"([1.5, 0.1, -2.25, 1.0])" },
        { R"([0.12345678901234567, 0.99999999999999999])", R"([0.123456789012346, 1.0])" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.input);
        juce::var value;
        // Each input is read from its UTF-8 bytes, so raw multibyte text reaches the parser
        // unchanged.
        const auto parsed = dorvel::parseJson (juce::String::fromUTF8 (c.input), value).wasOk();

        if (c.expected == nullptr)
        {
            EXPECT_FALSE (parsed);
            continue;
        }

        ASSERT_TRUE (parsed);
        EXPECT_EQ (toJsonText (value, true), juce::String::fromUTF8 (c.expected));
    }
}

TEST (JsonText, ReadsBackAsTheSameValue)
{
    const auto input = juce::String::fromUTF8 ("{\"t\":\"\\u00e9\\u0007\xf0\x9f\x98\x80\\\"\\\\\",\"n\":[0.000001,1e300,-3.75]}");
    const auto value = dorvel::parseJson (input);
    // Writing, reading back and writing again must give the same text as the first write.
    const auto again = dorvel::parseJson (toJsonText (value, true));

    EXPECT_EQ (toJsonText (again, true), toJsonText (value, true));
    EXPECT_EQ (again["t"].toString(), value["t"].toString());
    // 1e300 must survive the trip exactly, compared as a double.
    EXPECT_EQ (static_cast<double> (again["n"][1]), 1e300);
}

TEST (JsonText, WritesTheLaidOutFormWithCrLf)
{
    const auto value = dorvel::parseJson (R"({"a":1,"b":[2,{"c":"d"}],"e":{},"f":[]})");

    // Empty objects and arrays stay on one line as {} and [], while every other value gets its own
    // line.
    EXPECT_EQ (toJsonText (value, false),
               "{\r\n"
               "  \"a\": 1,\r\n"
               "  \"b\": [\r\n"
               "    2,\r\n"
               "    {\r\n"
               "      \"c\": \"d\"\r\n"
               "    }\r\n"
               "  ],\r\n"
               "  \"e\": {},\r\n"
               "  \"f\": []\r\n"
               "}");
}
