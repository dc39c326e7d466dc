#pragma once

#include <juce_core/juce_core.h>

#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>

/** DorvelMCP, the assistant bridge: relays MCP messages from an AI application
    to Dorvel over loopback HTTP, and answers by itself while Dorvel is away.
    Free functions over JUCE values; nothing keeps state between calls.
*/
namespace dorvel::bridge
{

//==============================================================================
// Program identity
juce::String programVersion();
juce::String versionText();
juce::String helpText();

//==============================================================================
// Text from outside: standard input lines and HTTP bodies.
/** The bytes up to the first zero byte as text. Each byte that belongs to no
    well-formed UTF-8 sequence becomes U+FFFD: JUCE's strings take well-formed
    UTF-8 for granted, and some malformed forms make them write or read past
    their buffers.
*/
juce::String decodeUtf8 (const char* data, size_t size);

//==============================================================================
// JSON written the way Dorvel writes it: ", " between members and elements,
// ": " after names, keys in insertion order, numbers with at most 15 decimal
// places, text outside ASCII as UTF-8 and control characters as \u escapes.
juce::String toJsonText (const juce::var& value, bool allOnOneLine);
/** The same text's UTF-8 bytes, added to the end of target. */
void appendJsonText (std::string& target, const juce::var& value, bool allOnOneLine);

//==============================================================================
// Tool catalogue and the JSON object builders
using NamedValues = std::initializer_list<std::pair<const char*, juce::var>>;

juce::var makeObject (NamedValues pairs);
juce::var propertySchema (const char* type, const char* description);
juce::var objectSchema (NamedValues properties, juce::StringArray required);
juce::var toolEntry (const char* name, const char* title, const char* description,
                     juce::var inputSchema, bool readOnly);
juce::var toolCatalogue();

//==============================================================================
// Offline MCP answers
juce::var handleLocally (const juce::var& request);
juce::var makeResult (const juce::var& id, const juce::var& result);
juce::var makeError (const juce::var& id, int code, const juce::String& message);
juce::var textToolResult (const juce::String& text, bool isError);
juce::StringArray supportedProtocolVersions();
juce::String serverInstructions();
juce::String offlineMessage();

//==============================================================================
// Key file
/** Where Dorvel accepts MCP messages, as its key file tells. */
struct AssistantKey
{
    int port = 0;        // TCP port on 127.0.0.1, 1 to 65535
    juce::String token;  // bearer token, at least 32 characters
};

juce::File settingsFolder();
juce::File keyFilePath();
std::optional<AssistantKey> readKey (const juce::File& file);
bool writeKey (const AssistantKey& key, const juce::File& file);
juce::String makeToken();

//==============================================================================
// Loopback HTTP exchange
/** One HTTP/1.1 message as read from a socket. */
struct HttpMessage
{
    juce::String method;                     // request side only
    juce::String path;                       // request side only
    int status = 0;                          // response side only
    juce::StringPairArray headers { true };  // names trimmed and lower-cased
    juce::String body;                       // decoded as UTF-8
};

int postToDaw (const AssistantKey& key, const juce::String& requestBody,
               juce::String& replyBody, int timeoutMs);
bool sendAll (juce::StreamingSocket& socket, const juce::String& text);
bool readHttpMessage (juce::StreamingSocket& socket, HttpMessage& target, bool isRequest, int timeoutMs);
bool readMore (juce::StreamingSocket& socket, juce::MemoryBlock& buffer, juce::uint32 deadline);
/** True once the millisecond counter has reached the deadline, also when
    either of them has wrapped past zero since the deadline was set.
*/
bool deadlineReached (juce::uint32 now, juce::uint32 deadline);
juce::String makeHttpResponse (int status, const juce::String& body, const juce::String& contentType);
bool tokensMatch (const juce::String& expected, const juce::String& given);

//==============================================================================
// Line loop
void runLineLoop (std::istream& input);
void handleLine (const juce::String& text);
juce::var respondLocally (const juce::var& message);
void writeMessage (const juce::var& message);

/** Writes the text's UTF-8 bytes as they are and flushes, so the reader at the
    other end has them at once.
*/
void writeUtf8 (std::ostream& stream, const juce::String& text);

//==============================================================================
// The platform's own parts, kept in one place
void prepareProcess();
void prepareStandardStreams();
/** Creates the file when it is missing and leaves it readable and writable by
    its owner only (on Windows the user's profile already keeps it private).
*/
bool createOwnerOnly (const juce::File& file);

} // namespace dorvel::bridge
