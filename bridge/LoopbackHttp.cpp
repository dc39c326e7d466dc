/*
 * A small HTTP/1.1 layer over JUCE sockets on the loopback address. postToDaw is the client side:
 * it connects to the key's port, sends one POST with the bearer token, and reads one reply.
 * readHttpMessage parses either a request or a response (chosen by isRequest), pulling bytes
 * through readMore until a deadline that covers the whole message. makeHttpResponse and
 * tokensMatch serve the side that answers requests, and sendAll writes for both.
 */
#include "Bridge.h"

#include <algorithm>
#include <vector>

namespace dorvel::bridge
{
namespace
{

constexpr int connectTimeoutMs = 2000;
constexpr int readChunkBytes = 8192;
// Header bytes may exceed this by up to one read chunk, because the size is checked before each
// read, not after.
constexpr size_t headerLimit = 16384;
// A declared Content-Length above this fails the read; a body without one stops being read once it
// passes this.
constexpr juce::int64 bodyLimit = 1048576;

/** One character per byte, as HTTP header bytes are read. */
juce::String latin1Text (const char* data, size_t size)
{
    std::vector<juce::juce_wchar> characters (data, data + size);

    // Casting through uint8 keeps bytes 0x80 to 0xff as U+0080 to U+00FF instead of values
    // sign-extended from a negative char.
    for (auto& c : characters)
        c = (juce::juce_wchar) (juce::uint8) c;

    // The terminating zero is needed because CharPointer_UTF32 reads up to it.
    characters.push_back (0);
    return juce::String (juce::CharPointer_UTF32 (characters.data()));
}

/** The offset of the first CR LF CR LF before any zero byte, or -1. */
juce::int64 findHeaderEnd (const juce::MemoryBlock& buffer)
{
    const auto* begin = static_cast<const char*> (buffer.getData());
    // The search stops at the first zero byte, so a header holding one never ends and the read
    // fails at the limit or the deadline. For "HTTP/1.1 200 OK\r\n\r\n" the result is 15.
    const auto* end = std::find (begin, begin + buffer.getSize(), '\0');
    const char terminator[] = "\r\n\r\n";
    const auto* found = std::search (begin, end, terminator, terminator + 4);

    return found == end ? -1 : (juce::int64) (found - begin);
}

bool readStartLine (const juce::String& line, HttpMessage& target, bool isRequest)
{
    const auto pieces = juce::StringArray::fromTokens (line, " ", "");

    if (pieces.size() < 2)
        return false;

    if (isRequest)
    {
        target.method = pieces[0];
        target.path = pieces[1];
    }
    else
    {
        // "HTTP/1.1 202 Accepted" gives 202; a status that is not a number gives 0, which
        // postToDaw's caller cannot tell from a failure.
        target.status = pieces[1].getIntValue();
    }

    return true;
}

void readHeaderLine (const juce::String& line, HttpMessage& target)
{
    const auto colon = line.indexOfChar (':');

    // A line without a colon, or with one at the start (an empty name), is skipped.
    if (colon <= 0)
        return;

    // Names are lowercased so that "content-length" finds the header whatever its case; a repeated
    // header keeps its last value.
    target.headers.set (line.substring (0, colon).trim().toLowerCase(),
                        line.substring (colon + 1).trim());
}

const char* reasonPhrase (int status)
{
    switch (status)
    {
        case 200: return "OK";
        case 202: return "Accepted";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Payload Too Large";
        default:  return "Error";
    }
}

} // namespace

//==============================================================================
int postToDaw (const AssistantKey& key, const juce::String& requestBody, juce::String& replyBody, int timeoutMs)
{
    juce::StreamingSocket socket;

    // Every failure (connecting, sending or reading) returns 0; only a parsed reply returns its
    // status.
    if (! socket.connect ("127.0.0.1", key.port, connectTimeoutMs))
        return 0;

    const auto request = juce::String ("POST /mcp HTTP/1.1\r\n")
                       + "Host: 127.0.0.1:" + juce::String (key.port) + "\r\n"
                       + "Authorization: Bearer " + key.token + "\r\n"
                       + "Content-Type: application/json\r\n"
                       + "Accept: application/json, text/event-stream\r\n"
                       + "Content-Length: " + juce::String ((juce::uint64) requestBody.getNumBytesAsUTF8()) + "\r\n"
                       + "Connection: close\r\n"
                       + "\r\n"
                       + requestBody;

    if (! sendAll (socket, request))
        return 0;

    HttpMessage reply;

    // Read as a response, a reply without Content-Length is read until Dorvel closes the
    // connection.
    if (! readHttpMessage (socket, reply, false, timeoutMs))
        return 0;

    replyBody = reply.body;
    return reply.status;
}

bool sendAll (juce::StreamingSocket& socket, const juce::String& text)
{
    if (! socket.isConnected() || socket.getRawSocketHandle() < 0)
        return false;

    const auto* bytes = text.toRawUTF8();
    const auto total = text.getNumBytesAsUTF8();

    for (size_t written = 0; written < total;)
    {
        // JUCE leaves a socket non-blocking once it has been read from without
        // waiting, as a server does before it answers; a write then takes only
        // what fits, so each one waits until the socket can take more.
        if (socket.waitUntilReady (false, -1) != 1)
            return false;

        // Each write is capped at 2^30 bytes so that the count fits the int that write takes.
        const auto chunk = (int) std::min<size_t> (total - written, 1 << 30);
        const auto result = socket.write (bytes + written, chunk);

        if (result <= 0)
            return false;

        written += (size_t) result;
    }

    return true;
}

bool readHttpMessage (juce::StreamingSocket& socket, HttpMessage& target, bool isRequest, int timeoutMs)
{
    // One deadline for the whole message: timeoutMs bounds all the reads together, not each one.
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    juce::MemoryBlock buffer;
    juce::int64 headerEnd = -1;

    while (headerEnd < 0)
    {
        if (buffer.getSize() > headerLimit || ! readMore (socket, buffer, deadline))
            return false;

        headerEnd = findHeaderEnd (buffer);
    }

    auto lines = juce::StringArray::fromTokens (latin1Text (static_cast<const char*> (buffer.getData()), (size_t) headerEnd),
                                                "\r\n", "");
    lines.removeEmptyStrings (true);

    if (lines.isEmpty() || ! readStartLine (lines[0], target, isRequest))
        return false;

    for (int i = 1; i < lines.size(); ++i)
        readHeaderLine (lines[i], target);

    const auto lengthText = target.headers.getValue ("content-length", {});
    // With no Content-Length, a request has an empty body and a response reads until the peer
    // closes.
    const auto length = lengthText.isEmpty() ? (isRequest ? 0 : -1) : lengthText.getLargeIntValue();

    if (length > bodyLimit)
        return false;

    // The 4 skips the CR LF CR LF that ends the header.
    const auto bodyStart = (size_t) headerEnd + 4;

    if (length >= 0)
    {
        // Bytes beyond the declared length are ignored.
        while (buffer.getSize() < bodyStart + (size_t) length)
            if (! readMore (socket, buffer, deadline))
                return false;

        target.body = decodeUtf8 (static_cast<const char*> (buffer.getData()) + bodyStart, (size_t) length);
        return true;
    }

    // Without a declared length the body runs until the peer closes, within the limits.
    while (buffer.getSize() - bodyStart <= (size_t) bodyLimit && readMore (socket, buffer, deadline))
    {
    }

    // readMore returning false here (the peer closing, a timeout or an error) still ends the body
    // successfully, with whatever arrived.
    target.body = decodeUtf8 (static_cast<const char*> (buffer.getData()) + bodyStart, buffer.getSize() - bodyStart);
    return true;
}

bool readMore (juce::StreamingSocket& socket, juce::MemoryBlock& buffer, juce::uint32 deadline)
{
    const auto now = juce::Time::getMillisecondCounter();

    if (deadlineReached (now, deadline))
        return false;

    // The wait is limited to the time left before the deadline; any result but 1 (ready) counts as
    // failure.
    if (socket.waitUntilReady (true, (int) (deadline - now)) != 1)
        return false;

    char chunk[readChunkBytes];
    const auto bytesRead = socket.read (chunk, readChunkBytes, false);

    // A read of 0 bytes means the peer has closed.
    if (bytesRead <= 0)
        return false;

    buffer.append (chunk, (size_t) bytesRead);
    return true;
}

// For example, deadline 5 just after the wrap and now 0xfffffff0 differ by 21, which is positive,
// so the deadline is not reached.
bool deadlineReached (juce::uint32 now, juce::uint32 deadline)
{
    // The counter wraps after 49 days; the difference, read as signed, stays
    // right across the wrap where a plain comparison would not.
    return (juce::int32) (deadline - now) <= 0;
}

juce::String makeHttpResponse (int status, const juce::String& body, const juce::String& contentType)
{
    auto response = "HTTP/1.1 " + juce::String (status) + " " + reasonPhrase (status) + "\r\n";

    // Content-Type is sent only with a body, but Content-Length always is, as 0 for an empty body.
    if (body.isNotEmpty())
        response << "Content-Type: " << contentType << "\r\n";

    response << "Content-Length: " << juce::String ((juce::uint64) body.getNumBytesAsUTF8()) << "\r\n"
             << "Cache-Control: no-store\r\n"
             << "Connection: close\r\n"
             << "\r\n"
             << body;

    return response;
}

bool tokensMatch (const juce::String& expected, const juce::String& given)
{
    const auto* expectedBytes = expected.toRawUTF8();
    const auto* givenBytes = given.toRawUTF8();
    const auto expectedLength = expected.getNumBytesAsUTF8();
    const auto givenLength = given.getNumBytesAsUTF8();

    auto difference = (juce::uint32) expectedLength ^ (juce::uint32) givenLength;

    // The loop runs over every expected byte whatever the given text, and bytes past the given
    // text's end compare against 0, so the time taken doesn't depend on where the first difference
    // is.
    for (size_t i = 0; i < expectedLength; ++i)
    {
        const auto givenByte = i < givenLength ? (juce::uint8) givenBytes[i] : (juce::uint8) 0;
        difference |= (juce::uint32) ((juce::uint8) expectedBytes[i] ^ givenByte);
    }

    // An empty expected token never matches, not even an empty given one. "abc" against "abd" has
    // equal lengths but a nonzero difference in the last byte, so it fails.
    return difference == 0 && expectedLength > 0;
}

} // namespace dorvel::bridge
