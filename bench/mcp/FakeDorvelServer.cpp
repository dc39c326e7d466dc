// A stand-in for Dorvel's loopback endpoint, for the DorvelMCP benchmark:
// writes the key file into the given home folder, then answers every request
// (a result naming itself, 202 for notifications) until its input closes.
// Built from the bridge's own serving side.

#include <Bridge.h>
#include <GuardedJson.h>

#include <atomic>
#include <iostream>
#include <thread>

namespace
{

using namespace dorvel::bridge;

// Answers in a fixed order: a wrong method or path gets 404 before the token is looked at, a token
// mismatch gets 401 before the body is parsed, a message without an "id" counts as a notification
// and gets 202 with no body, and anything else gets 200 with a result of "fake dorvel" under the
// request's own id.
juce::String answerFor (const HttpMessage& request, const juce::String& token)
{
    // With no "Bearer " prefix in the header, given is empty.
    const auto given = request.headers["authorization"].fromFirstOccurrenceOf ("Bearer ", false, false);

    if (request.method != "POST" || request.path != "/mcp")
        return makeHttpResponse (404, "Not found", "text/plain");

    if (! tokensMatch (token, given))
        return makeHttpResponse (401, "Unauthorized", "text/plain");

    const auto message = dorvel::parseJson (request.body);

    if (! message.hasProperty ("id"))
        return makeHttpResponse (202, {}, {});

    return makeHttpResponse (200, toJsonText (makeResult (message["id"], "fake dorvel"), true), "application/json");
}

} // namespace

int main (int argc, char* argv[])
{
    if (argc != 2)
    {
        std::cerr << "usage: bench_fake_dorvel <home folder>\n";
        return 2;
    }

    prepareProcess();

    juce::StreamingSocket listener;

    // Port 0 lets the system pick a free port, which getBoundPort then reads for the key.
    if (! listener.createListener (0, "127.0.0.1"))
        return 1;

    const AssistantKey key { listener.getBoundPort(), makeToken() };
    // The key goes under the given home folder, so the bridge under test finds this server rather
    // than a real one.
    const auto keyFile = juce::File (juce::String::fromUTF8 (argv[1])).getChildFile (".config/Dorvel/assistant.json");

    if (! writeKey (key, keyFile))
        return 1;

    std::atomic<bool> stopping { false };
    std::thread server ([&]
    {
        while (! stopping)
        {
            // The 50 ms wait bounds how long the thread takes to see stopping, and so how long
            // join waits once input ends.
            if (listener.waitUntilReady (true, 50) != 1)
                continue;

            const std::unique_ptr<juce::StreamingSocket> connection (listener.waitForNextConnection());
            HttpMessage request;

            // One request per connection, read within 10 seconds; the connection closes when it
            // leaves scope.
            if (connection != nullptr && readHttpMessage (*connection, request, true, 10000))
                sendAll (*connection, answerFor (request, key.token));
        }
    });

    // Printed only after the key file is written, so whoever reads the port can already read the
    // key.
    std::cout << key.port << std::endl;

    for (std::string line; std::getline (std::cin, line);)
    {
    }

    stopping = true;
    server.join();
    return 0;
}
