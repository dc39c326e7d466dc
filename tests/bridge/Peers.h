#pragma once

#include <Bridge.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/** The other ends of the bridge's connections, for tests: real sockets on
    127.0.0.1 with ephemeral ports, served on a thread of the test process.
*/
namespace dorvel::bridge::test
{

//==============================================================================
/** A listener that serves its connections one after another with a handler. */
class LoopbackServer final
{
public:
    using Handler = std::function<void (juce::StreamingSocket& connection, const std::atomic<bool>& stopping)>;

    explicit LoopbackServer (Handler handlerToUse);
    ~LoopbackServer();

    int port() const                { return listener.getBoundPort(); }
    int connectionCount() const     { return connections.load(); }

private:
    void serve();

    Handler handler;
    juce::StreamingSocket listener;
    std::atomic<bool> stopping { false };
    std::atomic<int> connections { 0 };
    std::thread thread;
};

/** Sends the pieces in order, pausing pauseMs between them, then holds the
    connection open for holdOpenMs (or until the server stops) and closes it.
*/
LoopbackServer::Handler sendBytes (std::vector<std::string> pieces, int holdOpenMs = 0, int pauseMs = 0);

/** Sleeps in small steps so that a stopping server isn't held up. */
void pauseUnlessStopping (int milliseconds, const std::atomic<bool>& stopping);

//==============================================================================
/** Dorvel as the bridge sees it, built from the serving side of the local
    protocol: reads each request with readHttpMessage, checks its bearer token
    with tokensMatch and answers with makeHttpResponse.
*/
class FakeDorvel final
{
public:
    struct Reply
    {
        int status = 200;
        juce::String body;
        juce::String contentType = "application/json";
        int delayMs = 0;
    };

    /** Turns one received message (already parsed) into the reply. */
    using Answer = std::function<Reply (const juce::var& message)>;

    explicit FakeDorvel (Answer answerToUse);

    AssistantKey key() const    { return { server.port(), token }; }

    /** Writes this Dorvel's key file into the given key file location. */
    bool publishKey (const juce::File& keyFile) const   { return writeKey (key(), keyFile); }

    /** Every request received so far, in order. */
    std::vector<HttpMessage> requests() const;

    static Reply json (const juce::var& value)          { return { 200, toJsonText (value, true) }; }

private:
    void handle (juce::StreamingSocket& connection, const std::atomic<bool>& stopping);

    Answer answer;
    juce::String token = makeToken();
    mutable std::mutex lock;
    std::vector<HttpMessage> received;
    LoopbackServer server;
};

} // namespace dorvel::bridge::test
