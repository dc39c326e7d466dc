#include "Updater.h"
#include "WebFetch.h"

#include <GuardedJson.h>

namespace dorvel::updater
{

namespace
{
    const juce::String gitHubApiAddress { "https://api.github.com" };

    // A real answer is at most a few megabytes, even with long notes and many
    // assets; a longer one is not read into memory to the end.
    constexpr juce::int64 maxAnswerBytes = 16 * 1024 * 1024;
    const juce::String unexpectedAnswer { "GitHub sent something unexpected." };

    // Real tags are a version and perhaps a word or two. One of megabytes
    // would be laid out in the window's headline and button, which takes
    // gigabytes and stops the window answering, so it counts as no release.
    constexpr int longestTag = 1024;

    /** True for the asset that serves this platform. The name later becomes a
        file name inside the staging folder, so a name with a path separator in
        it is never chosen, whatever else it looks like.
    */
    bool servesPlatform (const juce::String& name, const juce::String& platform)
    {
        return name.startsWithIgnoreCase ("Dorvel-")
            && isSupportedArchive (name)
            && name.containsIgnoreCase ("-" + platform)
            && ! name.containsAnyOf ("/\\");
    }

    /** The answer's body as text, and whether it was longer than any real answer. */
    std::pair<juce::String, bool> readAnswer (WebFetch& web)
    {
        juce::MemoryOutputStream body;
        juce::HeapBlock<char> buffer (65536);

        while (body.getDataSize() <= (size_t) maxAnswerBytes)
        {
            const auto count = web.read (buffer, 65536);

            if (count <= 0)
                break;

            body.write (buffer, (size_t) count);
        }

        const auto tooLong = body.getDataSize() > (size_t) maxAnswerBytes;
        return { tooLong ? juce::String() : body.toString(), tooLong };
    }

    void readAsset (const juce::var& asset, Release& out)
    {
        out.assetName = asset["name"].toString();
        out.downloadUrl = asset["browser_download_url"].toString();
        out.size = static_cast<juce::int64> (asset["size"]);

        const auto digest = asset["digest"].toString();

        if (digest.startsWithIgnoreCase ("sha256:"))
            out.sha256 = digest.fromFirstOccurrenceOf (":", false, false).toLowerCase();
    }
}

//==============================================================================
juce::Result fetchLatestRelease (Release& out, const juce::String& repoSlug)
{
    WebFetch web ("User-Agent: Dorvel-Patcher\r\n"
                  "Accept: application/vnd.github+json\r\n"
                  "X-GitHub-Api-Version: 2022-11-28",
                  15000, 5);

    // The variable replaces the whole address whenever it is defined, even
    // empty, so that a test or a mirror never falls back to GitHub by accident.
    const auto defaultAddress = gitHubApiAddress + "/repos/" + repoSlug + "/releases/latest";
    const auto address = juce::SystemStats::getEnvironmentVariable ("DORVEL_UPDATE_URL", defaultAddress);

    // Taken as it stands, and only over the web's schemes, as the download is.
    if (! web.open (address))
        return juce::Result::fail ("Couldn't reach GitHub. Check your internet connection.");

    const auto status = web.getStatus();
    const auto [body, tooLong] = readAnswer (web);

    if (status == 404)
        return juce::Result::fail ("No published release yet.");

    if (status == 403 || status == 429)
        return juce::Result::fail ("GitHub's limit for anonymous requests was reached. Try again in an hour.");

    if (status >= 400)
        return juce::Result::fail ("GitHub answered " + juce::String (status) + ".");

    const auto json = tooLong ? juce::var() : dorvel::parseJson (body);
    return parseRelease (json, platformName(), out);
}

juce::Result parseRelease (const juce::var& json, const juce::String& platform, Release& out)
{
    out = Release();

    if (! json.isObject() || ! json.hasProperty ("tag_name"))
        return juce::Result::fail (unexpectedAnswer);

    const auto tag = json["tag_name"].toString();

    if (tag.length() > longestTag)
        return juce::Result::fail (unexpectedAnswer);

    out.tag = tag;
    out.version = normaliseVersion (out.tag);
    out.notes = json["body"].toString().trim();
    out.pageUrl = json["html_url"].toString();

    if (const auto* assets = json["assets"].getArray())
    {
        for (const auto& asset : *assets)
        {
            if (servesPlatform (asset["name"].toString(), platform))
            {
                readAsset (asset, out);
                break;
            }
        }
    }

    if (out.downloadUrl.isNotEmpty())
        return juce::Result::ok();

    return juce::Result::fail ("Dorvel " + out.version + " has no " + platform + " build.");
}

juce::String platformName()
{
    return "Windows";
}

juce::String normaliseVersion (const juce::String& text)
{
    // Every leading "v" goes in one step: the tag comes from outside and may
    // be millions of them long.
    return text.trim().trimCharactersAtStart ("vV");
}

bool isSupportedArchive (const juce::String& name)
{
    return name.endsWithIgnoreCase (".zip")
        || name.endsWithIgnoreCase (".tar.gz")
        || name.endsWithIgnoreCase (".tgz");
}

} // namespace dorvel::updater
