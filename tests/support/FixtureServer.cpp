/*
 * Serves HTTP/1.1 on a loopback port that the kernel picks, so tests have a web server they fully
 * control. The constructor starts an accept thread, and each connection gets its own thread. That
 * thread reads one request, records it, answers from the route set for its exact path (or from the
 * default route), and then closes. Routes, recorded requests, open sockets and connection threads
 * are all shared under one mutex. The condition variable is signalled whenever a request is
 * recorded, a connection ends or the server stops. A route can shape its response with raw bytes,
 * chunked transfer, pauses, a false length, a cut or a reset, so tests can reach a client's
 * failure paths.
 */
#include "FixtureServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

namespace dorvel::test
{

namespace
{
    // Bounds on what a client may send, so a broken client can't make a test
    // eat memory or wait for ever.
    constexpr size_t maxHeadBytes = 64 * 1024;
    constexpr juce::int64 maxBodyBytes = 64 * 1024 * 1024;
    constexpr int requestTimeoutMs = 10000;
    constexpr int closeTimeoutMs = 2000;
    // A wait that is told to stop notices within one slice, so no thread lingers more than about
    // 50 ms past the stop flag.
    constexpr int pollSliceMs = 50;

    juce::String reasonPhrase (int status)
    {
        switch (status)
        {
            case 200: return "OK";
            case 201: return "Created";
            case 202: return "Accepted";
            case 204: return "No Content";
            case 301: return "Moved Permanently";
            case 302: return "Found";
            case 303: return "See Other";
            case 304: return "Not Modified";
            case 307: return "Temporary Redirect";
            case 308: return "Permanent Redirect";
            case 400: return "Bad Request";
            case 401: return "Unauthorized";
            case 403: return "Forbidden";
            case 404: return "Not Found";
            case 429: return "Too Many Requests";
            case 500: return "Internal Server Error";
            case 502: return "Bad Gateway";
            case 503: return "Service Unavailable";
            // Any status missing from the table still gets a reason phrase, so the status line
            // always has its three parts.
            default:  return "Status";
        }
    }

    // A file wins over a generated length, which wins over the stored bytes; a generated length of
    // 0 counts as set, since only a negative one falls through.
    juce::int64 bodyLength (const FixtureServer::Route& route)
    {
        if (route.file != juce::File())
            return route.file.getSize();

        if (route.generatedLength >= 0)
            return route.generatedLength;

        return (juce::int64) route.body.getSize();
    }

    /** Waits for the socket to become readable or writable, in short slices so
        that a stop request is seen; false on stop, time-out or error.
    */
    bool waitFor (int socket, short events, const std::atomic<bool>& stopping, int timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (! stopping)
        {
            pollfd entry { socket, events, 0 };
            // Polling in short slices instead of for the whole time lets the loop see the stop
            // flag; any reported event, hang-up or error included, counts as ready, and the
            // following recv or send tells which it was.
            const auto ready = ::poll (&entry, 1, pollSliceMs);

            if (ready > 0)
                return true;

            if (ready < 0 && errno != EINTR)
                return false;

            // A negative timeout never reaches this check, so such a wait lasts until ready, stop
            // or error.
            if (timeoutMs >= 0 && juce::Time::getMillisecondCounter() > deadline)
                return false;
        }

        return false;
    }

    /** Reads up to size bytes: the count, 0 at the end of the stream, -1 on failure or stop. */
    ssize_t receiveSome (int socket, char* buffer, size_t size, const std::atomic<bool>& stopping, int timeoutMs)
    {
        for (;;)
        {
            // The sockets are non-blocking, so recv returns at once; with nothing waiting it fails
            // with EAGAIN and the loop waits in waitFor before trying again.
            const auto got = ::recv (socket, buffer, size, 0);

            if (got >= 0)
                return got;

            if (errno == EINTR)
                continue;

            if ((errno != EAGAIN && errno != EWOULDBLOCK)
                 || ! waitFor (socket, POLLIN, stopping, timeoutMs))
                return -1;
        }
    }

