#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

/** A real HTTP/1.1 server on 127.0.0.1 for tests, on an ephemeral port, running
    in the test's own process.

    @code
    dorvel::test::FixtureServer server;
    server.setRoute ("/latest", FixtureServer::Route::text (200, R"({"tag_name":"v1.0"})"));
    server.setRoute ("/big.zip", FixtureServer::Route::generated (5'000'000));
    const auto address = server.urlFor ("/latest");        // "http://127.0.0.1:PORT/latest"
    ... run the code under test ...
    ASSERT_TRUE (server.waitForRequests (1));
    const auto request = server.getRequests()[0];        // method, path, headers, body
    @endcode

    Routes match the path exactly as sent on the request line (query included);
    anything else gets the default route (404 "Not found" unless changed). Every
    response says "Connection: close" and the connection is closed after it, so
    each request arrives on a connection of its own; one thread serves each
    connection. Every request is recorded once its head and body have been read,
    before the response is sent, so a test can wait for a request whose response
    never ends.

    The destructor stops everything without waiting for clients: connections in
    the middle of a transfer or of a slow body are shut down.
*/
namespace dorvel::test
{

class FixtureServer final
{
public:
    //==============================================================================
    /** What the server sends for one path. Fill the fields directly or start from
        one of the factory functions.
    */
    struct Route
    {
        int status = 200;

        /** Extra header lines ("Name: value"), sent in this order after the status
            line and a Date line. Content-Length (see below) and "Connection: close"
            are added by the server; don't list them here.
        */
        juce::StringArray headers;

        /** The body: the file when one is set, else generatedLength bytes of
            patternByte() when that is 0 or more, else these bytes.
        */
        juce::MemoryBlock body;
        juce::File file;
        juce::int64 generatedLength = -1;

        /** false: no Content-Length is sent, and closing the connection ends the body. */
        bool sendContentLength = true;

        /** 0 or more: the Content-Length sent instead of the body's real length.
            More than the body gives a body cut off early; less, a body with more
            bytes than announced.
        */
        juce::int64 announcedLength = -1;

        /** The body is sent in writes of chunkSize bytes, with a pause of pauseMs
            before every write but the first.
        */
        int chunkSize = 65536;
        int pauseMs = 0;

        /** true: the body goes in HTTP chunks, one per write, with
            "Transfer-Encoding: chunked" in place of a Content-Length.
        */
        bool chunked = false;

        /** 0 or more: the connection ends after this many bytes of the body, in
            the middle of a chunk when chunked; resetAtCut: by a reset (RST)
            rather than a close.
        */
        juce::int64 cutAfter = -1;
        bool resetAtCut = false;

        /** true: the body's bytes are sent exactly as given and nothing else: no
            status line, no headers (a stream without an HTTP status).
        */
        bool raw = false;

        static Route text (int status, const juce::String& body, const juce::StringArray& headers = {});
        static Route bytes (int status, const juce::MemoryBlock& body, const juce::StringArray& headers = {});
        static Route fromFile (const juce::File& file, int status = 200);
        static Route generated (juce::int64 length, bool withContentLength = true);
        static Route redirect (int status, const juce::String& location);
        static Route rawBytes (const juce::String& bytesToSend);
    };

    //==============================================================================
    /** One request as received. */
    struct Request
    {
        juce::String method;
        juce::String path;                                              // as sent on the request line
        std::vector<std::pair<juce::String, juce::String>> headers;     // in order; names as sent, values trimmed
        juce::MemoryBlock body;                                         // read by Content-Length

        /** The value of the first header with this name (ignoring case), or an empty text. */
        juce::String header (const juce::String& name) const;

        /** How many header lines have this name (ignoring case). */
        int countHeaders (const juce::String& name) const;

        /** The names of all headers, in the order received. */
        juce::StringArray headerNames() const;
    };

    //==============================================================================
    /** Listens on 127.0.0.1 on a port the system chooses; fails the test
        (ADD_FAILURE) when it can't.
    */
    FixtureServer();
    ~FixtureServer();

    /** Sets what an exact path gets ("/repos/x/releases/latest", "/a?b=c"). */
    void setRoute (const juce::String& path, const Route& route);

    /** Sets what every path without a route of its own gets. */
    void setDefaultRoute (const Route& route);

    int getPort() const noexcept                        { return port; }

    /** "http://127.0.0.1:PORT", no slash at the end. */
    juce::String getBaseUrl() const;

    /** getBaseUrl() followed by the path, which should start with "/". */
    juce::String urlFor (const juce::String& path) const;

    /** Every request received so far, in the order they were read. */
    std::vector<Request> getRequests() const;
    int getRequestCount() const;
    void clearRequests();

    /** Waits until at least count requests have been recorded; false on time-out. */
    bool waitForRequests (int count, int timeoutMs = 10000) const;

    /** How many connections are being served right now (accepted and not yet closed). */
    int getOpenConnectionCount() const;

    /** Byte i of a generated body: a pattern that doesn't repeat on chunk or
        power-of-two boundaries, so that lost, doubled or reordered chunks show.
    */
    static juce::uint8 patternByte (juce::int64 index) noexcept;

    /** The first length bytes of a generated body, for comparing with a download. */
    static juce::MemoryBlock patternBytes (juce::int64 length);

private:
    //==============================================================================
    void acceptConnections();
    void serveConnection (int socket);
    bool sendAll (int socket, const void* data, size_t size);
    bool sendBody (int socket, const Route& route);
    bool pause (int milliseconds);
    Route routeFor (const juce::String& path) const;

    int listener = -1;
    int port = 0;
    std::atomic<bool> stopping { false };

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::map<juce::String, Route> routes;
    Route defaultRoute;
    std::vector<Request> requests;
    std::set<int> openSockets;
    std::vector<std::thread> connectionThreads;
    std::thread acceptThread;

    JUCE_DECLARE_NON_COPYABLE (FixtureServer)
};

} // namespace dorvel::test
