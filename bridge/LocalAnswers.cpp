/*
 * Answers JSON-RPC 2.0 requests without Dorvel: handleLocally picks the reply from the request's
 * method, and the other functions build the reply objects. An initialize request gets a protocol
 * version chosen from the supported list, the tool capability, server information and usage
 * instructions. A tools/list request gets the shared tool catalogue. Every tools/call, whatever
 * tool it names, gets the offline message flagged as an error.
 */
#include "Bridge.h"

namespace dorvel::bridge
{

// The id is copied back as given, so the client can pair this reply with its request.
juce::var makeResult (const juce::var& id, const juce::var& result)
{
    return makeObject ({ { "jsonrpc", "2.0" }, { "id", id }, { "result", result } });
}

juce::var makeError (const juce::var& id, int code, const juce::String& message)
{
    return makeObject ({ { "jsonrpc", "2.0" },
                         { "id", id },
                         { "error", makeObject ({ { "code", code }, { "message", message } }) } });
}

// A tool failure is reported inside a successful result rather than as a protocol error: a content
// array with one text item, plus the isError flag.
juce::var textToolResult (const juce::String& text, bool isError)
{
    const juce::Array<juce::var> content { makeObject ({ { "type", "text" }, { "text", text } }) };
    return makeObject ({ { "content", content }, { "isError", isError } });
}

// The order matters: the first entry is the one offered when a client asks for a version that is
// not listed.
juce::StringArray supportedProtocolVersions()
{
    return { "2025-06-18", "2025-03-26", "2024-11-05" };
}

juce::String serverInstructions()
{
    return "Dorvel is a small DAW (digital audio workstation). These tools read the project that is open in Dorvel "
           "and control its transport. Positions are in bars (1-based) and beats. A MIDI track's notes go through "
           "its plug-ins in order: a generator plug-in (one that makes its own notes, like an arpeggiator or a "
           "sequencer) comes before the instrument it drives. A MIDI track can take its notes from another MIDI "
           "track, and an audio track can take another track's sound; tracks that take their input from somewhere "
           "only hear it while armed or with monitoring set to In.";
}

juce::String offlineMessage()
{
    return "Dorvel isn't open, or its AI assistant connection is off. Open Dorvel and turn it on in "
           "Options > AI Assistant, then try again.";
}

//==============================================================================
namespace
{

juce::String chooseProtocolVersion (const juce::var& params)
{
    const auto supported = supportedProtocolVersions();
    // A request without protocolVersion yields an empty string, which is never in the list, so it
    // falls back to the first entry.
    const auto requested = params.getProperty ("protocolVersion", {}).toString();

    // An unknown or missing version is no error: the client gets ours and decides.
    return supported.contains (requested) ? requested : supported[0];
}

juce::var initializeResult (const juce::var& params)
{
    // listChanged is false because the catalogue is built once and never changes.
    const auto capabilities = makeObject ({ { "tools", makeObject ({ { "listChanged", false } }) } });
    const auto serverInfo = makeObject ({ { "name", "dorvel" }, { "title", "Dorvel" }, { "version", programVersion() } });

    return makeObject ({ { "protocolVersion", chooseProtocolVersion (params) },
                         { "capabilities", capabilities },
                         { "serverInfo", serverInfo },
                         { "instructions", serverInstructions() } });
}

} // namespace

//==============================================================================
juce::var handleLocally (const juce::var& request)
{
    const auto id = request.getProperty ("id", {});
    const auto method = request.getProperty ("method", {}).toString();
    const auto params = request.getProperty ("params", {});

    // Methods are matched exactly and case-sensitively; anything not matched falls through to the
    // error at the end.
    if (method == "initialize")
        return makeResult (id, initializeResult (params));

    if (method == "ping")
        return makeResult (id, makeObject ({}));

    if (method == "tools/list")
        return makeResult (id, makeObject ({ { "tools", toolCatalogue() } }));

    // The tool name and arguments are not looked at: every call gets the same offline text with
    // isError true, inside a normal result.
    if (method == "tools/call")
        return makeResult (id, textToolResult (offlineMessage(), true));

    // -32601 is JSON-RPC's method-not-found code; for example "resources/list" gets the message
    // "Method not found: resources/list".
    return makeError (id, -32601, "Method not found: " + method);
}

} // namespace dorvel::bridge
