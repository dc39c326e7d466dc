/*
 * Helpers for tests that start DorvelMCP as a separate process. TempHome gives each test a private
 * home folder and passes its path through HOME and XDG_CONFIG_HOME. bridgeCommand and runBridge
 * launch the program with that environment and feed it input. The string builders spell out, byte
 * for byte, the JSON-RPC lines expected back while Dorvel is away. Tests compare whole output
 * lines against these strings, so any change in spacing, key order or wording here must match the
 * program's output exactly.
 */
#pragma once

#include "Peers.h"

#include <support/Process.h>
#include <support/TemporaryFolder.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

/** Running DorvelMCP as a real process, and the exact lines it answers with
    while Dorvel is away.
*/
namespace dorvel::bridge::test
{

using dorvel::test::Process;
using dorvel::test::ProcessResult;

//==============================================================================
/** A home folder of its own for one test: the key file lives under it. */
struct TempHome
{
    // The check sits in the constructor so a test fails at once if the temporary folder could not
    // be made; the folder member is fully built before this body runs.
    TempHome()  { EXPECT_TRUE (folder.getFile().isDirectory()); }

    // The path lies under the folder that environment() gives as XDG_CONFIG_HOME, with
    // Dorvel/assistant.json below it. Only the path is built; neither the file nor its folders are
    // created here.
    juce::File keyFile() const  { return folder.getChildFile (".config/Dorvel/assistant.json"); }

    // Both variables point into the temporary folder, so whichever one the process uses to find
    // its configuration, it lands in this test's home rather than the real user's.
    Process::Environment environment() const
    {
        const auto path = folder.getFile().getFullPathName().toStdString();
        // For example, a folder at /tmp/x gives HOME=/tmp/x and XDG_CONFIG_HOME=/tmp/x/.config.
        return { { "HOME", path }, { "XDG_CONFIG_HOME", path + "/.config" } };
    }

    // Tied to this object's lifetime; being const, a TempHome can never be pointed at another
    // folder after construction.
    const dorvel::test::TemporaryFolder folder;
};

// Takes the arguments by value and puts DORVEL_MCP_PATH in front, so the program comes first and
// the arguments follow in their order. With none, the command is the program alone; {"a", "b"}
// becomes {DORVEL_MCP_PATH, "a", "b"}.
inline std::vector<std::string> bridgeCommand (std::vector<std::string> arguments = {})
{
    arguments.insert (arguments.begin(), DORVEL_MCP_PATH);
    return arguments;
}

/** Runs DorvelMCP to the end of the given input. */
inline ProcessResult runBridge (const TempHome& home, const std::string& input,
                                std::vector<std::string> arguments = {})
{
    // The whole input is handed over in one piece with the home's environment; the arguments are
    // moved into bridgeCommand's by-value parameter.
    return dorvel::test::runProcess (bridgeCommand (std::move (arguments)), input, home.environment());
}

//==============================================================================
// The offline answers, written out in full.
inline const std::string instructionsText =
    "Dorvel is a small DAW (digital audio workstation). These tools read the project that is open in Dorvel and "
    "control its transport. Positions are in bars (1-based) and beats. A MIDI track's notes go through its plug-ins "
    "in order: a generator plug-in (one that makes its own notes, like an arpeggiator or a sequencer) comes before "
    "the instrument it drives. A MIDI track can take its notes from another MIDI track, and an audio track can take "
    "another track's sound; tracks that take their input from somewhere only hear it while armed or with monitoring "
    "set to In.";

// The text every offline tool call returns; toolsCallAnswer pastes it between quotes unescaped, so
// it must hold no double quote or backslash.
inline const std::string offlineText =
    "Dorvel isn't open, or its AI assistant connection is off. Open Dorvel and turn it on in Options > AI Assistant, "
    "then try again.";

// The offline tool list exactly as the program prints it, split into raw string pieces that the
// compiler joins with nothing in between. That is why each piece ends with the space the printed
// text needs there. Six tool objects are separated by ", " and wrapped by the plain "[" and "]"
// pieces. The \"Master\" inside a raw piece stays as a backslash and a quote, which is JSON's own
// escape.
inline const std::string toolsArray =
    "["
    R"json({"name": "describe_session", "title": "Describe the session", "description": "Overview of the )json"
    R"json(project open in Dorvel: tempo, time signature, transport (playing, recording, position), every )json"
    R"json(track with its kind, input, output, monitoring, arm/mute/solo, volume and pan, plug-ins in signal )json"
    R"json(order (and which ones generate notes), number of clips, the returns and the master. Also lists )json"
    R"json(likely reasons a track can't be heard. Start here.", "inputSchema": {"type": "object", )json"
    R"json("properties": {}}, "annotations": {"readOnlyHint": true, "destructiveHint": false, )json"
    R"json("idempotentHint": true, "openWorldHint": false}}, )json"
    R"json({"name": "describe_track", "title": "Describe a track", "description": "Everything about one track )json"
    R"json((or a return, or \"Master\"): input, output, monitoring, plug-ins in signal order, sends, EQ, and )json"
    R"json(every clip with its id, position in bars and length (MIDI clips: note count and pitch range; audio )json"
    R"json(clips: file and gain).", "inputSchema": {"type": "object", "properties": {"track": {"type": )json"
    R"json("string", "description": "Track name (as shown in Dorvel) or numeric id"}}, "required": ["track"]}, )json"
    R"json("annotations": {"readOnlyHint": true, "destructiveHint": false, "idempotentHint": true, )json"
    R"json("openWorldHint": false}}, )json"
    R"json({"name": "get_notes", "title": "Get MIDI notes", "description": "The notes in a MIDI track's clips, )json"
    R"json(in time order: pitch (MIDI number and name, middle C = C3 as in Dorvel), start as a song position )json"
    R"json(in bars (1-based; 3.5 is halfway through bar 3) and in beats from the song start, length in beats, )json"
    R"json(and velocity 1-127. Optionally one clip, or only notes between two bars. Returns at most 2000 )json"
    R"json(notes.", "inputSchema": {"type": "object", "properties": {"track": {"type": "string", )json"
    R"json("description": "MIDI track name or id"}, "clip": {"type": "integer", "description": "Only this clip )json"
    R"json((id from describe_track)"}, "from_bar": {"type": "number", "description": "Only notes starting at )json"
    R"json(or after this bar (1-based)"}, "to_bar": {"type": "number", "description": "Only notes starting )json"
    R"json(before this bar (1-based)"}}, "required": ["track"]}, "annotations": {"readOnlyHint": true, )json"
    R"json("destructiveHint": false, "idempotentHint": true, "openWorldHint": false}}, )json"
    R"json({"name": "play", "title": "Play", "description": "Starts playback, from the given bar or from )json"
    R"json(Dorvel's insert marker. With to_bar, Dorvel stops by itself exactly when the playhead gets there. )json"
    R"json(With loop_times, it plays the loop that many times and stops at the loop end (the loop must be on: )json"
    R"json(see set_loop). When it stops, the playhead goes back to the insert marker, as with Stop. Without )json"
    R"json(from_bar or to_bar it does nothing if Dorvel is already playing; from_bar jumps there, to_bar alone )json"
    R"json(sets where the current playback stops.", "inputSchema": {"type": "object", "properties": )json"
    R"json({"from_bar": {"type": "number", "description": "Bar to start from (1-based)"}, "to_bar": {"type": )json"
    R"json("number", "description": "Stop when the playhead reaches this bar (1-based; 5 = the start of bar )json"
    R"json(5)"}, "loop_times": {"type": "integer", "description": "Play the loop this many times, then stop at )json"
    R"json(its end. Starts at the loop start unless from_bar is inside the loop"}}}, "annotations": )json"
    R"json({"readOnlyHint": false, "destructiveHint": false, "idempotentHint": false, "openWorldHint": )json"
    R"json(false}}, )json"
    R"json({"name": "set_loop", "title": "Set the loop", "description": "Sets the loop region and turns )json"
    R"json(looping on, or turns it off. The loop is saved with the project, like moving the loop brackets in )json"
    R"json(Dorvel. Bars are 1-based: from_bar 1 to_bar 5 loops the first four bars.", "inputSchema": {"type": )json"
    R"json("object", "properties": {"from_bar": {"type": "number", "description": "Loop start (1-based)"}, )json"
    R"json("to_bar": {"type": "number", "description": "Loop end: the bar it jumps back from"}, "on": {"type": )json"
    R"json("boolean", "description": "false turns the loop off (the region is kept). Default true"}}}, )json"
    R"json("annotations": {"readOnlyHint": false, "destructiveHint": false, "idempotentHint": false, )json"
    R"json("openWorldHint": false}}, )json"
    R"json({"name": "stop", "title": "Stop", "description": "Stops playback, like pressing Stop. If Dorvel is )json"
    R"json(recording, this finishes the recording and keeps the take, exactly as the Stop button does.", )json"
    R"json("inputSchema": {"type": "object", "properties": {}}, "annotations": {"readOnlyHint": false, )json"
    R"json("destructiveHint": false, "idempotentHint": false, "openWorldHint": false}})json"
    "]";

