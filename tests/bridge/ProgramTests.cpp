#include "BridgeProcess.h"

using namespace dorvel::bridge::test;

namespace
{

struct LinesCase
{
    const char* what;
    std::string input;
    std::string expectedOutput;
};

std::string lines (std::initializer_list<std::string> answers)
{
    std::string text;

    for (const auto& answer : answers)
        text += answer + "\n";

    return text;
}

void expectAnswers (const std::vector<LinesCase>& cases)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const TempHome home;
        const auto result = runBridge (home, c.input);

        EXPECT_EQ (result.exitCode, 0);
        EXPECT_EQ (result.output, c.expectedOutput);
        EXPECT_EQ (result.error, "") << "standard error carries only Dorvel's refusals";
    }
}

} // namespace

//==============================================================================
TEST (DorvelMcpOffline, AnswersTheHandshakeWithTheChosenProtocolVersion)
{
    const auto initialize = [] (const std::string& params)
    {
        return R"({"jsonrpc":"2.0","id":1,"method":"initialize")" + params + "}\n";
    };

    expectAnswers ({
        { "preferred version", initialize (R"(,"params":{"protocolVersion":"2025-06-18"})"), lines ({ initializeAnswer ("1", "2025-06-18") }) },
        { "older version", initialize (R"(,"params":{"protocolVersion":"2025-03-26"})"), lines ({ initializeAnswer ("1", "2025-03-26") }) },
        { "oldest version", initialize (R"(,"params":{"protocolVersion":"2024-11-05"})"), lines ({ initializeAnswer ("1", "2024-11-05") }) },
        { "unsupported version", initialize (R"(,"params":{"protocolVersion":"2024-10-07"})"), lines ({ initializeAnswer ("1", "2025-06-18") }) },
        { "version with a leading blank", initialize (R"(,"params":{"protocolVersion":" 2025-03-26"})"), lines ({ initializeAnswer ("1", "2025-06-18") }) },
        { "version with more after it", initialize (R"(,"params":{"protocolVersion":"2025-03-26T"})"), lines ({ initializeAnswer ("1", "2025-06-18") }) },
        { "numeric version", initialize (R"(,"params":{"protocolVersion":20250326})"), lines ({ initializeAnswer ("1", "2025-06-18") }) },
        { "params not an object", initialize (R"(,"params":["2025-03-26"])"), lines ({ initializeAnswer ("1", "2025-06-18") }) },
        { "no params", initialize (""), lines ({ initializeAnswer ("1", "2025-06-18") }) },
    });
}

TEST (DorvelMcpOffline, AnswersEveryMethodWithoutAHandshake)
{
    expectAnswers ({
        { "ping", "{\"jsonrpc\":\"2.0\",\"id\":\"p\",\"method\":\"ping\"}\n", lines ({ pingAnswer ("\"p\"") }) },
        { "tools/list before initialize", "{\"id\":3,\"method\":\"tools/list\"}\n", lines ({ toolsListAnswer ("3") }) },
        { "tools/call of a listed tool", R"({"id":4,"method":"tools/call","params":{"name":"play","arguments":{"from_bar":2}}})" "\n",
          lines ({ toolsCallAnswer ("4") }) },
        { "tools/call of an unknown tool", R"({"id":5,"method":"tools/call","params":{"name":"no_such_tool"}})" "\n",
          lines ({ toolsCallAnswer ("5") }) },
        { "tools/call without params", R"({"id":6,"method":"tools/call"})" "\n", lines ({ toolsCallAnswer ("6") }) },
        { "method in another case", R"({"id":7,"method":"Ping"})" "\n", lines ({ errorAnswer ("7", -32601, "Method not found: Ping") }) },
        { "no method", R"({"id":8})" "\n", lines ({ errorAnswer ("8", -32601, "Method not found: ") }) },
        { "numeric method", R"({"id":8,"method":12})" "\n", lines ({ errorAnswer ("8", -32601, "Method not found: 12") }) },
        { "notification method with an id", R"({"id":9,"method":"notifications/initialized"})" "\n",
          lines ({ errorAnswer ("9", -32601, "Method not found: notifications/initialized") }) },
        { "another JSON-RPC version", R"({"jsonrpc":"1.0","id":10,"method":"ping"})" "\n", lines ({ pingAnswer ("10") }) },
        { "repeated requests get the same answers",
          R"({"id":11,"method":"tools/list"})" "\n" R"({"id":11,"method":"tools/list"})" "\n"
          R"({"id":12,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})" "\n"
          R"({"id":12,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})" "\n",
          lines ({ toolsListAnswer ("11"), toolsListAnswer ("11"), initializeAnswer ("12", "2024-11-05"), initializeAnswer ("12", "2024-11-05") }) },
        { "notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n", "" },
    });
}

