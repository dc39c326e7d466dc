/*
 * Tests a bridge that reads newline-separated JSON-RPC messages on its input and relays each one
 * over HTTP to a FakeDorvel, using the port and bearer token from the key file in a TempHome. Each
 * test builds a home, starts a fake with a callback that chooses its reply, publishes the fake's
 * key, runs the bridge over some input, and then checks the exit code, output, error text and the
 * requests the fake recorded. The tests cover how messages and numbers are re-serialised, which
 * HTTP statuses produce output, and what happens when the key is refused or changes. They also
 * cover the fallback to the bridge's own answers (pingAnswer and similar) when Dorvel can't be
 * reached or hangs up.
 */
#include "BridgeProcess.h"

#include <GuardedJson.h>
#include <support/RefusingPort.h>

using namespace dorvel::bridge;
using namespace dorvel::bridge::test;

namespace
{

// One request with id 1, ending in the newline that closes each input message.
const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";

/** Dorvel answering every request with a result naming itself, and taking notifications silently. */
FakeDorvel::Answer answerAs (const juce::String& name)
{
    // The name is captured by value, so the callback stays valid after answerAs returns.
    return [name] (const juce::var& message) -> FakeDorvel::Reply
    {
        // A message without an "id" is a notification, and the test for the 202 status shows that
        // the relay writes no output line for it.
        if (! message.hasProperty ("id"))
            return { 202 };

        return FakeDorvel::json (makeResult (message["id"], name));
    };
}

// Builds the single-line form the relay writes, with a space after each colon and comma;
// resultLine ("1", "dorvel") gives {"jsonrpc": "2.0", "id": 1, "result": "dorvel"}.
std::string resultLine (const std::string& id, const std::string& name)
{
    return R"({"jsonrpc": "2.0", "id": )" + id + R"(, "result": ")" + name + "\"}";
}

} // namespace

//==============================================================================
TEST (DorvelMcpRelay, SendsEachMessageReSerialisedWithTheBearerToken)
{
    const TempHome home;
    FakeDorvel dorvel (answerAs ("dorvel"));
    // The bridge looks for the fake's port and token in this key file, so the test stops here if
    // publishing fails.
    ASSERT_TRUE (dorvel.publishKey (home.keyFile()));

    // Four lines are sent: a spaced-out request holding 2.50, an escaped é and an escaped control
    // character; the bare number 42; a notification; and a batch array.
    const auto input = std::string (R"({ "jsonrpc" : "2.0", "id" : 1, "method" : "tools/call",)")
                     + R"( "params" : { "name" : "play", "arguments" : { "from_bar" : 2.50, "x" : "\u00e9\u0007" } } })" "\n"
                     + "42\n"
                     + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
                     + R"([{"id":"a","method":"ping"},{"method":"n"}])" "\n";
    const auto result = runBridge (home, input);

    EXPECT_EQ (result.exitCode, 0);
    EXPECT_EQ (result.error, "");
    // Only the first line gets a relayed answer, and "42" gets the parse-error answer. The batch
    // reaches answerAs as an array with no "id" property, so like the notification it gets 202 and
    // no output line.
    EXPECT_EQ (result.output, resultLine ("1", "dorvel") + "\n" + parseErrorAnswer + "\n");

    const auto requests = dorvel.requests();
    ASSERT_EQ (requests.size(), 3u) << "a line that isn't JSON never reaches Dorvel";

    const juce::String expectedBodies[] = {
        juce::String::fromUTF8 (R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", )"
                                R"("params": {"name": "play", "arguments": {"from_bar": 2.5, "x": "é\u0007"}}})"),
        R"({"jsonrpc": "2.0", "method": "notifications/initialized"})",
        R"([{"id": "a", "method": "ping"}, {"method": "n"}])",
    };

    for (size_t i = 0; i < requests.size(); ++i)
    {
        SCOPED_TRACE (i);
        const auto& request = requests[i];
        EXPECT_EQ (request.method, "POST");
        EXPECT_EQ (request.path, "/mcp");
        EXPECT_EQ (request.headers["host"], "127.0.0.1:" + juce::String (dorvel.key().port));
        EXPECT_EQ (request.headers["authorization"], "Bearer " + dorvel.key().token);
        EXPECT_EQ (request.headers["content-type"], "application/json");
        EXPECT_EQ (request.headers["accept"], "application/json, text/event-stream");
        // The length is counted in UTF-8 bytes, so é counts as two bytes.
        EXPECT_EQ (request.headers["content-length"], juce::String ((int) expectedBodies[i].getNumBytesAsUTF8()));
        EXPECT_EQ (request.headers["connection"], "close");
        EXPECT_EQ (request.body, expectedBodies[i]);
    }
}

