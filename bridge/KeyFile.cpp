#include "Bridge.h"

#include <GuardedJson.h>

#include <random>

namespace dorvel::bridge
{
namespace
{

constexpr int maxPort = 65535;
constexpr int minimumTokenLength = 32;
constexpr int tokenDraws = 8;
constexpr const char* keyNote = "Written by Dorvel while its AI assistant connection is on. Keep this key private.";

/** The leading integer of the text, read as juce::String::getIntValue reads
    it, or 0 once it leaves the port range: read to its end, it could wrap
    round into the range.
*/
int portFromText (const juce::String& text)
{
    auto p = text.getCharPointer().findEndOfWhitespace();

    if (*p == '-')
        return 0;

    auto port = 0;

    for (; *p >= '0' && *p <= '9'; ++p)
    {
        port = port * 10 + (int) (*p - '0');

        if (port > maxPort)
            return 0;
    }

    return port;
}

/** The port as the key file gives it, or 0 when it gives none in the range.
    A number or text beyond the int range would wrap round into the range
    when converted, so it is held against the range first.
*/
int portFrom (const juce::var& value)
{
    if (value.isString())
        return portFromText (value.toString());

    if ((value.isInt64() || value.isDouble())
         && ! (static_cast<double> (value) < maxPort + 1.0 && static_cast<double> (value) > -1.0))
        return 0;

    return static_cast<int> (value);
}

} // namespace

juce::File settingsFolder()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile ("Dorvel");
}

juce::File keyFilePath()
{
    return settingsFolder().getChildFile ("assistant.json");
}

std::optional<AssistantKey> readKey (const juce::File& file)
{
    if (! file.existsAsFile())
        return {};

    const auto json = dorvel::parseJson (file.loadFileAsString());

    // Properties of anything but an object read as missing.
    const auto port = portFrom (json.getProperty ("port", 0));
    const auto token = json.getProperty ("token", {}).toString();

    if (port < 1 || port > maxPort || token.length() < minimumTokenLength)
        return {};

    return AssistantKey { port, token };
}

bool writeKey (const AssistantKey& key, const juce::File& file)
{
    const auto json = makeObject ({ { "port", key.port }, { "token", key.token }, { "note", keyNote } });

    file.getParentDirectory().createDirectory();

    // The token controls Dorvel: it never goes into a file that others can read.
    if (! createOwnerOnly (file))
        return false;

    juce::FileOutputStream out (file, 16384);

    if (out.failedToOpen() || ! out.getStatus().wasOk())
        return false;

    // The stream opens at the end of an existing file; the new text replaces the old.
    out.setPosition (0);
    out.truncate();
    out.writeText (toJsonText (json, false), false, false, nullptr);
    out.flush();

    return out.getStatus().wasOk();
}

juce::String makeToken()
{
    std::random_device device;
    juce::String token;

    for (int i = 0; i < tokenDraws; ++i)
        token << juce::String::toHexString (static_cast<juce::uint32> (device())).paddedLeft ('0', 8);

    return token;
}

} // namespace dorvel::bridge