// The id is pasted in as raw JSON, so a numeric id is passed as "1" and a string id must bring its
// own quotes. The requested version is echoed into protocolVersion, the server's own version is
// fixed at 0.8.0, and instructionsText goes between quotes unescaped.
inline std::string initializeAnswer (const std::string& id, const std::string& version)
{
    return R"({"jsonrpc": "2.0", "id": )" + id + R"(, "result": {"protocolVersion": ")" + version
         + R"(", "capabilities": {"tools": {"listChanged": false}}, )"
         + R"("serverInfo": {"name": "dorvel", "title": "Dorvel", "version": "0.8.0"}, )"
         + R"("instructions": ")" + instructionsText + R"("}})";
}

inline std::string pingAnswer (const std::string& id)
{
    // An empty result object is the whole reply to ping.
    return R"({"jsonrpc": "2.0", "id": )" + id + R"(, "result": {}})";
}

inline std::string toolsListAnswer (const std::string& id)
{
    // The result holds only the tools array, with no nextCursor, so the client sees the whole list
    // in one page.
    return R"({"jsonrpc": "2.0", "id": )" + id + R"(, "result": {"tools": )" + toolsArray + "}}";
}

inline std::string toolsCallAnswer (const std::string& id)
{
    // While offline, a tool call fails as a tool result: one text item holding offlineText and
    // isError true, rather than a JSON-RPC error.
    return R"({"jsonrpc": "2.0", "id": )" + id + R"(, "result": {"content": [{"type": "text", "text": ")"
         + offlineText + R"("}], "isError": true}})";
}

inline std::string errorAnswer (const std::string& id, int code, const std::string& message)
{
    // code becomes a bare JSON number and message goes between quotes unescaped; passing "null" as
    // id gives a reply with a null id.
    return R"({"jsonrpc": "2.0", "id": )" + id + R"(, "error": {"code": )" + std::to_string (code)
         + R"(, "message": ")" + message + R"("}})";
}

// JSON-RPC's parse error code with a null id, which is the reply to a line that cannot be read as
// JSON at all. It is built once, when the header's inline variables are initialised.
inline const std::string parseErrorAnswer = errorAnswer ("null", -32700, "Parse error");

} // namespace dorvel::bridge::test
