#pragma once

#include "WebExchange.h"

#include <mutex>

namespace dorvel::updater
{

/** Only the web's own schemes are fetched: the system's web libraries would
    as readily copy a local file or talk to an FTP server.
*/
bool isWebAddress (const juce::String& address);

/** A GET that follows redirects one hop at a time, so that every address,
    the first and each one a redirect leads to, is checked to be http or https
    before anything connects to it. The release query and the download both
    fetch through it.

    Every call but cancel() comes from one thread; cancel() may come from any.
*/
class WebFetch final
{
public:
    WebFetch (const juce::String& extraHeaders, int connectionTimeoutMs, int maxRedirects);

    /** Fetches address up to the head of the last answer. false when there is
        no answer: an address that isn't http or https, here or in a redirect;
        no connection or no head in time; more redirects than allowed; a
        cancel. A redirect without a Location is an answer of its own.
    */
    bool open (const juce::String& address);

    /** The last answer's status, 0 before one came. */
    int getStatus() const noexcept              { return status; }

    /** The length the last answer's Content-Length tells, -1 when it tells none. */
    juce::int64 getContentLength() const noexcept   { return contentLength; }

    /** As WebExchange::read, for the last answer's body. */
    int read (void* buffer, int size);

    /** Makes open() and read() give up soon; nothing connects after it. */
    void cancel();

    /** The first value of the header called name (any case) among lines
        ("Name: value", the blank after the colon optional), trimmed; empty
        when there is none.
    */
    static juce::String headerValue (const juce::StringArray& lines, const juce::String& name);

    /** Where a redirect's Location leads from address, as an absolute address. */
    static juce::String resolveLocation (const juce::String& address, const juce::String& location);

    static bool isRedirect (int status) noexcept;

private:
    /** Makes next the exchange that cancel() reaches; false once cancelled. */
    bool replaceExchange (std::unique_ptr<WebExchange> next);

    const juce::String extraHeaders;
    const int connectionTimeoutMs, maxRedirects;

    int status = 0;
    juce::int64 contentLength = -1;

    std::mutex lock;
    std::unique_ptr<WebExchange> exchange;
    bool cancelled = false;

    JUCE_DECLARE_NON_COPYABLE (WebFetch)
};

} // namespace dorvel::updater