    std::optional<FixtureServer::Request> readRequest (int socket, const std::atomic<bool>& stopping)
    {
        std::string data;
        size_t headEnd = std::string::npos;
        char buffer[8192];

        while ((headEnd = data.find ("\r\n\r\n")) == std::string::npos)
        {
            // The size is checked before each read, so a head with no blank line is refused once
            // it passes 64 KiB, having grown by at most one buffer beyond that.
            if (data.size() > maxHeadBytes)
                return {};

            const auto got = receiveSome (socket, buffer, sizeof (buffer), stopping, requestTimeoutMs);

            // A client that closes, times out or is stopped before its head ends yields no
            // request, and nothing is recorded for it.
            if (got <= 0)
                return {};

            data.append (buffer, (size_t) got);
        }

        const auto head = juce::String::fromUTF8 (data.data(), (int) headEnd);
        const auto lines = juce::StringArray::fromLines (head);
        // For "GET /latest HTTP/1.1" the method is GET and the path /latest; the path is kept
        // whole, query included, and routes must match it exactly.
        const auto requestLine = juce::StringArray::fromTokens (lines[0], " ", {});

        if (requestLine.size() < 2)
            return {};

        FixtureServer::Request request;
        request.method = requestLine[0];
        request.path = requestLine[1];

        for (int i = 1; i < lines.size(); ++i)
            request.headers.emplace_back (lines[i].upToFirstOccurrenceOf (":", false, false),
                                          lines[i].fromFirstOccurrenceOf (":", false, false).trim());

        const auto announced = request.header ("Content-Length").getLargeIntValue();
        // A missing or negative Content-Length clamps to 0, so no body is read; anything above 64
        // MiB clamps to 64 MiB.
        const auto wanted = (size_t) juce::jlimit ((juce::int64) 0, maxBodyBytes, announced);
        std::string body = data.substr (headEnd + 4);

        // Bytes that arrived with the head count toward the body; a client that stops short leaves
        // the request with what did arrive.
        while (body.size() < wanted)
        {
            const auto got = receiveSome (socket, buffer, sizeof (buffer), stopping, requestTimeoutMs);

            if (got <= 0)
                break;

            body.append (buffer, (size_t) got);
        }

        // Bytes past the announced length, such as a second pipelined request, are dropped.
        request.body.append (body.data(), juce::jmin (body.size(), wanted));
        return request;
    }
}

//==============================================================================
FixtureServer::Route FixtureServer::Route::text (int status, const juce::String& body, const juce::StringArray& headers)
{
    return bytes (status, juce::MemoryBlock (body.toRawUTF8(), body.getNumBytesAsUTF8()), headers);
}

FixtureServer::Route FixtureServer::Route::bytes (int status, const juce::MemoryBlock& body, const juce::StringArray& headers)
{
    Route route;
    route.status = status;
    route.body = body;
    route.headers = headers;
    return route;
}

FixtureServer::Route FixtureServer::Route::fromFile (const juce::File& file, int status)
{
    Route route;
    route.status = status;
    route.file = file;
    // The size is read from the file when the response is sent, not here, so the file may be
    // written after the route is set.
    route.headers.add ("Content-Type: application/octet-stream");
    return route;
}

FixtureServer::Route FixtureServer::Route::generated (juce::int64 length, bool withContentLength)
{
    Route route;
    // Its bytes come from patternByte as they are sent, so even a large length needs no buffer.
    route.generatedLength = length;
    route.sendContentLength = withContentLength;
    route.headers.add ("Content-Type: application/octet-stream");
    return route;
}

FixtureServer::Route FixtureServer::Route::redirect (int status, const juce::String& location)
{
    // A redirect carries an empty body; its target is only in the Location header.
    return text (status, {}, { "Location: " + location });
}

FixtureServer::Route FixtureServer::Route::rawBytes (const juce::String& bytesToSend)
{
    // Status 0 is never sent: a raw route skips the head and writes its text as the whole
    // response, so a test can send malformed HTTP.
    auto route = text (0, bytesToSend);
    route.raw = true;
    return route;
}

//==============================================================================
juce::String FixtureServer::Request::header (const juce::String& name) const
{
    // Names match without regard to case, and the first of several same-named headers wins; a
    // missing header gives an empty string.
    for (const auto& [headerName, value] : headers)
        if (headerName.equalsIgnoreCase (name))
            return value;

    return {};
}

int FixtureServer::Request::countHeaders (const juce::String& name) const
{
    int count = 0;

    // Duplicates count separately, whatever their case.
    for (const auto& entry : headers)
        if (entry.first.equalsIgnoreCase (name))
            ++count;

    return count;
}

juce::StringArray FixtureServer::Request::headerNames() const
{
    juce::StringArray names;

    // Keeps arrival order, original spelling and duplicates.
    for (const auto& entry : headers)
        names.add (entry.first);

    return names;
}

//==============================================================================
FixtureServer::FixtureServer()
{
    // Unmatched paths get this 404 until setDefaultRoute replaces it.
    defaultRoute = Route::text (404, "Not found");

    // Non-blocking, so no thread sits in accept or recv beyond a poll slice; close-on-exec keeps
    // the socket out of processes the tests start.
    listener = ::socket (AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back.
    address.sin_port = 0;
    socklen_t addressLength = sizeof (address);

    if (listener < 0
        || ::bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0
        || ::listen (listener, 64) != 0
        || ::getsockname (listener, reinterpret_cast<sockaddr*> (&address), &addressLength) != 0)
    {
        // On failure no accept thread starts; the destructor then has nothing to join and closes
        // the listener only if it was created.
        ADD_FAILURE() << "The fixture server couldn't listen on 127.0.0.1: " << std::strerror (errno);
        return;
    }

    port = ntohs (address.sin_port);
    acceptThread = std::thread ([this] { acceptConnections(); });
}

FixtureServer::~FixtureServer()
{
    stopping = true;

    {
        const std::lock_guard<std::mutex> guard (lock);

        // Wakes every connection thread that is blocked on its socket; each one
        // closes its own socket, so no number is closed twice.
        for (const auto socket : openSockets)
            ::shutdown (socket, SHUT_RDWR);
    }

    changed.notify_all();

    // Wakes the accept thread at once rather than at its next look at the flag.
    if (listener >= 0)
        ::shutdown (listener, SHUT_RDWR);

    if (acceptThread.joinable())
        acceptThread.join();

    // The accept thread has ended, so no thread is added from here on.
    for (auto& thread : connectionThreads)
        thread.join();

    if (listener >= 0)
        ::close (listener);
}

//==============================================================================
void FixtureServer::setRoute (const juce::String& path, const Route& route)
{
    const std::lock_guard<std::mutex> guard (lock);
    // Replaces any route for the same path; connections already answering keep the copy they took
    // in routeFor.
    routes[path] = route;
}

void FixtureServer::setDefaultRoute (const Route& route)
{
    const std::lock_guard<std::mutex> guard (lock);
    defaultRoute = route;
}

juce::String FixtureServer::getBaseUrl() const
{
    return "http://127.0.0.1:" + juce::String (port);
}

juce::String FixtureServer::urlFor (const juce::String& path) const
{
    return getBaseUrl() + path;
}

std::vector<FixtureServer::Request> FixtureServer::getRequests() const
{
    const std::lock_guard<std::mutex> guard (lock);
    // Returns a copy, so the caller can read it while connections keep recording.
    return requests;
}

int FixtureServer::getRequestCount() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return (int) requests.size();
}

void FixtureServer::clearRequests()
{
    const std::lock_guard<std::mutex> guard (lock);
    requests.clear();
}

bool FixtureServer::waitForRequests (int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> guard (lock);
    // Counts every request since the last clearRequests, not only new ones. After three requests,
    // waitForRequests (2) returns true at once; false means the count wasn't reached in time.
    return changed.wait_for (guard, std::chrono::milliseconds (timeoutMs),
                             [&] { return (int) requests.size() >= count; });
}

int FixtureServer::getOpenConnectionCount() const
{
    const std::lock_guard<std::mutex> guard (lock);
    // Counts connections that were accepted and whose thread hasn't yet closed its socket.
    return (int) openSockets.size();
}

juce::uint8 FixtureServer::patternByte (juce::int64 index) noexcept
{
    // Byte i is i mod 251, so byte 251 is 0 again and byte 500 is 249; a client can check any
    // range without holding the whole body.
    return (juce::uint8) (index % 251);
}

juce::MemoryBlock FixtureServer::patternBytes (juce::int64 length)
{
    juce::MemoryBlock block ((size_t) length);
    auto* bytes = static_cast<juce::uint8*> (block.getData());

    for (juce::int64 i = 0; i < length; ++i)
        bytes[i] = patternByte (i);

    return block;
}

//==============================================================================
void FixtureServer::acceptConnections()
{
    // Ends when stop is requested or poll fails; with no timeout, it otherwise waits for the next
    // connection.
    while (waitFor (listener, POLLIN, stopping, -1))
    {
        const auto socket = ::accept4 (listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);

        // A connection that vanished between poll and accept is skipped.
        if (socket < 0)
            continue;

        // The flag check and the socket's registration share the lock with the destructor's
        // shutdown loop, so each socket is either shut down there or closed here, never missed.
        const std::lock_guard<std::mutex> guard (lock);

        if (stopping)
        {
            ::close (socket);
            break;
        }

        openSockets.insert (socket);
        connectionThreads.emplace_back ([this, socket] { serveConnection (socket); });
    }
}

void FixtureServer::serveConnection (int socket)
{
    if (auto request = readRequest (socket, stopping))
    {
        // The route is copied before the request is recorded, and the request is recorded before
        // any reply is written, so waitForRequests can return while the client still waits for its
        // answer.
        const auto route = routeFor (request->path);

        {
            const std::lock_guard<std::mutex> guard (lock);
            requests.push_back (std::move (*request));
        }

        changed.notify_all();

        if (route.raw)
        {
            // Whatever sendBody returns, the connection is closed the same way below.
            sendBody (socket, route);
        }
        else
        {
            juce::String head;
            head << "HTTP/1.1 " << route.status << " " << reasonPhrase (route.status) << "\r\n";

            // First, as web servers send it: JUCE's libcurl stream loses the
            // first header of a response, which must not be the route's own.
            head << "Date: " << juce::Time::getCurrentTime().formatted ("%a, %d %b %Y %H:%M:%S") << "\r\n";

            for (const auto& line : route.headers)
                head << line << "\r\n";

            // Chunked transfer takes precedence over Content-Length; with neither, the client can
            // find the end only when the connection closes.
            if (route.chunked)
                head << "Transfer-Encoding: chunked\r\n";
            else if (route.sendContentLength)
                head << "Content-Length: "
                     << (route.announcedLength >= 0 ? route.announcedLength : bodyLength (route)) << "\r\n";

            // Each connection serves exactly one request, and the header tells the client so.
            head << "Connection: close\r\n\r\n";

            if (sendAll (socket, head.toRawUTF8(), head.getNumBytesAsUTF8()))
                sendBody (socket, route);
        }

        if (route.cutAfter >= 0 && route.resetAtCut)
        {
            // Closing with a zero linger time sends a reset, not a close.
            const linger abort { 1, 0 };
            ::setsockopt (socket, SOL_SOCKET, SO_LINGER, &abort, sizeof (abort));
        }
        else
        {
            // Half-close and wait for the client to close its side, so that the
            // client reads everything sent before the connection goes away.
            ::shutdown (socket, SHUT_WR);
            char buffer[4096];
            // Draining stops when the client closes, on error, on stop, or after 2 seconds with
            // nothing read.
            while (receiveSome (socket, buffer, sizeof (buffer), stopping, closeTimeoutMs) > 0) {}
        }
    }

    {
        const std::lock_guard<std::mutex> guard (lock);
        // Erasing and closing under the lock keeps the destructor from shutting down this number
        // after it is closed and perhaps reused by a new socket.
        openSockets.erase (socket);
        ::close (socket);
    }

    changed.notify_all();
}

FixtureServer::Route FixtureServer::routeFor (const juce::String& path) const
{
    const std::lock_guard<std::mutex> guard (lock);
    const auto found = routes.find (path);
    return found != routes.end() ? found->second : defaultRoute;
}

bool FixtureServer::sendAll (int socket, const void* data, size_t size)
{
    auto* bytes = static_cast<const char*> (data);

    while (size > 0)
    {
        // MSG_NOSIGNAL turns a write to a departed client into an EPIPE error instead of a SIGPIPE
        // that would end the test process.
        const auto sent = ::send (socket, bytes, size, MSG_NOSIGNAL);

        if (sent > 0)
        {
            bytes += sent;
            size -= (size_t) sent;
            continue;
        }

        if (sent < 0 && errno == EINTR)
            continue;

        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor (socket, POLLOUT, stopping, -1))
            continue;

        // A send of zero bytes, or any other error, gives up and reports failure.
        return false;
    }