TEST (DorvelMcpRelay, CarriesNumbersInDorvelsFormBothWays)
{
    // Each pair gives the text of a number sent in and the form the relay writes for it in both
    // directions. For example, 12.3 becomes 12.300000000000001, whole numbers such as 2147483648
    // stay whole, and 1e400 overflows a double and becomes null.
    const struct
    {
        const char* sent;
        const char* expected;
    } numbers[] = {
        { "12.3", "12.300000000000001" },
        { "65.97173", "65.971729999999994" },
        { "1234.5678901234567", "1234.567890123456664" },
        { "123456.789", "123456.789000000004307" },
        { "0.1", "0.1" },
        { "3.3333333333333335", "3.333333333333333" },
        { "999999.5", "999999.5" },
        { "0.00001234", "0.00001234" },
        { "1e-5", "1.0e-5" },
        { "1.5e-7", "1.5e-7" },
        { "1e6", "1.0e6" },
        { "2147483648.0", "2.147483648e9" },
        { "1e21", "1.0e21" },
        { "-0.0", "-0.0" },
        { "0.0", "0.0" },
        { "364.0", "364.0" },
        { "-12.5", "-12.5" },
        { "1e400", "null" },
        { "2147483648", "2147483648" },
        { "-7", "-7" },
    };

    // Dorvel answers each message with the number of the same line as its own
    // text, so the answer shows how the number comes back from Dorvel.
    const TempHome home;
    // The fake uses the message id as an index into numbers and echoes that row's sent text
    // unchanged, so each answer shows how the relay rewrites a number coming back from Dorvel.
    FakeDorvel dorvel ([&numbers] (const juce::var& message) -> FakeDorvel::Reply
    {
        const auto line = static_cast<int> (message["id"]);
        return { 200, R"({"jsonrpc":"2.0","id":)" + juce::String (line) + R"(,"result":[)" + numbers[line].sent + "]}" };
    });
    ASSERT_TRUE (dorvel.publishKey (home.keyFile()));

    std::string input, expectedOutput;

    // The id of each line is its index, which is how the fake finds the row to echo.
    for (size_t i = 0; i < std::size (numbers); ++i)
    {
        const auto id = std::to_string (i);
        input += R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"x","params":[)" + numbers[i].sent + "]}\n";
        expectedOutput += R"({"jsonrpc": "2.0", "id": )" + id + R"(, "result": [)" + numbers[i].expected + "]}\n";
    }

    const auto result = runBridge (home, input);

    EXPECT_EQ (result.exitCode, 0);
    EXPECT_EQ (result.error, "");
    EXPECT_EQ (result.output, expectedOutput) << "as written from Dorvel's answers";

    const auto requests = dorvel.requests();
    ASSERT_EQ (requests.size(), std::size (numbers));

    for (size_t i = 0; i < requests.size(); ++i)
    {
        SCOPED_TRACE (numbers[i].sent);
        // Requests to Dorvel use the same number forms as the answers written back.
        EXPECT_EQ (requests[i].body, R"({"jsonrpc": "2.0", "id": )" + juce::String ((int) i)
                                     + R"(, "method": "x", "params": [)" + numbers[i].expected + "]}")
            << "as sent to Dorvel";
    }
}

