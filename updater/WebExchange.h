#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace dorvel::updater
{

/** One GET of one address through the system's web library (libcurl, or
    WinINet on Windows), following no redirect.

    Every call but cancel() comes from one thread, the one that does the
    network's waiting; cancel() may come from any other thread, at any time,
    and never waits on the network itself, so that a thread which only asks
    for a cancel stays free to answer its user.
*/
class WebExchange
{
public:
    virtual ~WebExchange() = default;

    /** Connects, sends the request and reads the response's head. false when
        no head came: no connection, no answer within the connection time-out,
        a head longer than maxResponseHeadBytes, or a cancel.
    */
    virtual bool open() = 0;

    /** After open(): the response's status. */
    virtual int getStatus() const = 0;

    /** After open(): the response's header lines as received, without the
        status line.
    */
    virtual juce::StringArray getHeaderLines() const = 0;

    /** Reads up to size bytes of the body: how many came, 0 at the body's
        proper end, -1 when it ended any other way (cut off, reset, stalled,
        cancelled).
    */
    virtual int read (void* buffer, int size) = 0;

    /** Makes open() and read() give up soon, wherever they wait. */
    virtual void cancel() = 0;

    /** The most that a response's head may hold, status line and headers
        together: far beyond any real one, and a server sending headers without
        end can't fill the memory.
    */
    static constexpr int maxResponseHeadBytes = 64 * 1024;

    /** An exchange for address (http or https), sending extraHeaders ("Name:
        value" lines separated by CR LF). A server that connects and sends no
        head within connectionTimeoutMs fails open(); one that stops sending
        its body for as long fails read().
    */
    static std::unique_ptr<WebExchange> create (const juce::String& address, const juce::String& extraHeaders,
                                                int connectionTimeoutMs);
};

} // namespace dorvel::updater
