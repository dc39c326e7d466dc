#include "Peers.h"

#include <GuardedJson.h>

#include <csignal>

namespace dorvel::bridge::test
{

LoopbackServer::LoopbackServer (Handler handlerToUse)
    : handler (std::move (handlerToUse))
{
    // A client that hangs up early must fail the server's write, not end the test.
    std::signal (SIGPIPE, SIG_IGN);

    if (listener.createListener (0, "127.0.0.1"))
        thread = std::thread ([this] { serve(); });
}

LoopbackServer::~LoopbackServer()
{
    stopping = true;

    if (thread.joinable())
        thread.join();
}

void LoopbackServer::serve()
{
    while (! stopping)
    {
        if (listener.waitUntilReady (true, 20) != 1)
            continue;

        const std::unique_ptr<juce::StreamingSocket> connection (listener.waitForNextConnection());

        if (connection == nullptr)
            continue;

        ++connections;
        handler (*connection, stopping);
    }
}

void pauseUnlessStopping (int milliseconds, const std::atomic<bool>& stopping)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) milliseconds;

    while (! stopping && ! deadlineReached (juce::Time::getMillisecondCounter(), end))
        juce::Thread::sleep (5);
}

LoopbackServer::Handler sendBytes (std::vector<std::string> pieces, int holdOpenMs, int pauseMs)
{
    return [pieces = std::move (pieces), holdOpenMs, pauseMs] (juce::StreamingSocket& connection,
                                                               const std::atomic<bool>& stopping)
    {
        for (size_t i = 0; i < pieces.size(); ++i)
        {
            if (i > 0)
                pauseUnlessStopping (pauseMs, stopping);

            connection.write (pieces[i].data(), (int) pieces[i].size());
        }

        pauseUnlessStopping (holdOpenMs, stopping);
    };
}

//==============================================================================
FakeDorvel::FakeDorvel (Answer answerToUse)
    : answer (std::move (answerToUse)),
      server ([this] (auto& connection, const auto& stopping) { handle (connection, stopping); })
{
}

std::vector<HttpMessage> FakeDorvel::requests() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return received;
}

void FakeDorvel::handle (juce::StreamingSocket& connection, const std::atomic<bool>& stopping)
{
    HttpMessage request;

    if (! readHttpMessage (connection, request, true, 10000))
        return;

    {
        const std::lock_guard<std::mutex> guard (lock);
        received.push_back (request);
    }

    const auto authorization = request.headers["authorization"];
    const auto given = authorization.startsWith ("Bearer ") ? authorization.substring (7) : juce::String();

    if (request.method != "POST" || request.path != "/mcp")
    {
        sendAll (connection, makeHttpResponse (404, "Not found", "text/plain"));
        return;
    }

    if (! tokensMatch (token, given))
    {
        sendAll (connection, makeHttpResponse (401, R"({"error":"The token doesn't match."})", "application/json"));
        return;
    }

    const auto reply = answer (dorvel::parseJson (request.body));
    pauseUnlessStopping (reply.delayMs, stopping);
    sendAll (connection, makeHttpResponse (reply.status, reply.body, reply.contentType));
}

} // namespace dorvel::bridge::test