TEST (DorvelMcpRelay, SendsNothingForAnEscapedHalfOfASurrogatePair)
{
    const TempHome home;
    FakeDorvel dorvel (answerAs ("dorvel"));
    ASSERT_TRUE (dorvel.publishKey (home.keyFile()));

    const auto input = std::string (R"({"jsonrpc":"2.0","id":1,"method":"x","params":{"s":"\ud800"}})" "\n")
                     + R"({"jsonrpc":"2.0","id":2,"method":"x","params":{"s":"\ud83d\ude00\u007f"}})" "\n";
    const auto result = runBridge (home, input);

    EXPECT_EQ (result.exitCode, 0);
    // The broken line gets the parse-error answer and nothing is sent for it, so Dorvel sees only
    // the second line.
    EXPECT_EQ (result.output, parseErrorAnswer + "\n" + resultLine ("2", "dorvel") + "\n");

    const auto requests = dorvel.requests();
    ASSERT_EQ (requests.size(), 1u);
    EXPECT_EQ (requests[0].body, juce::String::fromUTF8 (R"({"jsonrpc": "2.0", "id": 2, "method": "x", "params": {"s": ")"
                                                         "\xf0\x9f\x98\x80\x7f\"}}"));
}

TEST (DorvelMcpRelay, DecidesByDorvelsStatus)
{
    // A result holding non-ASCII text and a mixed list, used to check that the relay writes
    // Dorvel's reply back on one line in its own spacing.
    const auto pretty = toJsonText (makeResult (1, makeObject ({ { "text", juce::String::fromUTF8 ("caf\xc3\xa9") },
                                                                 { "list", juce::Array<juce::var> { 1, 2.5 } } })),
                                    false);
    // Nesting 100000 levels deep, which the relay writes nothing for.
    const auto deep = juce::String::repeatedString ("[", 100000) + juce::String::repeatedString ("]", 100000);

    // Only a 200 reply whose body is a JSON object or array is written back. A 202, an empty or
    // blank body, an event stream, a scalar or over-deep nesting gives no output. Any other status
    // writes "Dorvel answered HTTP <status>: <body>" to the error text and answers the ping
    // locally.
    const struct
    {
        const char* what;
        FakeDorvel::Reply reply;
        std::string expectedOutput;
        std::string expectedError;
    } cases[] = {
        { "200 pretty-printed", { 200, pretty }, "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {\"text\": \"caf\xc3\xa9\", \"list\": [1, 2.5]}}\n", "" },
        { "200 batch", { 200, R"([{"id":1},{"id":2}])" }, "[{\"id\": 1}, {\"id\": 2}]\n", "" },
        { "202", { 202 }, "", "" },
        { "200 empty", { 200 }, "", "" },
        { "200 blank", { 200, " \r\n " }, "", "" },
        { "200 event stream", { 200, "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n", "text/event-stream" }, "", "" },
        { "200 not an object or array", { 200, "42" }, "", "" },
        { "200 nested too deeply", { 200, deep }, "", "" },
        { "500", { 500, "Internal trouble" }, pingAnswer ("1") + "\n", "DorvelMCP: Dorvel answered HTTP 500: Internal trouble\n" },
        { "404 without a body", { 404 }, pingAnswer ("1") + "\n", "DorvelMCP: Dorvel answered HTTP 404: \n" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Each case gets its own home and fake, so no key file or recorded request carries over
        // between cases.
        const TempHome home;
        FakeDorvel dorvel ([&c] (const juce::var&) { return c.reply; });
        ASSERT_TRUE (dorvel.publishKey (home.keyFile()));

        const auto result = runBridge (home, ping);

        EXPECT_EQ (result.exitCode, 0);
        EXPECT_EQ (result.output, c.expectedOutput);
        EXPECT_EQ (result.error, c.expectedError);
        // Exactly one request per case, so an error status is never retried.
        EXPECT_EQ (dorvel.requests().size(), 1u);
    }
}

TEST (DorvelMcpRelay, AnswersLocallyAfterARefusedToken)
{
    const TempHome home;
    FakeDorvel dorvel (answerAs ("dorvel"));
    // The key file has the fake's port but a fresh token, so the fake refuses each request with
    // 401.
    ASSERT_TRUE (writeKey ({ dorvel.key().port, makeToken() }, home.keyFile()));

    const auto input = ping + R"([{"id":2,"method":"tools/list"},{"method":"n"},{"id":3,"method":"tools/call"}])" "\n";
    const auto result = runBridge (home, input);
    const std::string refusal = "DorvelMCP: Dorvel answered HTTP 401: {\"error\":\"The token doesn't match.\"}\n";

    EXPECT_EQ (result.exitCode, 0);
    // The batch is answered locally as one array holding an answer for each request with an id;
    // the notification inside the batch gets none.
    EXPECT_EQ (result.output, pingAnswer ("1") + "\n[" + toolsListAnswer ("2") + ", " + toolsCallAnswer ("3") + "]\n");
    // One refusal line per input line, because each line is sent to Dorvel before it is answered
    // locally.
    EXPECT_EQ (result.error, refusal + refusal);
}

// One bridge process stays running while the key file is published, replaced, pointed at a
// refusing port and deleted between pings.
TEST (DorvelMcpRelay, ReadsTheKeyFileAgainForEveryLine)
{
    const TempHome home;
    FakeDorvel first (answerAs ("first"));
    FakeDorvel second (answerAs ("second"));
    Process bridge (bridgeCommand(), home.environment());
    ASSERT_TRUE (bridge.started());

    // Distinct placeholders make a failed write or a missing answer show up in the comparison
    // instead of passing unnoticed.
    const auto answerTo = [&bridge] { return bridge.write (ping) ? bridge.readLine().value_or ("(no answer)") : "(not sent)"; };

    EXPECT_EQ (answerTo(), pingAnswer ("1")) << "no key file yet";

    ASSERT_TRUE (first.publishKey (home.keyFile()));
    EXPECT_EQ (answerTo(), resultLine ("1", "first"));

    ASSERT_TRUE (second.publishKey (home.keyFile()));
    // The second fake's key replaced the first one's, so the same running bridge now reaches the
    // second fake.
    EXPECT_EQ (answerTo(), resultLine ("1", "second")) << "the port changed";

    const dorvel::test::RefusingPort refusing;
    ASSERT_TRUE (writeKey ({ refusing.getPort(), makeToken() }, home.keyFile()));
    EXPECT_EQ (answerTo(), pingAnswer ("1")) << "nobody listens on the port";

    ASSERT_TRUE (home.keyFile().deleteFile());
    EXPECT_EQ (answerTo(), pingAnswer ("1")) << "the key file went away";

    EXPECT_EQ (bridge.finish(), 0);
    EXPECT_EQ (bridge.error(), "");
    // Each fake saw exactly one ping, so after each key change the bridge used only the key file's
    // current contents.
    EXPECT_EQ (first.requests().size(), 1u);
    EXPECT_EQ (second.requests().size(), 1u);
}

//==============================================================================
TEST (DorvelMcpRelay, SurvivesDorvelHangingUpInTheMiddleOfARequest)
{
    // Dorvel refuses a body above its limit by closing the connection while
    // the request is still being written.
    const TempHome home;
    FakeDorvel dorvel (answerAs ("dorvel"));
    ASSERT_TRUE (dorvel.publishKey (home.keyFile()));

    // A single line padded by 32 MiB of 'x' with id 1, followed by an ordinary ping.
    const auto large = R"({"id":1,"method":"ping","params":{"pad":")" + std::string (32 * 1024 * 1024, 'x') + "\"}}\n";
    const auto result = runBridge (home, large + ping);

    EXPECT_EQ (result.exitCode, 0);
    // The large line gets the local ping answer and no error text, and the next line is still
    // relayed to the fake.
    EXPECT_EQ (result.output, pingAnswer ("1") + "\n" + resultLine ("1", "dorvel") + "\n");
    EXPECT_EQ (result.error, "");
}

// No key file is published, so every ping is answered by the bridge itself into an output pipe
// nobody reads.
TEST (DorvelMcpRelay, GoesOnWhenTheClientStopsReading)
{
    const TempHome home;
    Process bridge (bridgeCommand(), home.environment());
    ASSERT_TRUE (bridge.started());

    // Closes the pipe the test reads the bridge's answers from, before any input is sent.
    bridge.closeOutput();

    for (int i = 0; i < 100; ++i)
        bridge.write (ping);

    // The bridge must still exit with 0 after 100 answers it couldn't deliver.
    EXPECT_EQ (bridge.finish(), 0);
}
