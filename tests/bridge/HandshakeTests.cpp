/*
 * Drives DorvelMCP through a whole MCP session the way a real client does. ScriptedClient writes
 * one JSON-RPC message per line to the running process, reads back one line per request and checks
 * the envelope. The check functions then hold each result to the protocol's shape. runSession runs
 * initialize, the initialized notification, tools/list, a call of the first listed tool and ping
 * in that order, then closes the input. One test runs it with no key file and expects the offline
 * text. The other publishes a key for a FakeDorvel and checks both the passed-through answer and
 * the order of the requests Dorvel received.
 */
#include "BridgeProcess.h"

#include <GuardedJson.h>

#include <set>

using namespace dorvel::bridge;
using namespace dorvel::bridge::test;

namespace
{

/** An MCP client that speaks the protocol's standard handshake over the
    program's standard streams, one JSON-RPC message per line, and holds each
    answer against the rules of JSON-RPC 2.0 and MCP.
*/
class ScriptedClient final
{
public:
    // The process starts here with no arguments and the home's environment, and keeps running
    // until close() ends it.
    explicit ScriptedClient (const TempHome& home)
        : bridge (bridgeCommand(), home.environment())
    {
    }

    /** Sends a request and gives the result of its answer (void after a failed check). */
    juce::var call (const juce::String& method, const juce::var& params)
    {
        // Ids start at 1 and rise by one per request, so each answer can be matched to its own
        // request; notifications take no id.
        const auto id = nextId++;
        auto message = makeObject ({ { "jsonrpc", "2.0" }, { "id", id }, { "method", method } });

        // Void params are left out entirely, as for ping, rather than sent as null.
        if (! params.isVoid())
            message.getDynamicObject()->setProperty ("params", params);

        send (message);

        // An empty optional means no line arrived within the limit passed here. That is reported
        // as a failure, and a void result is returned so the caller's checks see nothing.
        const auto line = bridge.readLine (30000);

        if (! line.has_value())
        {
            ADD_FAILURE() << method << ": no answer";
            return {};
        }

        juce::var answer;

        // Only a single JSON object counts as an answer; an array or any other value fails here.
        if (dorvel::parseJson (juce::String::fromUTF8 (line->c_str()), answer).failed() || ! answer.isObject())
        {
            ADD_FAILURE() << method << ": the answer is not one JSON object: " << *line;
            return {};
        }

        EXPECT_EQ (answer["jsonrpc"], juce::var ("2.0")) << *line;
        // The id must come back as a number equal to the one sent; a string form of it fails.
        EXPECT_TRUE (answer["id"].isInt() && (int) answer["id"] == id) << "the answer's id is the request's: " << *line;
        // Every request in this session must succeed at the JSON-RPC level, including a tool call
        // that fails, since that failure travels inside result.
        EXPECT_FALSE (answer.hasProperty ("error")) << *line;
        EXPECT_TRUE (answer.hasProperty ("result")) << *line;
        return answer["result"];
    }

    void notify (const juce::String& method)
    {
        // A notification has no id, so nothing is read back. Any answer the server wrongly sends
        // stays in the output and is caught by close().
        send (makeObject ({ { "jsonrpc", "2.0" }, { "method", method } }));
    }

    /** Ends the session as a client does: closes the server's input and expects it to leave. */
    void close()
    {
        // Closing the input must let the process end by itself with exit status 0.
        EXPECT_EQ (bridge.finish(), 0);
        // Every answer to a request has already been read by call(), so anything left in the
        // output answers something that was not a request, such as the notification.
        EXPECT_EQ (bridge.output(), "") << "no answer to anything but a request";
        EXPECT_EQ (bridge.error(), "");
    }

private:
    void send (const juce::var& message)
    {
        // Each message is written in the single-line form followed by a newline, one message per
        // line. ASSERT_TRUE here returns only from send, so call() still goes on to wait for an
        // answer.
        ASSERT_TRUE (bridge.write ((toJsonText (message, true) + "\n").toStdString()));
    }

