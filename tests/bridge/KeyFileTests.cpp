/*
 * Tests reading, writing and naming the assistant key file through readKey, writeKey, makeToken
 * and keyFilePath. The table test writes each case in turn into one key file under a TempHome and
 * checks which texts give a key, and with what port and token. The other tests cover a missing
 * file or a folder in its place, the exact text and owner-only permission bits of a written file,
 * overwriting a longer file, a failed write, and the shape and variety of new tokens.
 */
#include "BridgeProcess.h"

#include <set>

#include <sys/stat.h>

using namespace dorvel::bridge;
using namespace dorvel::bridge::test;

namespace
{

// A token of 32 characters; every case that yields a key has a token of exactly this length.
const juce::String token32 = "0123456789abcdef0123456789abcdef";

// Only the permission bits are kept, so 0600 means read and write for the owner alone. info starts
// zeroed, so a failed stat gives 0.
int fileMode (const juce::File& file)
{
    struct stat info {};
    ::stat (file.getFullPathName().toRawUTF8(), &info);
    return (int) (info.st_mode & 0777);
}

} // namespace

//==============================================================================
TEST (KeyFile, ReadsOnlyUsableKeys)
{
    const auto nonAscii = juce::String::repeatedString (juce::String::fromUTF8 ("\xc3\xa9"), 32);  // 32 characters, 64 bytes
    ASSERT_EQ (nonAscii.getNumBytesAsUTF8(), 64u);

    // An expected port of 0 marks a text that must give no key, and the expected token is then
    // unused.
    const struct
    {
        const char* what;
        juce::String text;
        int expectedPort;  // 0: no key
        juce::String expectedToken;
    } cases[] = {
        { "ordinary key", R"({"port": 4242, "token": ")" + token32 + R"(", "note": "x"})", 4242, token32 },
        { "lowest port", R"({"port": 1, "token": ")" + token32 + R"("})", 1, token32 },
        { "highest port", R"({"port": 65535, "token": ")" + token32 + R"("})", 65535, token32 },
        { "port 0", R"({"port": 0, "token": ")" + token32 + R"("})", 0, {} },
        { "negative port", R"({"port": -80, "token": ")" + token32 + R"("})", 0, {} },
        { "port 65536", R"({"port": 65536, "token": ")" + token32 + R"("})", 0, {} },
        { "port past 32 bits that wraps into range", R"({"port": 4294967297, "token": ")" + token32 + R"("})", 0, {} },
        { "huge port with a fraction", R"({"port": 1e10, "token": ")" + token32 + R"("})", 0, {} },
        { "no port", R"({"token": ")" + token32 + R"("})", 0, {} },
        { "port as digits", R"({"port": "8080", "token": ")" + token32 + R"("})", 8080, token32 },
        { "port as a word", R"({"port": "http", "token": ")" + token32 + R"("})", 0, {} },
        { "port as digits past 32 bits that wrap into range", R"({"port": "4294967297", "token": ")" + token32 + R"("})", 0, {} },
        { "port as digits past 64 bits that wrap into range", R"({"port": "18446744073709551617", "token": ")" + token32 + R"("})", 0, {} },
        { "port as digits 65536", R"({"port": "65536", "token": ")" + token32 + R"("})", 0, {} },
        { "port as digits 0", R"({"port": "0", "token": ")" + token32 + R"("})", 0, {} },
        { "port as negative digits", R"({"port": "-80", "token": ")" + token32 + R"("})", 0, {} },
        { "port as digits after blanks, before text", R"({"port": " 00065535 and more", "token": ")" + token32 + R"("})", 65535, token32 },
        { "token with half of a surrogate pair", R"({"port": 4242, "token": "\ud800)" + token32 + R"("})", 0, {} },
        { "port with a fraction", R"({"port": 65535.9, "token": ")" + token32 + R"("})", 65535, token32 },
        { "port true", R"({"port": true, "token": ")" + token32 + R"("})", 1, token32 },
        { "port null", R"({"port": null, "token": ")" + token32 + R"("})", 0, {} },
        { "token of 31 characters", R"({"port": 4242, "token": ")" + token32.dropLastCharacters (1) + R"("})", 0, {} },
        { "token with spaces that count", R"({"port": 4242, "token": " )" + token32.substring (2) + R"( "})", 4242, " " + token32.substring (2) + " " },
        { "token outside ASCII counted in characters", R"({"port": 4242, "token": ")" + nonAscii + R"("})", 4242, nonAscii },
        { "token as a number", R"({"port": 4242, "token": 1234567})", 0, {} },
        { "no token", R"({"port": 4242})", 0, {} },
        { "further keys", R"({"x": [1], "port": 4242, "token": ")" + token32 + R"(", "y": {}})", 4242, token32 },
        { "empty file", "", 0, {} },
        { "not JSON", "port=4242", 0, {} },
        { "array at the top", R"([{"port": 4242, "token": ")" + token32 + R"("}])", 0, {} },
        { "nested too deeply", R"({"port": 4242, "token": ")" + token32 + R"(", "x": )" + juce::String::repeatedString ("[", 100000) + "}", 0, {} },
    };

    const TempHome home;
    const auto file = home.keyFile();
    // The Dorvel folder is made once, and every case then overwrites the same file.
    file.getParentDirectory().createDirectory();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // No byte-order mark and no line-end conversion, so the file holds exactly the case's
        // text; the empty case leaves an empty file.
        ASSERT_TRUE (file.replaceWithText (c.text, false, false, nullptr));
        // From the cases, a key is read only from a top-level object. The port must be 1 to 65535:
        // a fraction is cut off, true counts as 1, and a string is read as digits after leading
        // blanks up to the first non-digit. Values past 32 or 64 bits are refused rather than
        // wrapped. The token must be a string of 32 characters, counted as characters rather than
        // bytes and kept with its spaces.
        const auto key = readKey (file);

        if (c.expectedPort == 0)
        {
            EXPECT_FALSE (key.has_value());
            continue;
        }

        ASSERT_TRUE (key.has_value());
        EXPECT_EQ (key->port, c.expectedPort);
        EXPECT_EQ (key->token, c.expectedToken);
    }
}