    return true;
}

bool FixtureServer::sendBody (int socket, const Route& route)
{
    // A chunk size of 0 or below is treated as 1.
    const auto chunkSize = (size_t) juce::jmax (1, route.chunkSize);
    const auto total = bodyLength (route);
    std::unique_ptr<juce::FileInputStream> fileStream;

    if (route.file != juce::File())
    {
        fileStream = route.file.createInputStream();

        if (fileStream == nullptr)
            return false;
    }

    juce::HeapBlock<char> buffer (chunkSize);
    // Sending stops at end: with total 10 and cutAfter 6, six bytes go out, while a cut past the
    // total changes nothing.
    const auto end = route.cutAfter >= 0 ? juce::jmin (route.cutAfter, total) : total;

    for (juce::int64 done = 0; done < end;)
    {
        // Pauses fall between chunks, never before the first, and a stop cuts them short.
        if (done > 0 && route.pauseMs > 0 && ! pause (route.pauseMs))
            return false;

        // count is sized against the full body, not the cut, so the last chunk before a cut can
        // announce more than it sends.
        const auto count = (size_t) juce::jmin ((juce::int64) chunkSize, total - done);

        if (fileStream != nullptr)
        {
            if (fileStream->read (buffer, (int) count) != (int) count)
                return false;
        }
        else if (route.generatedLength >= 0)
        {
            for (size_t i = 0; i < count; ++i)
                buffer[i] = (char) patternByte (done + (juce::int64) i);
        }
        else
        {
            std::memcpy (buffer, static_cast<const char*> (route.body.getData()) + done, count);
        }

        // Up to the cut, which may fall inside a chunk that announced more.
        const auto sent = (size_t) juce::jmin ((juce::int64) count, end - done);

        if (route.chunked)
        {
            const auto size = juce::String::toHexString ((juce::int64) count) + "\r\n";

            if (! sendAll (socket, size.toRawUTF8(), size.getNumBytesAsUTF8()))
                return false;
        }

        if (! sendAll (socket, buffer, sent))
            return false;

        // With chunkSize 4, total 10 and cutAfter 6, this sends "4\r\n", four bytes and "\r\n",
        // then "4\r\n" and only two bytes with no closing CRLF, leaving the client mid-chunk.
        if (route.chunked && sent == count && ! sendAll (socket, "\r\n", 2))
            return false;

        done += (juce::int64) sent;
    }

    // The closing zero-size chunk goes out only when the whole body was sent, so a cut chunked
    // body never ends properly.
    if (route.chunked && end == total)
        return sendAll (socket, "0\r\n\r\n", 5);

    return true;
}

bool FixtureServer::pause (int milliseconds)
{
    std::unique_lock<std::mutex> guard (lock);
    // True after the full pause; false as soon as stopping is set, since the destructor notifies
    // the condition variable.
    return ! changed.wait_for (guard, std::chrono::milliseconds (milliseconds), [this] { return stopping.load(); });
}

} // namespace dorvel::test
