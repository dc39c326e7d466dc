/*
 * Fetches an http or https GET through a chain of WebExchange objects, one per hop. open() checks
 * each address with isWebAddress, makes its exchange through replaceExchange, opens it, and
 * follows a Location only for a redirect status, resolving it against the hop's address with
 * resolveLocation. cancel() and replaceExchange share the lock and the cancelled flag, so an
 * exchange made after a cancel is refused and the current one is always the one cancelled. read()
 * then draws the body from whichever exchange answered last.
 */
#include "WebFetch.h"

namespace dorvel::updater
{

namespace
{
    /** The scheme of an absolute address, as written; empty for a relative one. */
    juce::String schemeOf (const juce::String& address)
    {
        const auto colon = address.indexOfChar (':');

        // A colon at position 0 or a first character that is not a letter gives no scheme, so
        // "://x" and "1:x" read as relative.
        if (colon <= 0 || ! juce::CharacterFunctions::isLetter (address[0]))
            return {};

        const auto scheme = address.substring (0, colon);
        return scheme.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ? scheme : juce::String();
    }

    /** The length a head's Content-Length tells, -1 when it tells none that
        can be believed. A body sent in chunks has no length, whatever the
        header says.
    */
    juce::int64 contentLengthIn (const juce::StringArray& lines)
    {
        if (WebFetch::headerValue (lines, "Transfer-Encoding").isNotEmpty())
            return -1;

        const auto value = WebFetch::headerValue (lines, "Content-Length");

        // At most 18 digits always fits an int64 without overflow; a sign, blank or second value
        // gives -1.
        if (value.isEmpty() || value.length() > 18 || ! value.containsOnly ("0123456789"))
            return -1;

        return value.getLargeIntValue();
    }
}

bool isWebAddress (const juce::String& address)
{
    const auto scheme = schemeOf (address);
    return scheme.equalsIgnoreCase ("http") || scheme.equalsIgnoreCase ("https");
}

//==============================================================================
WebFetch::WebFetch (const juce::String& headers, int timeoutMs, int redirects)
    : extraHeaders (headers), connectionTimeoutMs (timeoutMs), maxRedirects (redirects)
{
}

bool WebFetch::open (const juce::String& address)
{
    auto hop = address;

    // With maxRedirects 2, hops 0, 1 and 2 are opened, and a redirect on hop 2 fails the fetch, so
    // 0 follows none.
    for (int redirects = 0;; ++redirects)
    {
        // Reset on each hop so that a failure leaves no value from an earlier answer.
        status = 0;
        contentLength = -1;

        if (! isWebAddress (hop) || ! replaceExchange (WebExchange::create (hop, extraHeaders, connectionTimeoutMs)))
            return false;

        if (! exchange->open())
            return false;

        status = exchange->getStatus();
        const auto lines = exchange->getHeaderLines();
        const auto location = headerValue (lines, "Location");

        // A redirect status without a Location ends the chain as the answer itself.
        if (! isRedirect (status) || location.isEmpty())
        {
            contentLength = contentLengthIn (lines);
            return true;
        }

        if (redirects == maxRedirects)
            return false;

        hop = resolveLocation (hop, location);
    }
}

int WebFetch::read (void* buffer, int size)
{
    // Before any open(), or after one that made no exchange, this gives -1.
    return exchange != nullptr ? exchange->read (buffer, size) : -1;
}

void WebFetch::cancel()
{
    const std::lock_guard<std::mutex> guard (lock);
    // Setting this under the lock makes every later replaceExchange fail, so no new hop connects.
    cancelled = true;

    if (exchange != nullptr)
        exchange->cancel();
}

bool WebFetch::replaceExchange (std::unique_ptr<WebExchange> next)
{
    // Declared before the guard so that it is destroyed after the guard, once the lock is
    // released.
    std::unique_ptr<WebExchange> previous;
    const std::lock_guard<std::mutex> guard (lock);

    if (cancelled || next == nullptr)
        return false;

    // The last hop's exchange ends here, outside any wait of cancel()'s: an
    // exchange ends without waiting on the network.
    previous = std::exchange (exchange, std::move (next));
    return true;
}

//==============================================================================
juce::String WebFetch::headerValue (const juce::StringArray& lines, const juce::String& name)
{
    for (const auto& line : lines)
    {
        const auto colon = line.indexOfChar (':');

        // A colon at the start of a line, or a line with no colon, never matches.
        if (colon > 0 && line.substring (0, colon).trim().equalsIgnoreCase (name))
            return line.substring (colon + 1).trim();
    }

    return {};
}

juce::String WebFetch::resolveLocation (const juce::String& address, const juce::String& location)
{
    if (schemeOf (location).isNotEmpty())
        return location;

    const auto scheme = schemeOf (address);

    if (location.startsWith ("//"))
        return scheme + ":" + location;

    const auto authorityStart = scheme.length() + 3;
    const auto authorityEnd = [&]
    {
        const auto end = address.indexOfAnyOf ("/?#", authorityStart);
        return end < 0 ? address.length() : end;
    }();

    if (location.startsWithChar ('/'))
        return address.substring (0, authorityEnd) + location;

    const auto pathEnd = [&]
    {
        const auto end = address.indexOfAnyOf ("?#", authorityEnd);
        return end < 0 ? address.length() : end;
    }();

    const auto lastSlash = address.substring (0, pathEnd).lastIndexOfChar ('/');
    const auto folder = lastSlash >= authorityEnd ? address.substring (0, lastSlash + 1)
                                                  : address.substring (0, authorityEnd) + "/";
    return folder + location;
}

bool WebFetch::isRedirect (int status) noexcept
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace dorvel::updater
