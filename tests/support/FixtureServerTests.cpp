/*
 * Checks the test HTTP server from the outside, using plain sockets and JUCE's own URL client. It
 * covers each body mode's status line, headers and bytes, file serving, exact-path routing with a
 * default route, recording of requests as sent, a large POST, concurrent connections and prompt
 * stopping in the destructor. The helpers send one raw request, read until the server closes the
 * connection, and split the reply at the first blank line into head and body. Every response
 * closes its connection, so reading to the end yields exactly one response.
 */
#include "FixtureServer.h"

#include <gtest/gtest.h>

#include <future>

namespace
{

using dorvel::test::FixtureServer;
using Route = FixtureServer::Route;

//==============================================================================
/** Sends one request over a plain socket and returns every byte that came back
    until the server closed the connection.
*/
std::string sendRequest (const FixtureServer& server, const std::string& request)
{
    juce::StreamingSocket socket;

    // A failed connect returns a marker string instead of failing here, so it shows up as a
    // mismatched body in the calling test.
    if (! socket.connect ("127.0.0.1", server.getPort(), 5000))
        return "(no connection)";

    socket.write (request.data(), (int) request.size());

    std::string received;
    char buffer[4096];

    // Stops when the server closes the connection (read gives 0) or when nothing arrives for 10
    // seconds; waitUntilReady gives 1 only when there is something to read.
    while (socket.waitUntilReady (true, 10000) == 1)
    {
        const auto got = socket.read (buffer, sizeof (buffer), false);

        if (got <= 0)
            break;

        received.append (buffer, (size_t) got);
    }

    return received;
}

std::string get (const FixtureServer& server, const std::string& path)
{
    return sendRequest (server, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

std::string bodyOf (const std::string& response)
{
    // A reply without a blank line has no body here; for "HTTP/1.1 200 OK\r\n...\r\n\r\nhello" the
    // result is "hello".
    const auto end = response.find ("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr (end + 4);
}

std::string headOf (const std::string& response)
{
    // Keeps the "\r\n" that ends the last header line, so every header, the last included, can be
    // searched for as "Name: value\r\n".
    return response.substr (0, response.find ("\r\n\r\n") + 2);
}

std::string pattern (juce::int64 length)
{
    const auto block = FixtureServer::patternBytes (length);
    return std::string (static_cast<const char*> (block.getData()), block.getSize());
}

//==============================================================================
TEST (FixtureServer, SendsEveryBodyModeAsAnnounced)
{
    // 3000 bytes go out in three writes of 1000, with 50 ms before the second and third, about 100
    // ms of pauses in all.
    auto slow = Route::generated (3000);
    slow.chunkSize = 1000;
    slow.pauseMs = 50;

    auto cutOff = Route::text (200, "only this");
    // Announces 100 bytes but sends only the 9 of "only this" before closing, so the reader gets
    // just those 9.
    cutOff.announcedLength = 100;

    auto overlong = Route::text (200, "0123456789");
    // Ten bytes go out under a Content-Length of 4; sendRequest reads to the close and so gets all
    // ten.
    overlong.announcedLength = 4;

    auto noLength = Route::text (200, "until close");
    noLength.sendContentLength = false;

    struct Case
    {
        const char* name;
        Route route;
        std::string statusLine;      // empty: no head at all
        std::string lengthHeader;    // empty: no Content-Length
        std::string body;
    };

    // 70000 is above the default chunk size of 65536, so the generated cases take two writes each.
    const Case cases[] = {
        { "text",            Route::text (200, "hello", { "X-One: 1" }), "HTTP/1.1 200 OK", "Content-Length: 5", "hello" },
        { "error status",    Route::text (500, "broken"),              "HTTP/1.1 500 Internal Server Error", "Content-Length: 6", "broken" },
        { "generated",       Route::generated (70000),                 "HTTP/1.1 200 OK", "Content-Length: 70000", pattern (70000) },
        { "generated, open", Route::generated (70000, false),          "HTTP/1.1 200 OK", "", pattern (70000) },
        { "slow",            slow,                                     "HTTP/1.1 200 OK", "Content-Length: 3000", pattern (3000) },
        { "cut off",         cutOff,                                   "HTTP/1.1 200 OK", "Content-Length: 100", "only this" },
        { "overlong",        overlong,                                 "HTTP/1.1 200 OK", "Content-Length: 4", "0123456789" },
        { "no length",       noLength,                                 "HTTP/1.1 200 OK", "", "until close" },
        { "redirect",        Route::redirect (302, "/there"),          "HTTP/1.1 302 Found", "Content-Length: 0", "" },
        { "raw",             Route::rawBytes ("just bytes\r\n"),       "", "", "just bytes\r\n" },
    };

    FixtureServer server;

    // One server and path serve every case: setRoute replaces the route, and each get opens a new
    // connection.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        server.setRoute ("/case", c.route);
        const auto response = get (server, "/case");

        if (c.statusLine.empty())
        {
            EXPECT_EQ (response, c.body) << "raw bytes go out exactly as given";
            continue;
        }

        const auto head = headOf (response);
        EXPECT_EQ (head.substr (0, c.statusLine.size()), c.statusLine);
        EXPECT_NE (head.find ("Connection: close\r\n"), std::string::npos);

        // Each expected header is searched with its "\r\n" appended, so "Content-Length: 5" can't
        // match a "Content-Length: 50".
        if (c.lengthHeader.empty())
            EXPECT_EQ (head.find ("Content-Length"), std::string::npos) << head;
        else
            EXPECT_NE (head.find (c.lengthHeader + "\r\n"), std::string::npos) << head;

        for (const auto& line : c.route.headers)
            EXPECT_NE (head.find (line.toStdString() + "\r\n"), std::string::npos) << line;

        // Compared with == rather than EXPECT_EQ, so a mismatch prints only the two sizes and not
        // 70000 bytes of pattern.
        EXPECT_TRUE (bodyOf (response) == c.body) << "body of " << bodyOf (response).size() << " bytes, expected " << c.body.size();
    }
}

TEST (FixtureServer, ServesFilesAndRoutesByExactPath)
{
    const auto file = juce::File::createTempFile (".bin");
    // Deletes the temporary file when the test leaves, including after a failed assertion.
    const juce::ScopeGuard removeFile { [&] { file.deleteFile(); } };
    const auto content = pattern (200000);
    file.replaceWithData (content.data(), content.size());

    FixtureServer server;
    server.setRoute ("/file", Route::fromFile (file));
    server.setRoute ("/a?b=c", Route::text (200, "with query"));
    server.setDefaultRoute (Route::text (410, "default"));

    EXPECT_TRUE (bodyOf (get (server, "/file")) == content);
    EXPECT_EQ (bodyOf (get (server, "/a?b=c")), "with query");
    // "/a" lacks the query and "/file/" has an extra slash; neither matches a route exactly, so
    // both get the 410 default.
    EXPECT_EQ (headOf (get (server, "/a")).substr (0, 12), "HTTP/1.1 410");
    EXPECT_EQ (headOf (get (server, "/file/")).substr (0, 12), "HTTP/1.1 410");
}

TEST (FixtureServer, RecordsRequestsAsSent)
{
    FixtureServer server;
    // The padded value "  two ", the lower-case "x-a" and Content-Length 4 test trimming, names
    // kept as sent, and reading exactly the four body bytes.
    sendRequest (server, "POST /p?x=1%20 HTTP/1.1\r\nHost: h\r\nX-B:  two \r\nx-a: one\r\nContent-Length: 4\r\n\r\nbody");

    ASSERT_TRUE (server.waitForRequests (1));
    const auto request = server.getRequests().at (0);

    EXPECT_EQ (request.method, "POST");
    EXPECT_EQ (request.path, "/p?x=1%20");
    EXPECT_EQ (request.headerNames(), juce::StringArray ({ "Host", "X-B", "x-a", "Content-Length" }));
    EXPECT_EQ (request.header ("x-b"), "two");
    EXPECT_EQ (request.countHeaders ("X-A"), 1);
    EXPECT_EQ (request.body.toString(), "body");
}

TEST (FixtureServer, RecordsTheWholeBodyOfALargePostFromJuce)
{
    FixtureServer server;
    const auto content = pattern (300000);

    // JUCE's own client sends a 300000-byte POST body, which is checked byte for byte against the
    // pattern.
    const auto stream = juce::URL (server.urlFor ("/upload"))
                            .withPOSTData (juce::MemoryBlock (content.data(), content.size()))
                            .createInputStream (juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inPostData));
    ASSERT_NE (stream, nullptr);
    // Reads the response to its end, so the exchange is complete before the recorded request is
    // examined.
    stream->readEntireStreamAsString();

    ASSERT_TRUE (server.waitForRequests (1));
    const auto request = server.getRequests()[0];
    EXPECT_EQ (request.method, "POST");
    EXPECT_TRUE (std::string (static_cast<const char*> (request.body.getData()), request.body.getSize()) == content);
}

TEST (FixtureServer, SlowBodyDoesNotHoldUpOtherConnections)
{
    auto slow = Route::generated (100);
    slow.chunkSize = 10;
    slow.pauseMs = 100;

    FixtureServer server;
    server.setRoute ("/slow", slow);
    server.setRoute ("/quick", Route::text (200, "quick"));

    auto slowResponse = std::async (std::launch::async, [&] { return get (server, "/slow"); });
    // The slow request is recorded before its body starts, so the quick request arrives while the
    // slow body (ten writes with 100 ms pauses) is still going.
    ASSERT_TRUE (server.waitForRequests (1));

    const auto started = juce::Time::getMillisecondCounter();
    EXPECT_EQ (bodyOf (get (server, "/quick")), "quick");
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 2000u);

    EXPECT_TRUE (bodyOf (slowResponse.get()) == pattern (100));
}

TEST (FixtureServer, StopsPromptlyWhileAClientIsMidTransfer)
{
    // The client sockets are declared outside the server's block, so both are still connected when
    // the server's destructor runs.
    juce::StreamingSocket stalledClient;
    juce::StreamingSocket slowClient;
    juce::uint32 started = 0;

    {
        // 1000 one-byte writes with one second before each but the first: about 999 s if left to
        // run.
        auto slow = Route::generated (1000);
        slow.chunkSize = 1;
        slow.pauseMs = 1000;

        FixtureServer server;
        server.setRoute ("/slow", slow);
        // 1LL << 32 is 4294967296 bytes, far more than the socket buffers hold, so the server's
        // send blocks on the client that never reads.
        server.setRoute ("/huge", Route::generated (1LL << 32));

        // One client reads nothing while a huge body fills the socket buffers,
        // the other waits in the middle of a slow body.
        const std::string huge = "GET /huge HTTP/1.1\r\n\r\n";
        const std::string slowRequest = "GET /slow HTTP/1.1\r\n\r\n";
        ASSERT_TRUE (stalledClient.connect ("127.0.0.1", server.getPort(), 5000));
        ASSERT_TRUE (slowClient.connect ("127.0.0.1", server.getPort(), 5000));
        stalledClient.write (huge.data(), (int) huge.size());
        slowClient.write (slowRequest.data(), (int) slowRequest.size());

        // Requests are recorded before their responses are sent, so both count even though neither
        // response ends.
        ASSERT_TRUE (server.waitForRequests (2));
        EXPECT_EQ (server.getOpenConnectionCount(), 2);
        // Gives both connection threads time to block, one in a send and one in a pause.
        juce::Thread::sleep (200);
        started = juce::Time::getMillisecondCounter();
    }

    // The destructor runs at the closing brace above; it must return within 3 s despite one send
    // blocked and one pause under way.
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 3000u);
}

} // namespace
