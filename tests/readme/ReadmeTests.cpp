#include "XServer.h"

#include <FixtureServer.h>
#include <Process.h>
#include <TemporaryFolder.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include "XWindows.h"

namespace
{

using namespace dorvel::test;

//==============================================================================
/** What the README's "Using the programs" shows: its code blocks, each a
    list of lines, and its quoted lines.
*/
struct UsingThePrograms
{
    std::vector<juce::StringArray> blocks;
    juce::StringArray quotes;
};

UsingThePrograms readUsingThePrograms()
{
    UsingThePrograms part;
    auto inPart = false, inBlock = false;

    for (const auto& line : juce::StringArray::fromLines (juce::File (DORVEL_README).loadFileAsString()))
    {
        if (line.startsWith ("## "))
            inPart = line == "## Using the programs";

        if (! inPart)
            continue;

        if (line.startsWith ("    "))
        {
            if (! inBlock)
                part.blocks.emplace_back();

            part.blocks.back().add (line.substring (4));
            inBlock = true;
            continue;
        }

        inBlock = inBlock && line.trim().isEmpty();

        if (line.startsWith ("> "))
            part.quotes.add (line.substring (2));
    }

    return part;
}

/** The shell commands of the part: every line of a block that isn't JSON. */
juce::StringArray commandsOf (const UsingThePrograms& part)
{
    juce::StringArray commands;

    for (const auto& block : part.blocks)
        if (! block[0].startsWith ("{"))
            commands.addArray (block);

    return commands;
}

//==============================================================================
/** Runs the README's commands from a folder in which "build" is this build
    folder, with a home folder of the test's own (holding a Dorvel 0.8.0
    installation) and a loopback stand-in for GitHub.
*/
class ReadmeCommands : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (xServer.isRunning());
        ASSERT_TRUE (windows.isOpen());
        ASSERT_TRUE (work.createDirectory());
        ASSERT_TRUE (juce::File (DORVEL_BUILD_FOLDER).createSymbolicLink (work.getChildFile ("build"), true));

        home.getChildFile ("Dorvel").createDirectory();
        home.getChildFile ("Dorvel/Dorvel.exe").replaceWithText ("Dorvel 0.8.0");
        server.setRoute ("/latest", FixtureServer::Route::text (200, "{\"tag_name\":\"v0.9.0\",\"assets\":[]}"));
        server.setRoute ("/latest.json", FixtureServer::Route::text (200, "{\"tag_name\":\"v0.9.0\",\"assets\":[]}"));
    }

    /** The command as the shell runs it from the working folder; the
        README's example address of a stand-in server is this test's server.
    */
    std::vector<std::string> shellCommand (const juce::String& command) const
    {
        const auto base = server.urlFor ("/").upToLastOccurrenceOf ("/", false, false);
        return { "sh", "-c", ("cd '" + work.getFullPathName() + "' && "
                              + command.replace ("http://127.0.0.1:8000", base)).toStdString() };
    }

    Process::Environment environment() const
    {
        // Without the README's own address, the patcher asks the stand-in, never GitHub.
        return { { "HOME", home.getFullPathName().toStdString() },
                 { "DORVEL_UPDATE_URL", server.urlFor ("/latest").toStdString() } };
    }

    XServer xServer;
    XWindows windows;
    FixtureServer server;
    TemporaryFolder temp;
    const juce::File work = temp.getChildFile ("work");
    const juce::File home = temp.getChildFile ("home");
};

TEST_F (ReadmeCommands, TheReadmeShowsCommandsForBothPrograms)
{
    const auto commands = commandsOf (readUsingThePrograms());

    EXPECT_GE (commands.size(), 4);
    EXPECT_TRUE (commands.joinIntoString ("\n").contains ("--install"));
    EXPECT_TRUE (commands.joinIntoString ("\n").contains ("--from-dorvel"));
    EXPECT_TRUE (commands.joinIntoString ("\n").contains ("DORVEL_UPDATE_URL="));
    EXPECT_TRUE (commands.joinIntoString ("\n").contains ("DorvelMCP"));
}

