/*
 * Tests readStartOptions, which turns the argument list and a default folder into installDir and
 * launchedFromDaw, and describeUnknownArguments, which builds a message for the arguments those
 * options didn't recognise. The cases show the rules: "--install" takes the following argument as
 * the folder, and only its first occurrence counts. A relative folder is resolved against the
 * working directory, and an empty folder gives an empty path rather than the default.
 * "--from-dorvel" counts wherever it stands. Options match only in lower case and only as separate
 * arguments.
 */
#include <PatcherInternals.h>

#include <gtest/gtest.h>

namespace
{

TEST (CommandLine, ChoosesTheInstallationAndTellsWhetherDorvelStartedThePatcher)
{
    const juce::File defaultFolder ("/opt/Dorvel");
    const juce::File chosen ("/home/user/Dorvel");
    const juce::File other ("/home/user/Other");
    const auto workingFolder = juce::File::getCurrentWorkingDirectory();

    struct Case { const char* name; juce::StringArray args; juce::File installDir; bool launchedFromDaw; };

    // "--install then --from-dorvel" uses the argument both as the folder and as the flag.
    // "--install as the last argument" falls back to the default folder. In "--install given
    // twice" the first folder wins, and "--verbose" or a trailing "x" leaves the options
    // untouched.
    const Case cases[] = {
        { "no arguments",                    {},                                                       defaultFolder, false },
        { "--install and a folder",          { "--install", chosen.getFullPathName() },                chosen,        false },
        { "--install as the last argument",  { chosen.getFullPathName(), "--install" },                defaultFolder, false },
        { "--install given twice",           { "--install", chosen.getFullPathName(),
                                               "--install", other.getFullPathName() },                 chosen,        false },
        { "--install then --from-dorvel",    { "--install", "--from-dorvel" },
                                                               workingFolder.getChildFile ("--from-dorvel"), true },
        { "a relative folder",               { "--install", "Apps/Dorvel" },
                                                               workingFolder.getChildFile ("Apps/Dorvel"),   false },
        { "an empty folder argument",        { "--install", "" },                                      juce::File(),  false },
        { "--from-dorvel first",             { "--from-dorvel", "--install", chosen.getFullPathName() }, chosen,      true },
        { "options in other letters",        { "--INSTALL", chosen.getFullPathName(), "--From-Dorvel" }, defaultFolder, false },
        { "joined by an equals sign",        { "--install=" + chosen.getFullPathName() },              defaultFolder, false },
        { "other arguments",                 { "--verbose", "--install", chosen.getFullPathName(), "x" }, chosen,     false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto options = dorvel::patcher::readStartOptions (c.args, defaultFolder);

        // Paths are compared as full path names, so an empty File and a resolved relative folder
        // compare by their text.
        EXPECT_EQ (options.installDir.getFullPathName(), c.installDir.getFullPathName());
        EXPECT_EQ (options.launchedFromDaw, c.launchedFromDaw);
    }
}

// An argument the program doesn't know gets one line that names it, then
// the usage; the folder after "--install" is no unknown argument, whatever it
// holds, and the known options are known wherever they stand.
TEST (CommandLine, NamesUnknownArgumentsOnOneLineFollowedByTheUsage)
{
    struct Case { const char* name; juce::StringArray args; juce::String firstLine; };

    // One unknown argument reads "Unknown option:" and several read "Unknown options:" joined by
    // spaces. The argument after "--install" is the folder even when it looks like an option, and
    // a line break inside an argument becomes a space.
    const Case cases[] = {
        { "no arguments",                  {},                                              {} },
        { "both options",                  { "--from-dorvel", "--install", "/x", "--install", "/y" }, {} },
        { "--install then --from-dorvel",  { "--install", "--from-dorvel" },               {} },
        { "a folder that looks unknown",   { "--install", "--verbose" },                   {} },
        { "an unknown option",             { "--verbose", "--install", "/x" },             "Unknown option: --verbose" },
        { "other letters",                 { "--INSTALL", "/x" },                          "Unknown options: --INSTALL /x" },
        { "joined by an equals sign",      { "--install=/x" },                             "Unknown option: --install=/x" },
        { "--install as the last argument", { "/x", "--install" },                         "Unknown option: /x" },
        { "a line break in the argument",  { "--a\nb" },                                  "Unknown option: --a b" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // An empty default folder is enough, since this test looks only at the unknown arguments
        // that readStartOptions recorded.
        const auto text = dorvel::patcher::describeUnknownArguments (dorvel::patcher::readStartOptions (c.args, {}));

        if (c.firstLine.isEmpty())
        {
            EXPECT_EQ (text, juce::String());
            continue;
        }

        // trimEnd drops the final line break so that it doesn't add an empty last line.
        const auto lines = juce::StringArray::fromLines (text.trimEnd());
        ASSERT_GE (lines.size(), 2);
        EXPECT_EQ (lines[0], c.firstLine);
        EXPECT_EQ (lines[1], "Usage: DorvelPatcher [--install <folder>] [--from-dorvel]");
        // The usage text also names the DORVEL_UPDATE_URL variable.
        EXPECT_TRUE (text.contains ("DORVEL_UPDATE_URL"));
    }
}

} // namespace
