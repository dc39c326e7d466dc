#include "Bridge.h"

#include <GuardedJson.h>

#include <random>

namespace dorvel::bridge
{
namespace
{

constexpr int minimumTokenLength = 32;
constexpr int tokenDraws = 8;
constexpr const char* keyNote = "Written by Dorvel while its AI assistant connection is on. Keep this key private.";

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

    // Properties of anything but an object read as missing. A number too
    // large for an int would wrap around into the port range, so it is held
    // against the range before the conversion.
    const auto portValue = json.getProperty ("port", 0);

    if ((portValue.isInt64() || portValue.isDouble())
         && ! (static_cast<double> (portValue) < 65536.0 && static_cast<double> (portValue) > -1.0))
        return {};

    const auto port = static_cast<int> (portValue);
    const auto token = json.getProperty ("token", {}).toString();

    if (port < 1 || port > 65535 || token.length() < minimumTokenLength)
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
