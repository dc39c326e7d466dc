#include "Peers.h"

#include <support/RefusingPort.h>

#include <gtest/gtest.h>

using namespace dorvel::bridge;
using namespace dorvel::bridge::test;

namespace
{

struct ReadOutcome
{
    bool ok = false;
    HttpMessage message;
    juce::uint32 elapsedMs = 0;
};

/** Reads one message from a peer that behaves as the handler says. */
ReadOutcome readFrom (const LoopbackServer::Handler& peer, bool isRequest, int timeoutMs)
{
    LoopbackServer server (peer);
    juce::StreamingSocket socket;

    if (! socket.connect ("127.0.0.1", server.port(), 5000))
        return {};

    ReadOutcome outcome;
    const auto start = juce::Time::getMillisecondCounter();
    outcome.ok = readHttpMessage (socket, outcome.message, isRequest, timeoutMs);
    outcome.elapsedMs = juce::Time::getMillisecondCounter() - start;
    return outcome;
}

const std::string megabyte (1048576, 'x');

/** A response whose header block, terminator included, is exactly the given size. */
std::string responseWithHeaderBlockOf (size_t size)
{
    const std::string start = "HTTP/1.1 200 OK\r\nX-Pad: ";
    const std::string end = "\r\nContent-Length: 2\r\n\r\n";
    return start + std::string (size - start.size() - end.size(), 'a') + end + "{}";
}

} // namespace