    Process bridge;
    int nextId = 1;
};

// The protocol versions this client accepts; a server answer outside this list fails.
const juce::StringArray clientVersions { "2025-06-18", "2025-03-26", "2024-11-05" };

void checkInitializeResult (const juce::var& result, const juce::String& requestedVersion)
{
    ASSERT_TRUE (result.isObject());
    EXPECT_TRUE (clientVersions.contains (result["protocolVersion"].toString()));
    // A server that supports the requested version must keep it, so the answer must equal
    // requestedVersion exactly.
    EXPECT_EQ (result["protocolVersion"].toString(), requestedVersion) << "a version the server supports is kept";
    EXPECT_TRUE (result["capabilities"].isObject());
    EXPECT_TRUE (result["capabilities"]["tools"].isObject()) << "the server offers tools";
    EXPECT_TRUE (result["serverInfo"]["name"].isString());
    EXPECT_TRUE (result["serverInfo"]["version"].isString());
    // instructions may be left out, but when present it must be a string.
    EXPECT_TRUE (! result.hasProperty ("instructions") || result["instructions"].isString());
}

juce::String checkToolsListResult (const juce::var& result)
{
    // getArray gives null when tools is missing or is not an array, which the check below treats
    // like an empty list.
    const auto* tools = result["tools"].getArray();

    if (tools == nullptr || tools->isEmpty())
    {
        ADD_FAILURE() << "tools/list gives a list of tools";
        return {};
    }

    EXPECT_TRUE (! result.hasProperty ("nextCursor") || result["nextCursor"].isString());
    std::set<juce::String> names;

    for (const auto& tool : *tools)
    {
        const auto name = tool["name"].toString();
        SCOPED_TRACE (name);

        // A tool name must be 1 to 64 characters, using only ASCII letters, digits, underscores
        // and hyphens.
        EXPECT_TRUE (tool["name"].isString() && name.isNotEmpty() && name.length() <= 64
                     && name.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"));
        // insert's second is false when the name was already in the set, which marks a duplicate.
        EXPECT_TRUE (names.insert (name).second) << "tool names are unique";
        EXPECT_TRUE (tool["description"].isString());

        const auto schema = tool["inputSchema"];
        EXPECT_EQ (schema["type"], juce::var ("object"));
        EXPECT_TRUE (schema["properties"].isObject());

        // Each required argument must be a string naming a declared property; a schema with no
        // required array skips this check.
        if (const auto* required = schema["required"].getArray())
            for (const auto& argument : *required)
                EXPECT_TRUE (argument.isString() && schema["properties"].hasProperty (argument.toString()));

        // Every hint present must be a boolean; a tool with no annotations object passes.
        if (auto* hints = tool["annotations"].getDynamicObject())
            for (const auto& hint : hints->getProperties())
                EXPECT_TRUE (hint.value.isBool()) << hint.name.toString();
    }

    // runSession calls this first tool with empty arguments, so it must need none; in the offline
    // list it is describe_session, whose schema has no required properties.
    return tools->getFirst()["name"].toString();
}

juce::String toolCallText (const juce::var& result, bool expectedError)
{
    const auto* content = result["content"].getArray();

    // Exactly one content item is accepted, and the check stops here before [0] is read from an
    // empty or missing array.
    if (content == nullptr || content->size() != 1)
    {
        ADD_FAILURE() << "one content item";
        return {};
    }

    EXPECT_EQ ((*content)[0]["type"], juce::var ("text"));
    EXPECT_TRUE ((*content)[0]["text"].isString());
    EXPECT_TRUE (result["isError"].isBool());
    // isError must match the expectation: true for the offline answer and false for the fake
    // Dorvel's.
    EXPECT_EQ ((bool) result["isError"], expectedError);
    return (*content)[0]["text"].toString();
}

/** Runs the whole handshake and a tool call; gives the tool's text. */
juce::String runSession (const TempHome& home, bool expectedToolError)
{
    ScriptedClient client (home);
    const auto clientInfo = makeObject ({ { "name", "scripted-client" }, { "version", "1.0" } });

    // The client asks for 2025-03-26, the middle entry in clientVersions, and expects to get it
    // back unchanged.
    checkInitializeResult (client.call ("initialize", makeObject ({ { "protocolVersion", "2025-03-26" },
                                                                    { "capabilities", makeObject ({}) },
                                                                    { "clientInfo", clientInfo } })),
                           "2025-03-26");
    client.notify ("notifications/initialized");

    const auto toolName = checkToolsListResult (client.call ("tools/list", makeObject ({})));
    const auto text = toolCallText (client.call ("tools/call", makeObject ({ { "name", toolName },
                                                                           { "arguments", makeObject ({}) } })),
                                    expectedToolError);

    // ping is sent without params; its result must be an empty object.
    const auto pong = client.call ("ping", {});
    EXPECT_TRUE (pong.isObject() && pong.getDynamicObject()->getProperties().isEmpty());

    client.close();
    return text;
}

} // namespace

//==============================================================================
TEST (McpHandshake, CompletesWhileDorvelIsAway)
{
    const TempHome home;
    // With no key file under the fresh home, the tool call must come back as offlineText.
    EXPECT_EQ (runSession (home, true), juce::String (offlineText));
}

TEST (McpHandshake, CompletesThroughDorvel)
{
    const TempHome home;
    // Messages without an id get a bare 202 status, tools/call gets this fake's own text, and
    // handleLocally builds every other answer.
    FakeDorvel dorvel ([] (const juce::var& message) -> FakeDorvel::Reply
    {
        if (! message.hasProperty ("id"))
            return { 202 };

        if (message["method"] == juce::var ("tools/call"))
            return FakeDorvel::json (makeResult (message["id"], textToolResult ("Tempo 120 BPM, 4/4, 3 tracks.", false)));

        return FakeDorvel::json (handleLocally (message));
    });
    // The key is published before runSession starts the process, so the key file exists from the
    // moment the process starts.
    ASSERT_TRUE (dorvel.publishKey (home.keyFile()));

    EXPECT_EQ (runSession (home, false), "Tempo 120 BPM, 4/4, 3 tracks.");

    juce::StringArray methods;

    for (const auto& request : dorvel.requests())
        methods.add (dorvel::parseJson (request.body)["method"].toString());

    // Every message, the notification included, must reach Dorvel exactly once and in the client's
    // order.
    EXPECT_EQ (methods.joinIntoString (" "), "initialize notifications/initialized tools/list tools/call ping");
}