TEST (DorvelMcpOffline, CarriesTheIdUnchangedWhateverItsType)
{
    const auto ping = [] (const std::string& id) { return R"({"id":)" + id + R"(,"method":"ping"})" "\n"; };

    expectAnswers ({
        { "null", ping ("null"), lines ({ pingAnswer ("null") }) },
        { "text", ping ("\"abc\""), lines ({ pingAnswer ("\"abc\"") }) },
        { "text outside ASCII", ping ("\"\\u00fcber \xe2\x82\xac\""), lines ({ pingAnswer ("\"\xc3\xbc" "ber \xe2\x82\xac\"") }) },
        { "integer", ping ("7"), lines ({ pingAnswer ("7") }) },
        { "negative integer", ping ("-2"), lines ({ pingAnswer ("-2") }) },
        { "64-bit integer", ping ("12345678901234"), lines ({ pingAnswer ("12345678901234") }) },
        { "fraction", ping ("1.5"), lines ({ pingAnswer ("1.5") }) },
        { "boolean", ping ("true"), lines ({ pingAnswer ("true") }) },
        { "array", ping ("[1, \"a\"]"), lines ({ pingAnswer ("[1, \"a\"]") }) },
        { "object", ping ("{\"b\":2,\"a\":1}"), lines ({ pingAnswer ("{\"b\": 2, \"a\": 1}") }) },
    });
}

TEST (DorvelMcpOffline, AnswersBatchesInOrderAndSkipsNotifications)
{
    expectAnswers ({
        { "two requests and a notification",
          R"([{"id":1,"method":"ping"},{"method":"notifications/initialized"},{"id":2,"method":"tools/call"}])" "\n",
          lines ({ "[" + pingAnswer ("1") + ", " + toolsCallAnswer ("2") + "]" }) },
        { "elements that are not objects", R"([1, "x", null, {"id":3,"method":"ping"}])" "\n",
          lines ({ "[" + pingAnswer ("3") + "]" }) },
        { "notifications only", R"([{"method":"a"},{"method":"b"}])" "\n", "" },
        { "empty batch", "[]\n", "" },
    });
}

TEST (DorvelMcpOffline, FramesMessagesByLines)
{
    const auto ping = std::string (R"({"id":1,"method":"ping"})");

    expectAnswers ({
        { "blank lines and lines of spaces and tabs", "\n   \n\t \t\n\n", "" },
        { "not an object or array", "42\nnull\n\"text\"\ntrue\n",
          lines ({ parseErrorAnswer, parseErrorAnswer, parseErrorAnswer, parseErrorAnswer }) },
        { "not JSON", "{\"id\":1,\n", lines ({ parseErrorAnswer }) },
        { "pretty-printed over several lines", "{\n  \"id\": 1,\n\n  \"method\": \"ping\"\n}\n",
          lines ({ parseErrorAnswer, parseErrorAnswer, parseErrorAnswer, parseErrorAnswer }) },
        { "last line without a line feed", ping + "\n" + ping, lines ({ pingAnswer ("1"), pingAnswer ("1") }) },
        { "CR LF line ends and surrounding blanks", "  " + ping + " \r\n", lines ({ pingAnswer ("1") }) },
        { "text after the message", ping + " and more", lines ({ pingAnswer ("1") }) },
        { "answers keep the order of the lines", "42\n" + ping + "\n[]\n" + R"({"id":2,"method":"x"})" "\n",
          lines ({ parseErrorAnswer, pingAnswer ("1"), errorAnswer ("2", -32601, "Method not found: x") }) },
    });
}

TEST (DorvelMcpOffline, WritesTextOutsideAsciiAsUtf8AndControlCharactersEscaped)
{
    // é, a bell, the euro sign, an emoji escaped as a surrogate pair (upper case too), and DEL, which is no control character.
    const std::string input = R"({"id":"\u00e9","method":"caf\u00e9 \u0007 \u20ac \ud83d\ude00 \uD83D\uDE00 \" \\ \n \u001f \u007f"})" "\n";
    const std::string method = "caf\xc3\xa9 \\u0007 \xe2\x82\xac \xf0\x9f\x98\x80 \xf0\x9f\x98\x80 \\\" \\\\ \\n \\u001f \x7f";

    expectAnswers ({ { "escapes", input, lines ({ errorAnswer ("\"\xc3\xa9\"", -32601, "Method not found: " + method) }) } });
}