TEST (KeyFile, ReadsNothingWhereNoFileIs)
{
    const TempHome home;
    // No file at all gives no key.
    EXPECT_FALSE (readKey (home.keyFile()).has_value());

    // createDirectory puts a folder at the key file's own path, and reading that must also give no
    // key.
    home.keyFile().createDirectory();
    EXPECT_FALSE (readKey (home.keyFile()).has_value()) << "a folder in the file's place";
}

//==============================================================================
TEST (KeyFile, WritesDorvelsTextFormOwnerOnly)
{
    const TempHome home;
    const auto file = home.keyFile();
    const AssistantKey key { 4242, token32 };

    // This home holds nothing yet, so writeKey has to create the Dorvel folder itself.
    ASSERT_TRUE (writeKey (key, file)) << "the Dorvel folder is created";

    // The laid-out JSON form with CRLF line ends, and a fixed note after port and token.
    const std::string expected = "{\r\n"
                                 "  \"port\": 4242,\r\n"
                                 "  \"token\": \"0123456789abcdef0123456789abcdef\",\r\n"
                                 "  \"note\": \"Written by Dorvel while its AI assistant connection is on. Keep this key private.\"\r\n"
                                 "}";
    juce::MemoryBlock bytes;
    ASSERT_TRUE (file.loadFileAsData (bytes));
    // Compared as raw bytes, so line ends and the absence of a trailing newline are checked
    // exactly.
    EXPECT_EQ (bytes.toString().toStdString(), expected);
    // Only the owner may read or write the new file.
    EXPECT_EQ (fileMode (file), 0600);
}

TEST (KeyFile, RewritesALongerFileInPlaceAndMakesItPrivate)
{
    const TempHome home;
    const auto file = home.keyFile();
    file.getParentDirectory().createDirectory();
    // The old file is far longer than the new key, so any old bytes left past the new end would
    // show up below; chmod then opens it to others before the write.
    ASSERT_TRUE (file.replaceWithText (juce::String::repeatedString ("old content ", 1000)));
    ::chmod (file.getFullPathName().toRawUTF8(), 0644);

    // The token begins with a character outside ASCII, to check that it is written as raw UTF-8
    // right after the opening quote.
    const AssistantKey key { 65535, juce::String::fromUTF8 ("\xc3\xa9") + token32 };
    ASSERT_TRUE (writeKey (key, file));

    const auto text = file.loadFileAsString();
    // The file must end where the new text ends, with nothing of the old content after it.
    EXPECT_TRUE (text.endsWith ("private.\"\r\n}"));
    EXPECT_FALSE (text.contains ("old content"));
    EXPECT_TRUE (text.contains (juce::String::fromUTF8 ("\"\xc3\xa9")));
    // Writing must bring the permission down to 0600 even for a file that already existed.
    EXPECT_EQ (fileMode (file), 0600);

    // Read back through readKey, the port and token must match what was written.
    const auto readBack = readKey (file);
    ASSERT_TRUE (readBack.has_value());
    EXPECT_EQ (readBack->port, key.port);
    EXPECT_EQ (readBack->token, key.token);
}

TEST (KeyFile, ReportsAFileThatCantBeWritten)
{
    const TempHome home;
    home.keyFile().createDirectory();

    // With a folder where the file should be, the write cannot succeed, and writeKey must report
    // that by returning false.
    EXPECT_FALSE (writeKey ({ 4242, token32 }, home.keyFile()));
}

TEST (KeyFile, MakesTokensOfSixtyFourHexDigits)
{
    // One draw in sixteen has fewer than eight digits of its own, so among
    // this many tokens nearly every one needs its leading zeros.
    std::set<juce::String> tokens;

    // 200 tokens are drawn; each is checked for its form, and all must differ.
    for (int i = 0; i < 200; ++i)
    {
        const auto token = makeToken();
        SCOPED_TRACE (token);

        // Each token is 64 lowercase hex digits, leading zeros included.
        EXPECT_EQ (token.length(), 64);
        EXPECT_TRUE (token.containsOnly ("0123456789abcdef"));
        tokens.insert (token);
    }

    // A set that ends up with 200 entries means no token repeated.
    EXPECT_EQ (tokens.size(), 200u) << "no token comes twice";
}

TEST (KeyFile, LivesInTheUsersApplicationData)
{
    // The key file is Dorvel/assistant.json under JUCE's user application data folder.
    EXPECT_EQ (keyFilePath(), juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                                  .getChildFile ("Dorvel/assistant.json"));
}