//==============================================================================
TEST (LoopbackHttp, ReadsResponsesWithinItsLimits)
{
    const struct
    {
        const char* what;
        std::vector<std::string> pieces;
        bool expectedOk;
        int expectedStatus;
        std::string expectedBody;
        int holdOpenMs = 0;
    } cases[] = {
        { "ordinary response", { "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}" }, true, 200, "{}" },
        { "no reason phrase", { "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\n{}" }, true, 200, "{}" },
        { "two spaces before the code", { "HTTP/1.1  200 OK\r\nContent-Length: 2\r\n\r\n{}" }, true, 0, "{}" },
        { "no number in the status line", { "HTTP/1.1 OK fine\r\nContent-Length: 0\r\n\r\n" }, true, 0, "" },
        { "length name in capitals, more bytes than declared", { "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 5\r\n\r\n0123456789" }, true, 200, "01234" },
        { "two length lines: the last counts", { "HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-length: 5\r\n\r\n0123456789" }, true, 200, "01234" },
        { "lines without a name are skipped", { "HTTP/1.1 401 No\r\nno colon here\r\n: starts with one\r\nContent-Length: 1\r\n\r\nx" }, true, 401, "x" },
        { "single line feeds inside the header", { "HTTP/1.1 202 Accepted\nX-A: 1\nContent-Length: 1\r\n\r\ny" }, true, 202, "y" },
        { "header and body in several pieces", { "HTTP/1.1 2", "00 OK\r\nContent-Le", "ngth: 4\r\n\r", "\nab", "cd" }, true, 200, "abcd" },
        { "body in UTF-8", { "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n\xc3\xa9" }, true, 200, "\xc3\xa9" },
        { "body with bytes that are not UTF-8", { "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\na\xc0\x80z" }, true, 200, "a\xef\xbf\xbd\xef\xbf\xbdz" },
        { "body at the limit", { "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n", megabyte }, true, 200, megabyte },
        { "no length, peer closes after the body", { "HTTP/1.1 200 OK\r\n\r\nthe rest", " of it" }, true, 200, "the rest of it" },
        { "no length, peer keeps the connection open", { "HTTP/1.1 200 OK\r\n\r\nsome" }, true, 200, "some", 3000 },
        { "chunked coding is not decoded", { "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n" }, true, 200, "2\r\n{}\r\n0\r\n\r\n" },
        { "negative length reads to the end", { "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nall" }, true, 200, "all" },
        { "header block ending just past the limit", { responseWithHeaderBlockOf (16388) }, true, 200, "{}" },
        { "length above the limit", { "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n", megabyte + "x" }, false, 0, "" },
        { "body cut short", { "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort" }, false, 0, "" },
        { "header cut short", { "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n" }, false, 0, "" },
        { "zero byte in the header", { std::string ("HTTP/1.1 200 OK\r\nX: \0\r\n\r\n", 26) }, false, 0, "" },
        { "start line of one piece", { "HTTP/1.1\r\n\r\n" }, false, 0, "" },
        { "blank header block", { " \t \r\n\r\n" }, false, 0, "" },
        { "nothing at all", {}, false, 0, "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto outcome = readFrom (sendBytes (c.pieces, c.holdOpenMs, 20), false, 1000);

        EXPECT_EQ (outcome.ok, c.expectedOk);

        if (outcome.ok)
        {
            EXPECT_EQ (outcome.message.status, c.expectedStatus);
            EXPECT_EQ (outcome.message.body.toStdString(), c.expectedBody);
        }
    }
}

TEST (LoopbackHttp, StopsAtTheHeaderLimitWithoutWaitingForTheDeadline)
{
    const auto header = "HTTP/1.1 200 OK\r\nX-Long: " + std::string (20000, 'a');
    const auto outcome = readFrom (sendBytes ({ header }, 10000), false, 8000);

    EXPECT_FALSE (outcome.ok);
    EXPECT_LT (outcome.elapsedMs, 5000u);
}

TEST (LoopbackHttp, EndsABodyWithoutLengthAtTheDeadline)
{
    const auto outcome = readFrom (sendBytes ({ "HTTP/1.1 200 OK\r\n\r\nslow" }, 10000), false, 500);

    EXPECT_TRUE (outcome.ok);
    EXPECT_EQ (outcome.message.body, "slow");
    EXPECT_GE (outcome.elapsedMs, 400u);
    EXPECT_LT (outcome.elapsedMs, 5000u);
}

TEST (LoopbackHttp, ReadsRequestsWithTheirHeaders)
{
    const auto outcome = readFrom (sendBytes ({ "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:1\r\n"
                                                "Authorization:  Bearer abc  \r\nContent-Length: 4\r\n\r\n[1,2]" }),
                                   true, 5000);

    ASSERT_TRUE (outcome.ok);
    EXPECT_EQ (outcome.message.method, "POST");
    EXPECT_EQ (outcome.message.path, "/mcp");
    EXPECT_EQ (outcome.message.status, 0);
    EXPECT_EQ (outcome.message.headers["authorization"], "Bearer abc");
    EXPECT_EQ (outcome.message.headers["HOST"], "127.0.0.1:1");
    EXPECT_EQ (outcome.message.body, "[1,2");
}

TEST (LoopbackHttp, ReadsARequestWithoutLengthAsEmptyAtOnce)
{
    const auto outcome = readFrom (sendBytes ({ "GET /x HTTP/1.1\r\nHost: a\r\n\r\n" }, 10000), true, 8000);

    ASSERT_TRUE (outcome.ok);
    EXPECT_EQ (outcome.message.method, "GET");
    EXPECT_EQ (outcome.message.body, "");
    EXPECT_LT (outcome.elapsedMs, 2000u);
}

//==============================================================================
TEST (LoopbackHttp, PostsExactlyTheRequestBytes)
{
    const juce::String body = juce::String::fromUTF8 ("{\"method\": \"caf\xc3\xa9\"}");
    const AssistantKey key { 0, "0123456789abcdef0123456789abcdef" };
    std::string received;
    const std::string reply = makeHttpResponse (200, "{\"ok\": true}", "application/json").toStdString();

    LoopbackServer server ([&] (juce::StreamingSocket& connection, const auto&)
    {
        juce::MemoryBlock bytes;
        const auto deadline = juce::Time::getMillisecondCounter() + 5000;

        // Everything up to the end of the declared body; nothing may follow it.
        while (readMore (connection, bytes, deadline))
            if (bytes.getSize() > 0 && static_cast<const char*> (bytes.getData())[bytes.getSize() - 1] == '}')
                break;

        received.assign (static_cast<const char*> (bytes.getData()), bytes.getSize());
        sendAll (connection, reply);
    });

    const AssistantKey serverKey { server.port(), key.token };
    juce::String replyBody;
    EXPECT_EQ (postToDaw (serverKey, body, replyBody, 5000), 200);
    EXPECT_EQ (replyBody, "{\"ok\": true}");

    const auto port = std::to_string (server.port());
    EXPECT_EQ (received, "POST /mcp HTTP/1.1\r\n"
                         "Host: 127.0.0.1:" + port + "\r\n"
                         "Authorization: Bearer 0123456789abcdef0123456789abcdef\r\n"
                         "Content-Type: application/json\r\n"
                         "Accept: application/json, text/event-stream\r\n"
                         "Content-Length: 19\r\n"
                         "Connection: close\r\n"
                         "\r\n"
                         "{\"method\": \"caf\xc3\xa9\"}");
}

TEST (LoopbackHttp, PostGivesNoStatusWithoutACompleteAnswer)
{
    const dorvel::test::RefusingPort refusing;
    const AssistantKey noListener { refusing.getPort(), "0123456789abcdef0123456789abcdef" };
    juce::String replyBody = "untouched";
    EXPECT_EQ (postToDaw (noListener, "{}", replyBody, 5000), 0);

    const struct
    {
        const char* what;
        LoopbackServer::Handler peer;
    } cases[] = {
        { "slower than the time-out", sendBytes ({ "", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}" }, 0, 3000) },
        { "status line read, body cut short", sendBytes ({ "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{}" }) },
        { "closed without an answer", sendBytes ({}) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        LoopbackServer server (c.peer);
        const auto start = juce::Time::getMillisecondCounter();

        EXPECT_EQ (postToDaw ({ server.port(), noListener.token }, "{}", replyBody, 500), 0);
        EXPECT_EQ (replyBody, "untouched");
        EXPECT_LT (juce::Time::getMillisecondCounter() - start, 2500u);
    }
}

TEST (LoopbackHttp, ServesALargeAnswerAfterReadingTheRequest)
{
    // Reading the request leaves the server's socket non-blocking; the whole
    // answer must still go out.
    const auto body = juce::String::repeatedString ("x", 1048576);
    FakeDorvel dorvel ([&body] (const juce::var&) { return FakeDorvel::Reply { 200, body }; });

    juce::String replyBody;
    EXPECT_EQ (postToDaw (dorvel.key(), "{}", replyBody, 10000), 200);
    EXPECT_EQ (replyBody.length(), body.length());
}

TEST (LoopbackHttp, SendAllRefusesAnUnconnectedSocket)
{
    juce::StreamingSocket socket;
    EXPECT_FALSE (sendAll (socket, "x"));
}

//==============================================================================
TEST (LoopbackHttp, BuildsResponses)
{
    const struct
    {
        int status;
        const char* body;
        std::string expected;
    } cases[] = {
        { 200, "{}", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                     "Cache-Control: no-store\r\nConnection: close\r\n\r\n{}" },
        { 202, "", "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" },
        { 418, "\xc3\xa9", "HTTP/1.1 418 Error\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                           "Cache-Control: no-store\r\nConnection: close\r\n\r\n\xc3\xa9" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.status);
        EXPECT_EQ (makeHttpResponse (c.status, juce::String::fromUTF8 (c.body), "application/json").toStdString(), c.expected);
    }

    const std::pair<int, const char*> phrases[] = { { 400, "Bad Request" }, { 401, "Unauthorized" }, { 403, "Forbidden" },
                                                    { 404, "Not Found" }, { 405, "Method Not Allowed" },
                                                    { 413, "Payload Too Large" }, { 500, "Error" } };

    for (const auto& [status, phrase] : phrases)
        EXPECT_TRUE (makeHttpResponse (status, {}, {}).startsWith ("HTTP/1.1 " + juce::String (status) + " " + phrase + "\r\n"));
}

TEST (LoopbackHttp, MatchesTokensOnlyWhenEqualAndNotEmpty)
{
    const juce::String token = "0123456789abcdef0123456789abcdef";

    const struct
    {
        juce::String expected, given;
        bool matches;
    } cases[] = {
        { token, token, true },
        { token, token + "0", false },
        { token, token.dropLastCharacters (1), false },
        { token, "1" + token.substring (1), false },
        { token, token.dropLastCharacters (1) + "g", false },
        { token, "", false },
        { "", "", false },
        { "", "x", false },
        { juce::String::fromUTF8 ("\xc3\xa9"), juce::String::fromUTF8 ("\xc3\xa9"), true },
        { juce::String::fromUTF8 ("\xc3\xa9"), juce::String::fromUTF8 ("\xc3\xa8"), false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.expected + " / " + c.given);
        EXPECT_EQ (tokensMatch (c.expected, c.given), c.matches);
    }
}

TEST (LoopbackHttp, KeepsDeadlinesRightWhenTheCounterWraps)
{
    const struct
    {
        juce::uint32 now, deadline;
        bool reached;
    } cases[] = {
        { 1000, 21000, false },
        { 21000, 21000, true },
        { 21001, 21000, true },
        { 0xffffff00u, 0xffffff00u + 20000u, false },  // the deadline wrapped past zero
        { 100, 0xffffff00u + 20000u, false },           // the counter wrapped too
        { 19800, 0xffffff00u + 20000u, true },          // and passed the deadline
        { 0xffffff00u + 100u, 0xffffff00u + 20000u, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.now) + " " + juce::String (c.deadline));
        EXPECT_EQ (deadlineReached (c.now, c.deadline), c.reached);
    }
}
