#include <Updater.h>

#include <gtest/gtest.h>

namespace
{

using dorvel::updater::compareVersions;

TEST (Versions, CompareNumericallyPartByPart)
{
    struct Case
    {
        const char* a;
        const char* b;
        int expected;
    };

    const Case cases[] = {
        { "0.8.0",         "0.8.0",        0 },
        { "1.2",           "1.2.0",        0 },   // a missing part reads as 0
        { "1.2.0",         "1.10.0",      -1 },   // numbers, not text
        { "2",             "1.99.99",      1 },
        { "v1.3",          "1.2.9",        1 },
        { "V2.0",          "v2",           0 },
        { "vv2",           "2",            0 },
        { " 1.0 ",         "1.0",          0 },
        { "1.2.0-beta.1",  "1.2.0",        1 },   // beta reads as 0, then 1
        { "1.2.0-beta",    "1.2.0",        0 },
        { "1.2.0-rc2",     "1.2.0-rc1",    0 },   // a part starting with letters reads as 0
        { "1.2.0-2",       "1.2.0-1",      1 },
        { "1.2.10b",       "1.2.9",        1 },   // 10b reads as 10
        { "1.2.3b",        "1.2.3",        0 },
        { "1..2",          "1.0.2",        0 },   // an empty part reads as 0
        { "",              "0.0",          0 },
        { "",              "0.1",         -1 },
        { "v",             "",             0 },
        { "v",             "0.1",         -1 },
        { "1.-2",          "1.2",         -1 },   // "-" always separates, never signs
        { "1.+2",          "1.2",          0 },   // a plus sign is taken
        { "1. 2",          "1.2",          0 },   // white space before a number is skipped
        { "1.+ 2",         "1.2",         -1 },   // but not between the sign and the digits
        { "0.9.0",         "0.8.0",        1 },
        { "0.8.0.0.1",     "0.8.0",        1 },
        // A number beyond the 32-bit range reads as the largest 32-bit value.
        { "1.2147483647",  "1.2147483646", 1 },
        { "1.2147483648",  "1.2147483647", 0 },
        { "1.4294967296",  "1.5",          1 },
        { "1.99999999999999999999", "1.2", 1 },
        { "1.+4294967297", "1.2147483647", 0 },
        { "1.000000000000000000005", "1.5", 0 },   // leading zeros are no overflow
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String ("\"") + c.a + "\" against \"" + c.b + "\"");
        EXPECT_EQ (compareVersions (c.a, c.b), c.expected);
        EXPECT_EQ (compareVersions (c.b, c.a), -c.expected) << "swapping the texts negates the result";
    }
}

TEST (Versions, ALongTagIsComparedToItsLastPart)
{
    // A tag comes from outside and may be megabytes long.
    const auto ones = juce::String::repeatedString ("1.", 2 * 1024 * 1024);

    struct Case
    {
        const char* what;
        juce::String a;
        juce::String b;
        int expected;
    };

    const Case cases[] = {
        { "against the installed version",    "v" + ones,            "0.8.0",              1 },
        { "against a shorter one",            ones + "1",            "1.1.1",              1 },
        { "against itself",                   ones + "7",            ones + "7",           0 },
        { "trailing zero parts",              ones + "0.0-0",        ones,                 0 },
        { "only the very last part differs",  ones + "2",            ones + "10",         -1 },
        { "a letter in the very last part",   ones + "3b",           ones + "3",           0 },
        { "a huge number in the last part",   ones + "99999999999",  ones + "2147483646",  1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EXPECT_EQ (compareVersions (c.a, c.b), c.expected);
        EXPECT_EQ (compareVersions (c.b, c.a), -c.expected) << "swapping the texts negates the result";
    }
}

} // namespace
