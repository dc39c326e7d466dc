/*
 * Carries MCP messages, one JSON text per input line, to Dorvel and writes each answer as one JSON
 * line on standard output. runLineLoop decodes and trims each line and skips blank ones;
 * handleLine parses it, reads the key file, posts it to Dorvel, and passes on the reply. When
 * there is no key, or Dorvel answers with anything but 200 or 202, the message is answered locally
 * through respondLocally and handleLocally instead.
 */
#include "Bridge.h"

#include <GuardedJson.h>

#include <iostream>
#include <string>

namespace dorvel::bridge
{
namespace
{

constexpr int replyTimeoutMs = 20000;

void writeLocalAnswer (const juce::var& message)
{
    // In a batch each element is answered on its own; notifications drop out, and a batch of
    // nothing but notifications writes no line at all.
    if (const auto* batch = message.getArray())
    {
        juce::Array<juce::var> answers;

        for (const auto& element : *batch)
        {
            const auto answer = respondLocally (element);

            if (! answer.isVoid())
                answers.add (answer);
        }

        if (! answers.isEmpty())
            writeMessage (answers);

        return;
    }

    const auto answer = respondLocally (message);

    if (! answer.isVoid())
        writeMessage (answer);
}

} // namespace

//==============================================================================
juce::String programVersion()
{
    return DORVEL_VERSION;
}

juce::String versionText()
{
    return "DorvelMCP " + programVersion() + "\n";
}

juce::String helpText()
{
    return "DorvelMCP: lets an AI app (an MCP client) see and control Dorvel.\n"
           "Add it to the app as a local (stdio) MCP server, then turn the connection on in\n"
           "Dorvel: Options > AI Assistant. It reads "
           + keyFilePath().getFullPathName() + "\n";
}

//==============================================================================
void runLineLoop (std::istream& input)
{
    std::string line;

    while (std::getline (input, line))
    {
        // Trimming also drops the carriage return that a CRLF line leaves behind.
        const auto text = decodeUtf8 (line.data(), line.size()).trim();

        if (text.isNotEmpty())
            handleLine (text);
    }
}

void handleLine (const juce::String& text)
{
    juce::var message;

    // Scalars count as parse errors too; the error goes out with a null id.
    if (dorvel::parseJson (text, message).failed() || ! (message.isObject() || message.isArray()))
    {
        writeMessage (makeError ({}, -32700, "Parse error"));
        return;
    }

    // Read afresh for every message, so that Dorvel starting, stopping or
    // changing its port takes effect with the next one.
    const auto key = readKey (keyFilePath());
    // Stays 0 when there is no usable key, which leads to the local answer.
    auto status = 0;
    juce::String replyBody;

    if (key.has_value())
        status = postToDaw (*key, toJsonText (message, true), replyBody, replyTimeoutMs);

    if (status == 200)
    {
        const auto reply = dorvel::parseJson (replyBody);

        // A reply that parses to nothing writes nothing, and no local answer takes its place.
        if (! reply.isVoid())
            writeMessage (reply);

        return;
    }

    // Dorvel took a notification; there is nothing to write.
    if (status == 202)
        return;

    // Other statuses are logged, then the message is answered as though Dorvel were away.
    if (status != 0)
    {
        std::cerr << "DorvelMCP: Dorvel answered HTTP " << status << ": ";
        writeUtf8 (std::cerr, replyBody + "\n");
    }

    writeLocalAnswer (message);
}

juce::var respondLocally (const juce::var& message)
{
    // A message without an id is a notification, and the void answer means none is written.
    if (! message.hasProperty ("id"))
        return {};

    return handleLocally (message);
}

void writeMessage (const juce::var& message)
{
    std::string line;
    appendJsonText (line, message, true);
    // The newline ends the message; one-line JSON escapes control characters, so no line break can
    // fall inside it.
    line += '\n';

    std::cout.write (line.data(), (std::streamsize) line.size());
    std::cout.flush();
}

void writeUtf8 (std::ostream& stream, const juce::String& text)
{
    stream.write (text.toRawUTF8(), (std::streamsize) text.getNumBytesAsUTF8());
    stream.flush();
}

} // namespace dorvel::bridge