TEST (DorvelMcpOffline, TakesAnEscapedHalfOfASurrogatePairAsAParseError)
{
    const auto call = [] (const std::string& method) { return R"({"id":1,"method":")" + method + "\"}\n"; };

    expectAnswers ({
        { "low half alone", call (R"(\udc00)"), lines ({ parseErrorAnswer }) },
        { "high half at the end", call (R"(x\ud800)"), lines ({ parseErrorAnswer }) },
        { "high half before a letter", call (R"(\ud800x)"), lines ({ parseErrorAnswer }) },
        { "high half before another escape", call (R"(\ud800\u0041)"), lines ({ parseErrorAnswer }) },
        { "two high halves", call (R"(\udbff\udbff\udc00)"), lines ({ parseErrorAnswer }) },
        { "halves the wrong way round", call (R"(\udc00\ud800)"), lines ({ parseErrorAnswer }) },
        { "in a member name", R"({"\ud800":1,"id":1,"method":"ping"})" "\n", lines ({ parseErrorAnswer }) },
        { "in a batch", R"([{"id":1,"method":"ping"},{"id":2,"method":"\udfff"}])" "\n", lines ({ parseErrorAnswer }) },
        { "a whole pair", call (R"(\udbff\udfff)"), lines ({ errorAnswer ("1", -32601, "Method not found: \xf4\x8f\xbf\xbf") }) },
        { "the loop goes on", call (R"(\ud800)") + call ("ping"), lines ({ parseErrorAnswer, pingAnswer ("1") }) },
    });
}

TEST (DorvelMcpOffline, ReplacesBytesThatAreNotUtf8)
{
    const auto call = [] (const std::string& method) { return R"({"id":1,"method":")" + method + "\"}\n"; };
    const auto notFound = [] (const std::string& method) { return errorAnswer ("1", -32601, "Method not found: " + method); };
    const std::string replaced = "\xef\xbf\xbd";

    std::string overlongZeros, replacedZeros;

    for (int i = 0; i < 1000; ++i)
    {
        overlongZeros += "\xc0\x80";
        replacedZeros += replaced + replaced;
    }

    expectAnswers ({
        { "well-formed", call ("\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"), lines ({ notFound ("\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80") }) },
        { "stray continuation byte", call ("a\x80z"), lines ({ notFound ("a" + replaced + "z") }) },
        { "sequence cut short", call ("a\xe2\x82"), lines ({ notFound ("a" + replaced + replaced) }) },
        { "lead byte at the end of the line", "{\"id\":1}\xf0", lines ({ notFound ("") }) },
        { "overlong forms", call (overlongZeros) + "{\"id\":2,\"method\":\"ping\"}\n", lines ({ notFound (replacedZeros), pingAnswer ("2") }) },
        { "encoded surrogate", call ("\xed\xa0\x80"), lines ({ notFound (replaced + replaced + replaced) }) },
        { "beyond the last character", call ("\xf4\x90\x80\x80"), lines ({ notFound (replaced + replaced + replaced + replaced) }) },
        { "bytes that never occur", call ("\xfe\xff"), lines ({ notFound (replaced + replaced) }) },
        { "outside a string", "{\"id\":1,\xff\"method\":\"ping\"}\n", lines ({ parseErrorAnswer }) },
    });
}

TEST (DorvelMcpOffline, SurvivesNestingTooDeepForTheParser)
{
    const auto deep = std::string (200000, '[') + std::string (200000, ']');
    const auto deepObject = std::string ("{\"id\":1,\"method\":\"ping\",\"params\":") + std::string (100000, '[');

    expectAnswers ({
        { "deep array", deep + "\n" + R"({"id":1,"method":"ping"})" "\n", lines ({ parseErrorAnswer, pingAnswer ("1") }) },
        { "deep parameters", deepObject + "\n" + R"({"id":2,"method":"ping"})" "\n", lines ({ parseErrorAnswer, pingAnswer ("2") }) },
    });
}

//==============================================================================
TEST (DorvelMcpCommandLine, PrintsVersionOrHelpWithoutReadingInput)
{
    const TempHome home;
    const auto help = "DorvelMCP: lets an AI app (an MCP client) see and control Dorvel.\n"
                      "Add it to the app as a local (stdio) MCP server, then turn the connection on in\n"
                      "Dorvel: Options > AI Assistant. It reads "
                    + home.keyFile().getFullPathName().toStdString() + "\n";
    const std::string version = "DorvelMCP 0.8.0\n";
    const std::string ping = R"({"id":1,"method":"ping"})" "\n";

    const struct
    {
        std::vector<std::string> arguments;
        std::string expectedOutput;
    } cases[] = {
        { { "--version" }, version },
        { { "--help" }, help },
        { { "-h" }, help },
        { { "other", "-h", "--version" }, help },
        { { "--version", "--help" }, version },
        { { "--help", "--version" }, help },
        { { "--VERSION" }, lines ({ pingAnswer ("1") }) },
        { { "-H", "version" }, lines ({ pingAnswer ("1") }) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (::testing::PrintToString (c.arguments));
        const auto result = runBridge (home, ping, c.arguments);

        EXPECT_EQ (result.exitCode, 0);
        EXPECT_EQ (result.output, c.expectedOutput);
        EXPECT_EQ (result.error, "");
    }
}