// Each command of DorvelPatcher opens its window, asks the release address,
// names no unknown option, and ends with exit code 0 when the window is closed.
TEST_F (ReadmeCommands, EachPatcherCommandOpensTheWindowAndChecks)
{
    for (const auto& command : commandsOf (readUsingThePrograms()))
    {
        if (! command.contains ("DorvelPatcher"))
            continue;

        SCOPED_TRACE (command);
        server.clearRequests();

        Process patcher (shellCommand (command), environment());
        ASSERT_TRUE (patcher.started());

        std::vector<Window> found;

        for (int i = 0; i < 1000 && found.empty(); ++i)
        {
            found = windows.findMapped ("Dorvel Patcher");
            juce::Thread::sleep (10);
        }

        ASSERT_EQ (found.size(), 1u) << patcher.readError (0);
        EXPECT_TRUE (server.waitForRequests (1)) << "the release wasn't asked for";

        std::optional<int> exitCode;

        for (int i = 0; i < 40 && ! exitCode.has_value(); ++i)
        {
            windows.requestClose (found.front());
            exitCode = patcher.finish (500);
        }

        EXPECT_EQ (exitCode, std::optional<int> (0));
        EXPECT_FALSE (juce::String (patcher.readError (0)).contains ("Unknown option")) << patcher.readError (0);
    }
}

// Each command of DorvelMCP runs to its end: its help names the key file of
// the table, and a tool called while Dorvel is closed answers what the
// README quotes.
TEST_F (ReadmeCommands, EachMcpCommandAnswersAsTheReadmeSays)
{
    const auto part = readUsingThePrograms();
    ASSERT_EQ (part.quotes.size(), 1);

    int run = 0;

    for (const auto& command : commandsOf (part))
    {
        if (! command.contains ("DorvelMCP"))
            continue;

        SCOPED_TRACE (command);
        ++run;

        const auto result = runProcess (shellCommand (command), {}, environment(), 20000);
        EXPECT_EQ (result.exitCode, std::optional<int> (0)) << result.error;

        const juce::String output (result.output);

        if (command.contains ("--help"))
            EXPECT_TRUE (output.contains (home.getChildFile (".config/Dorvel/assistant.json").getFullPathName())) << output;
        else
            EXPECT_TRUE (output.contains (juce::JSON::toString (part.quotes[0]))) << output;
    }

    EXPECT_EQ (run, 2);
}

// The configuration example is JSON that names DorvelMCP with no arguments;
// started so, DorvelMCP answers an MCP client's first message.
TEST_F (ReadmeCommands, TheConfigurationExampleStartsDorvelMcp)
{
    const auto part = readUsingThePrograms();
    juce::var configuration;

    for (const auto& block : part.blocks)
        if (block[0].startsWith ("{"))
            ASSERT_TRUE (juce::JSON::parse (block.joinIntoString ("\n"), configuration).wasOk());

    const auto server = configuration.getProperty ("mcpServers", {}).getProperty ("dorvel", {});
    const auto command = server.getProperty ("command", {}).toString();
    const auto* args = server.getProperty ("args", {}).getArray();

    ASSERT_NE (args, nullptr);
    EXPECT_TRUE (command.endsWith ("\\DorvelMCP.exe")) << command;

    std::vector<std::string> commandLine { DORVEL_MCP_PATH };

    for (const auto& arg : *args)
        commandLine.push_back (arg.toString().toStdString());

    const auto result = runProcess (commandLine,
                                    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\","
                                    "\"capabilities\":{},\"clientInfo\":{\"name\":\"readme\",\"version\":\"1.0\"}}}\n",
                                    { { "HOME", temp.getFile().getFullPathName().toStdString() } }, 20000);

    EXPECT_EQ (result.exitCode, std::optional<int> (0));
    const auto answer = juce::JSON::parse (juce::String (result.output));
    EXPECT_EQ (answer.getProperty ("result", {}).getProperty ("serverInfo", {}).getProperty ("name", {}).toString(), "dorvel")
        << result.output;
}

} // namespace
