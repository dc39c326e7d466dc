/*
 * Tests how the updater asks for the latest release and reads the answer. Most tests point
 * fetchLatestRelease at a local FixtureServer through the DORVEL_UPDATE_URL override. HttpsThrough
 * instead sends HTTPS through that server as a proxy, so a test can see where a query without the
 * override would go. staleRelease and isDefault tell apart a call's three outcomes: a failure
 * before any answer leaves the release as it was, an answer that is read resets it first, and a
 * success fills it. The later tests call parseRelease directly on JSON built by withAssets and
 * asset, naming the platform word to choose by.
 */
#include <Updater.h>
#include <GuardedJson.h>
#include <FixtureServer.h>
#include <RefusingPort.h>
#include <ScopedEnvironmentVariable.h>

#include <gtest/gtest.h>

namespace
{

using namespace dorvel::updater;
using dorvel::test::FixtureServer;
using dorvel::test::ScopedEnvironmentVariable;
using Route = FixtureServer::Route;

// The message for every failure before an answer is read: nothing listening, an empty override, a
// scheme other than http or https, or a reply with no status line.
const juce::String unreachable { "Couldn't reach GitHub. Check your internet connection." };
// The message for an answer that was read but is no release. Examples are a 304, JSON that is no
// object, an empty body, a lone surrogate, nesting too deep, a body over 16 MB, or a tag over
// 1,024 characters.
const juce::String unexpected { "GitHub sent something unexpected." };

// The macOS asset comes before the Windows one, so choosing the Windows asset shows the choice
// goes by platform word and not by position. The body's spaces and newline are expected back
// trimmed, and the digest "sha256:ABCdef" is expected back as "abcdef".
const juce::String releaseAnswer { R"({
    "tag_name": "v1.4.0",
    "body": "  Faster start.\n",
    "html_url": "https://example.invalid/releases/v1.4.0",
    "assets": [
        { "name": "Dorvel-1.4.0-macOS.zip", "browser_download_url": "http://127.0.0.1:1/mac.zip", "size": 5 },
        { "name": "Dorvel-1.4.0-Windows-x64.zip", "browser_download_url": "http://127.0.0.1:1/win.zip",
          "size": 123456, "digest": "sha256:ABCdef" }
    ]
})" };

/** A release with every field set, to show which fields a call resets. */
Release staleRelease()
{
    // Every field gets a value that no answer here produces, so isDefault tells a reset release
    // from an untouched one, and a tag of "old" marks untouched.
    Release release;
    release.version = release.tag = release.notes = release.pageUrl = "old";
    release.assetName = release.downloadUrl = release.sha256 = "old";
    release.size = 1;
    return release;
}

// True only when every string is empty and size is 0. That is the state a read answer leaves
// before any field is filled.
bool isDefault (const Release& release)
{
    return release.version.isEmpty() && release.tag.isEmpty() && release.notes.isEmpty()
        && release.pageUrl.isEmpty() && release.assetName.isEmpty() && release.downloadUrl.isEmpty()
        && release.size == 0 && release.sha256.isEmpty();
}

/** One query of the latest release with DORVEL_UPDATE_URL set to address,
    filling a copy of start.
*/
struct Query
{
    // repoSlug is passed only so a test can show that, with the override set, the slug plays no
    // part. start is copied into release, so passing staleRelease shows what the call leaves
    // behind.
    explicit Query (const juce::String& address, const juce::String& repoSlug = "ostwick/dorvel",
                    const Release& start = {})
        : release (start)
    {
        // fetchLatestRelease takes the address from this variable, as the first test checks by
        // matching the requested path against it.
        const ScopedEnvironmentVariable override ("DORVEL_UPDATE_URL", address);
        result = fetchLatestRelease (release, repoSlug);
    }

    Release release;
    // Only a placeholder: the constructor always overwrites it with the call's result.
    juce::Result result { juce::Result::ok() };
};

/** Sends every HTTPS request of this process through the fixture server, as
    libcurl does for the proxy that "https_proxy" names: the request arrives as
    a CONNECT naming the host and port it is meant for, so a test sees where a
    query would go without reaching the internet.
*/
struct HttpsThrough
{
    // The fixture server's base URL becomes the proxy for every HTTPS request made while this
    // object lives.
    explicit HttpsThrough (const FixtureServer& proxy)
        : viaProxy ("https_proxy", proxy.getBaseUrl())
    {
    }

    ScopedEnvironmentVariable viaProxy;
    // Both spellings are cleared (nullopt) so that neither exempts any host from the proxy, since
    // libcurl honours either.
    ScopedEnvironmentVariable noExceptions { "no_proxy", std::nullopt };
    ScopedEnvironmentVariable noExceptionsUpperCase { "NO_PROXY", std::nullopt };
};

//==============================================================================
TEST (ReleaseQuery, GetsTheOverrideAddressUnchangedWithExactlyTheThreeHeaders)
{
    FixtureServer server;
    // The query string has "&" and "+", which would change if the address were re-encoded before
    // it is sent.
    server.setRoute ("/mirror/latest.json?x=1&b=x+y", Route::text (200, releaseAnswer));

    const Query query (server.urlFor ("/mirror/latest.json?x=1&b=x+y"), "someone/else");

    ASSERT_TRUE (query.result.wasOk()) << query.result.getErrorMessage();
    // Exactly one request: the query neither retries nor sends a preflight first.
    ASSERT_EQ (server.getRequestCount(), 1);

    const auto request = server.getRequests()[0];
    EXPECT_EQ (request.method, "GET");
    EXPECT_EQ (request.path, "/mirror/latest.json?x=1&b=x+y") << "the address is used as it stands; the repository plays no part";
    EXPECT_EQ (request.body.getSize(), 0u);

    // Each header is counted as well as compared, so a duplicate with the same value would still
    // fail.
    const std::pair<const char*, const char*> expected[] = {
        { "User-Agent", "Dorvel-Patcher" },
        { "Accept", "application/vnd.github+json" },
        { "X-GitHub-Api-Version", "2022-11-28" },
    };

    for (const auto& [name, value] : expected)
    {
        SCOPED_TRACE (name);
        EXPECT_EQ (request.countHeaders (name), 1);
        EXPECT_EQ (request.header (name), value);
    }

    // Anything else comes from the HTTP library itself, never from us.
    for (const auto& name : request.headerNames())
        EXPECT_TRUE (juce::StringArray ({ "User-Agent", "Accept", "X-GitHub-Api-Version", "Host" }).contains (name, true))
            << "unexpected header " << name;
}

TEST (ReleaseQuery, WithoutTheOverrideAsksGitHubsApiHostOverHttps)
{
    FixtureServer proxy;
    const HttpsThrough https (proxy);
    // Cleared explicitly, so an override set in the shell that runs the tests can't turn this into
    // a local query.
    const ScopedEnvironmentVariable noOverride ("DORVEL_UPDATE_URL", std::nullopt);

    Release release;
    const auto result = fetchLatestRelease (release, "ostwick/dorvel");

    EXPECT_TRUE (result.failed()) << "the proxy refuses the tunnel";
    ASSERT_EQ (proxy.getRequestCount(), 1);
    EXPECT_EQ (proxy.getRequests()[0].method, "CONNECT");
    EXPECT_EQ (proxy.getRequests()[0].path, "api.github.com:443");
}

TEST (ReleaseQuery, EmptyOverrideFailsAsUnreachableWithoutARequest)
{
    FixtureServer server;
    server.setDefaultRoute (Route::text (200, releaseAnswer));
    // If the empty override fell back to GitHub, the CONNECT would land here. Zero requests shows
    // an empty override is refused rather than read as absent.
    const HttpsThrough https (server);    // where a fall-back to GitHub would show

    const Query query ("");

    EXPECT_EQ (query.result.getErrorMessage(), unreachable);
    EXPECT_EQ (server.getRequestCount(), 0);
}

TEST (ReleaseQuery, NothingListeningFailsAsUnreachable)
{
    // A port on which nothing accepts connections, so the connection itself fails.
    const dorvel::test::RefusingPort port;
    const Query query (port.urlFor ("/latest"), "ostwick/dorvel", staleRelease());

    EXPECT_EQ (query.result.getErrorMessage(), unreachable);
    EXPECT_EQ (query.release.tag, "old") << "a failure before the answer leaves the release as it was";
}

// Statuses 200, 203 and a 302 without Location go on to read the body. Any 404 means no release,
// whatever its body. 403 and 429 mean the rate limit, and other 4xx and 5xx codes give "GitHub
// answered N.". A 304 is unexpected, as is a 200 whose body is no release object.
TEST (ReleaseQuery, TurnsEachStatusIntoItsMessage)
{
    struct Case
    {
        int status;
        juce::String body;
        juce::String expected;      // empty: success
    };

    const juce::String limit { "GitHub's limit for anonymous requests was reached. Try again in an hour." };

    const Case cases[] = {
        { 200, releaseAnswer, {} },
        { 203, releaseAnswer, {} },
        { 404, R"({"message":"Not Found"})", "No published release yet." },
        { 404, releaseAnswer, "No published release yet." },
        { 403, releaseAnswer, limit },
        { 429, "", limit },
        { 500, releaseAnswer, "GitHub answered 500." },
        { 400, "", "GitHub answered 400." },
        { 418, "", "GitHub answered 418." },
        { 503, "", "GitHub answered 503." },
        { 302, releaseAnswer, {} },   // a redirect without a Location is an answer like any other
        { 304, "", unexpected },
        { 200, "[]", unexpected },
        { 200, "", unexpected },
        { 200, releaseAnswer.replace ("\"tag_name\":", "\"note\":\"\\udc00\",\"tag_name\":"), unexpected },  // half a surrogate pair
    };

    // One server serves every case; setRoute replaces the /latest answer each time round.
    FixtureServer server;

    for (const auto& c : cases)
    {
        // The status and the first 20 characters of the body name the case in a failure message.
        SCOPED_TRACE (juce::String (c.status) + " " + c.body.substring (0, 20));
        server.setRoute ("/latest", Route::text (c.status, c.body));

        const Query query (server.urlFor ("/latest"), "ostwick/dorvel", staleRelease());

        // The expected message picks which outcome to check: success fills the version, unexpected
        // resets every field, and any other message leaves the stale tag in place.
        if (c.expected.isEmpty())
        {
            EXPECT_TRUE (query.result.wasOk()) << query.result.getErrorMessage();
            EXPECT_EQ (query.release.version, "1.4.0");
        }
        else if (c.expected == unexpected)
        {
            EXPECT_EQ (query.result.getErrorMessage(), c.expected);
            EXPECT_TRUE (isDefault (query.release)) << "an answer that is read resets the release first";
        }
        else
        {
            EXPECT_EQ (query.result.getErrorMessage(), c.expected);
            EXPECT_EQ (query.release.tag, "old") << "a failing status leaves the release as it was";
        }
    }
}

TEST (ReleaseQuery, FollowsUpToFiveRedirects)
{
    FixtureServer server;
    server.setRoute ("/latest", Route::text (200, releaseAnswer));

    // hop1 redirects to /latest and each later hopN to hopN-1, by 307 for odd N and 302 for even
    // N. /hop5 therefore takes five redirects and six requests to reach the answer. /hop6 takes
    // six requests that all redirect, the last one pointing at /latest.
    for (int i = 1; i <= 6; ++i)
        server.setRoute ("/hop" + juce::String (i), Route::redirect (i % 2 == 0 ? 302 : 307,
                                                                     i == 1 ? "/latest" : "/hop" + juce::String (i - 1)));

    const Query fiveHops (server.urlFor ("/hop5"));
    EXPECT_TRUE (fiveHops.result.wasOk()) << fiveHops.result.getErrorMessage();
    EXPECT_EQ (fiveHops.release.tag, "v1.4.0");

    // Cleared so the count below covers the six-hop query alone.
    server.clearRequests();
    const Query sixHops (server.urlFor ("/hop6"));
    EXPECT_FALSE (sixHops.result.wasOk());
    EXPECT_EQ (server.getRequestCount(), 6) << "the sixth redirect is not followed";

    // Checks all six requests, not only the first.
    for (const auto& request : server.getRequests())
        EXPECT_EQ (request.header ("User-Agent"), "Dorvel-Patcher") << "every hop carries our headers";
}

// Only the web's schemes are fetched, the address's own and wherever a
// redirect leads, as the download does: anything else is no answer, and
// nothing connects to it.
TEST (ReleaseQuery, FetchesOnlyHttpAndHttps)
{
    // The file holds a valid release answer, so if its file: URL were fetched the query would
    // succeed. Only a refused scheme explains the unreachable result.
    const auto file = juce::File::createTempFile (".json");
    // Deletes the file when the test ends, including on an early return from ASSERT_TRUE.
    const juce::ScopeGuard removeFile { [&] { file.deleteFile(); } };
    ASSERT_TRUE (file.replaceWithText (releaseAnswer));
    // toString (false) gives the URL without any parameters appended.
    const auto fileUrl = juce::URL (file).toString (false);

    // A listener that an FTP client would connect to and then wait on.
    juce::StreamingSocket ftpServer;
    // Port 0 lets the system pick a free port, which is read back for the URL.
    ASSERT_TRUE (ftpServer.createListener (0, "127.0.0.1"));
    const auto ftpUrl = "ftp://127.0.0.1:" + juce::String (ftpServer.getBoundPort()) + "/latest.json";

    FixtureServer server;
    server.setRoute ("/to-ftp", Route::redirect (302, ftpUrl));
    server.setRoute ("/to-file", Route::redirect (307, fileUrl));
    // The refused scheme comes at the second hop here, after a redirect between two http addresses
    // has already been followed.
    server.setRoute ("/to-ftp-later", Route::redirect (301, "/to-ftp"));

    struct Case
    {
        juce::String address;
        int requests;
    };

    // The request counts are what reaches the fixture server: none for a direct file: or ftp:
    // address, one for a single redirect, and two when /to-ftp-later passes through /to-ftp.
    const Case cases[] = {
        { fileUrl,                          0 },
        { ftpUrl,                           0 },
        { server.urlFor ("/to-file"),       1 },
        { server.urlFor ("/to-ftp"),        1 },
        { server.urlFor ("/to-ftp-later"),  2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.address);
        // Cleared each case, so the count covers only this case's query.
        server.clearRequests();

        const Query query (c.address, "ostwick/dorvel", staleRelease());

        EXPECT_EQ (query.result.getErrorMessage(), unreachable);
        EXPECT_EQ (query.release.tag, "old");
        EXPECT_EQ (server.getRequestCount(), c.requests);
        // A zero-timeout wait on the listener returns 0 when no connection is pending.
        EXPECT_EQ (ftpServer.waitUntilReady (true, 0), 0) << "nothing connected to the FTP address";
    }
}

// However a server lays out a redirect's head: Location first or alone, with
// or without a blank after the colon.
TEST (ReleaseQuery, FollowsARedirectWhateverTheLayoutOfItsHead)
{
    FixtureServer server;
    server.setRoute ("/latest", Route::text (200, releaseAnswer));

    // In the second head the colon has no blank and there is no Content-Length. In the third the
    // header name is lower case and comes after Content-Length.
    const juce::String heads[] = {
        "HTTP/1.1 302 Found\r\nLocation: /latest\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 301 Moved Permanently\r\nLocation:/latest\r\n\r\n",
        "HTTP/1.1 307 Temporary Redirect\r\nContent-Length: 0\r\nlocation:/latest\r\n\r\n",
    };

    for (const auto& head : heads)
    {
        SCOPED_TRACE (head);
        // The head goes out as written, so its layout reaches the client as it stands.
        server.setRoute ("/moved", Route::rawBytes (head));

        const Query query (server.urlFor ("/moved"));

        EXPECT_TRUE (query.result.wasOk()) << query.result.getErrorMessage();
        EXPECT_EQ (query.release.tag, "v1.4.0");
    }
}

// libcurl refuses an answer without a status line (HTTP/0.9), so JUCE gives
// no stream for it: that is an unreachable server, not an answer.
TEST (ReleaseQuery, AnswerWithoutAStatusLineIsNoStream)
{
    FixtureServer server;
    server.setRoute ("/latest", Route::rawBytes (releaseAnswer));

    const Query query (server.urlFor ("/latest"));

    EXPECT_EQ (query.result.getErrorMessage(), unreachable);
    // The server was reached once, yet the result is the same as for no server at all.
    EXPECT_EQ (server.getRequestCount(), 1);
}

TEST (ReleaseQuery, FillsTheReleaseFromTheAnswer)
{
    FixtureServer server;
    server.setRoute ("/latest", Route::text (200, releaseAnswer));

    const Query query (server.urlFor ("/latest"));

    ASSERT_TRUE (query.result.wasOk()) << query.result.getErrorMessage();
    // The version is the tag without its leading "v", and the Windows asset is chosen although the
    // macOS one is listed first.
    EXPECT_EQ (query.release.version, "1.4.0");
    EXPECT_EQ (query.release.tag, "v1.4.0");
    EXPECT_EQ (query.release.notes, "Faster start.");
    EXPECT_EQ (query.release.pageUrl, "https://example.invalid/releases/v1.4.0");
    EXPECT_EQ (query.release.assetName, "Dorvel-1.4.0-Windows-x64.zip");
    EXPECT_EQ (query.release.downloadUrl, "http://127.0.0.1:1/win.zip");
    EXPECT_EQ (query.release.size, 123456);
    EXPECT_EQ (query.release.sha256, "abcdef");
}

TEST (ReleaseQuery, AnswerNestedTooDeeplyIsUnexpected)
{
    // 100,000 opening brackets and then as many closing ones: well-formed JSON, yet nested deeper
    // than the answer may be.
    std::string deep (100000, '[');
    deep.append (100000, ']');

    FixtureServer server;
    server.setRoute ("/latest", Route::text (200, juce::String (deep)));

    const Query query (server.urlFor ("/latest"));

    EXPECT_EQ (query.result.getErrorMessage(), unexpected);
}

TEST (ReleaseQuery, AnswerTooLongToBeAReleaseIsUnexpected)
{
    // 16 MiB, that is 16,777,216 bytes; a body of exactly this length is accepted.
    const juce::int64 limit = 16 * 1024 * 1024;
    // releaseAnswer is all ASCII, so its length in characters equals its length in bytes and the
    // padded text is exactly length bytes.
    const auto padded = [&] (juce::int64 length)
    {
        // The release answer, then spaces up to the length wanted.
        return releaseAnswer + juce::String::repeatedString (" ", (int) (length - releaseAnswer.length()));
    };

    FixtureServer server;
    server.setRoute ("/longest", Route::text (200, padded (limit)));
    server.setRoute ("/longer", Route::text (200, padded (limit + 1)));
    // Over the limit but a 404, so the status message comes first and the length is never checked.
    server.setRoute ("/missing", Route::text (404, padded (limit + 1)));

    const Query longest (server.urlFor ("/longest"));
    EXPECT_TRUE (longest.result.wasOk()) << longest.result.getErrorMessage();

    const Query longer (server.urlFor ("/longer"), "ostwick/dorvel", staleRelease());
    EXPECT_EQ (longer.result.getErrorMessage(), unexpected);
    EXPECT_TRUE (isDefault (longer.release)) << "a refused answer is parsed as nothing";

    const Query missing (server.urlFor ("/missing"));
    EXPECT_EQ (missing.result.getErrorMessage(), "No published release yet.") << "the status still decides first";
}

// A tag is laid out in the window's headline and button; one of megabytes
// takes gigabytes there, so past 1,024 characters it is no release at all.
TEST (ReleaseQuery, TagLongerThanAnyRealOneIsUnexpected)
{
    struct Case
    {
        const char* name;
        juce::String tag;
        bool accepted;
    };

    const auto digits = [] (int count) { return juce::String::repeatedString ("0", count); };
    // "é" takes two bytes in UTF-8, so 1,024 of them are 2,048 bytes. Accepting that tag shows the
    // limit counts characters, not bytes.
    const juce::String eAcute { juce::CharPointer_UTF8 ("\xc3\xa9") };

    // "v1." plus 1,021 digits is 1,024 characters, which is accepted; with 1,022 digits it is
    // 1,025 and refused.
    const Case cases[] = {
        { "1,024 characters",                  "v1." + digits (1021),                       true },
        { "1,024 characters of two bytes",     juce::String::repeatedString (eAcute, 1024), true },
        { "1,025 characters",                  "v1." + digits (1022),                       false },
        { "12 MB",                             "v1." + digits (12 * 1024 * 1024),           false },
    };

    FixtureServer server;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Only tag_name's value is "v1.4.0" in quotes, since html_url ends with "/v1.4.0" and has
        // no quote before the "v". Only the tag is replaced.
        server.setRoute ("/latest", Route::text (200, releaseAnswer.replace ("\"v1.4.0\"", "\"" + c.tag + "\"")));

        const Query query (server.urlFor ("/latest"), "ostwick/dorvel", staleRelease());

        if (c.accepted)
        {
            EXPECT_TRUE (query.result.wasOk()) << query.result.getErrorMessage();
            EXPECT_EQ (query.release.tag, c.tag);
            // The asset is still chosen by its name, whatever the tag's length.
            EXPECT_EQ (query.release.assetName, "Dorvel-1.4.0-Windows-x64.zip");
        }
        else
        {
            EXPECT_EQ (query.result.getErrorMessage(), unexpected);
            EXPECT_TRUE (isDefault (query.release)) << "an answer that is read resets the release first";
        }
    }
}

//==============================================================================
juce::String withAssets (const juce::String& assets)
{
    // The tag "v1.4" gives the version "1.4" seen in the no-build message. assets is inserted as
    // raw text, so a case can pass something other than an array.
    return R"({"tag_name": "v1.4", "body": "notes", "html_url": "page", "assets": )" + assets + "}";
}

juce::String asset (const juce::String& name, const juce::String& extra = {})
{
    // The download URL is "url:" plus the name, so a test can check that the URL came from the
    // chosen asset. extra, if given, begins with a comma and adds fields to the same object.
    return R"({"name": ")" + name + R"(", "browser_download_url": "url:)" + name + "\"" + extra + "}";
}

TEST (ReleaseQuery, ChoosesTheFirstAssetForThePlatform)
{
    struct Case
    {
        const char* name;
        juce::String answer;
        juce::String chosen;        // empty: no asset chosen
    };

    // A name must start with "Dorvel-", contain the platform word after a dash, and end in .zip,
    // .tar.gz or .tgz, in any case. A slash or backslash rules it out. The first fitting asset in
    // array order wins, and one that doesn't fit is skipped rather than failing the query. Each
    // backslash pair in the source is one escaped backslash in the JSON, so the name holds a
    // single backslash.
    const Case cases[] = {
        { "x64 zip",              withAssets ("[" + asset ("Dorvel-1.4-Windows-x64.zip") + "]"),         "Dorvel-1.4-Windows-x64.zip" },
        { "lower case tar.gz",    withAssets ("[" + asset ("dorvel-1.4-windows.TAR.GZ") + "]"),          "dorvel-1.4-windows.TAR.GZ" },
        { "tgz",                  withAssets ("[" + asset ("Dorvel-Windows.tgz") + "]"),                 "Dorvel-Windows.tgz" },
        { "macOS",                withAssets ("[" + asset ("Dorvel-1.4-macOS.zip") + "]"),               "" },
        { "7z",                   withAssets ("[" + asset ("Dorvel-1.4-Windows.7z") + "]"),              "" },
        { "win64",                withAssets ("[" + asset ("Dorvel-1.4-win64.zip") + "]"),               "" },
        { "prefix before Dorvel", withAssets ("[" + asset ("Setup-Dorvel-1.4-Windows.zip") + "]"),       "" },
        { "gz alone",             withAssets ("[" + asset ("Dorvel-1.4-Windows.gz") + "]"),              "" },
        { "exe",                  withAssets ("[" + asset ("Dorvel-1.4-Windows.exe") + "]"),             "" },
        { "no dash before word",  withAssets ("[" + asset ("Dorvel-1.4Windows.zip") + "]"),              "" },
        { "slash in name",        withAssets ("[" + asset ("Dorvel-1/../../../x-Windows.zip") + "]"),    "" },
        { "backslash in name",    withAssets ("[" + asset ("Dorvel-1\\\\..\\\\x-Windows.zip") + "]"),    "" },
        { "no name",              withAssets (R"([{"browser_download_url": "url"}])"),                   "" },
        { "name not text",        withAssets (R"([{"name": 7, "browser_download_url": "url"}])"),        "" },
        { "asset not an object",  withAssets (R"(["Dorvel-1.4-Windows.zip"])"),                         "" },
        { "array order decides",  withAssets ("[" + asset ("Dorvel-1.4-Windows.tar.gz") + ", "
                                                  + asset ("Dorvel-1.4-Windows.zip") + "]"),             "Dorvel-1.4-Windows.tar.gz" },
        { "unsafe one skipped",   withAssets ("[" + asset ("Dorvel-1/../x-Windows.zip") + ", "
                                                  + asset ("Dorvel-1.4-Windows.zip") + "]"),             "Dorvel-1.4-Windows.zip" },
        { "empty assets",         withAssets ("[]"),                                                     "" },
        { "assets not an array",  withAssets (R"({"name": "Dorvel-1.4-Windows.zip"})"),                "" },
        { "no assets",            R"({"tag_name": "v1.4", "body": "notes", "html_url": "page"})",        "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto json = dorvel::parseJson (c.answer);
        // Asserted so that a typo in a case's JSON shows up as itself and not as a wrong choice.
        ASSERT_TRUE (json.isObject()) << c.answer;

        Release release;
        const auto result = parseRelease (json, "Windows", release);

        // Whatever was chosen, the release's own fields are read first.
        EXPECT_EQ (release.version, "1.4");
        EXPECT_EQ (release.tag, "v1.4");
        EXPECT_EQ (release.notes, "notes");
        EXPECT_EQ (release.pageUrl, "page");

        if (c.chosen.isEmpty())
        {
            // When no asset fits, the message carries the version and platform word and both asset
            // fields stay empty.
            EXPECT_EQ (result.getErrorMessage(), "Dorvel 1.4 has no Windows build.");
            EXPECT_EQ (release.assetName, "");
            EXPECT_EQ (release.downloadUrl, "");
        }
        else
        {
            EXPECT_TRUE (result.wasOk()) << result.getErrorMessage();
            EXPECT_EQ (release.assetName, c.chosen);
            EXPECT_EQ (release.downloadUrl, "url:" + c.chosen);
        }
    }
}

TEST (ReleaseQuery, ChosenAssetWithoutAddressFailsEvenIfALaterOneWouldServe)
{
    // The first asset has a fitting name but no browser_download_url; the second would serve.
    const auto answer = withAssets (R"([{"name": "Dorvel-1.4-Windows.zip", "size": 9}, )"
                                    + asset ("Dorvel-1.4-Windows.tgz") + "]");
    Release release;
    const auto result = parseRelease (dorvel::parseJson (answer), "Windows", release);

    EXPECT_EQ (result.getErrorMessage(), "Dorvel 1.4 has no Windows build.");
    // The first asset's name and size are kept: the asset is chosen by name first, and its size is
    // read even though its address is missing.
    EXPECT_EQ (release.assetName, "Dorvel-1.4-Windows.zip");
    EXPECT_EQ (release.size, 9);
}

TEST (ReleaseQuery, ReadsSizeAndDigestOfTheChosenAsset)
{
    struct Case
    {
        const char* name;
        juce::String extra;
        juce::int64 size;
        juce::String sha256;
    };

    // The "sha256:" prefix matches in any case, and the rest after the first colon is kept in
    // lower case. Another algorithm or an empty value gives an empty digest. An absent or null
    // size gives 0, and 5,000,000,000 is kept whole.
    const Case cases[] = {
        { "upper-case digest",     R"(, "size": 42, "digest": "SHA256:ABCDEF")",         42, "abcdef" },
        { "mixed-case prefix",     R"(, "size": 42, "digest": "Sha256:0a1B")",           42, "0a1b" },
        { "sha512",                R"(, "size": 42, "digest": "sha512:abcdef")",         42, "" },
        { "prefix alone",          R"(, "size": 42, "digest": "sha256:")",               42, "" },
        { "no digest",             R"(, "size": 42)",                                    42, "" },
        { "null digest",           R"(, "size": 42, "digest": null)",                    42, "" },
        { "everything after the first colon", R"(, "digest": "sha256:ab:cd")",            0, "ab:cd" },
        { "no size",               R"(, "digest": "sha256:ab")",                          0, "ab" },
        { "null size",             R"(, "size": null)",                                   0, "" },
        { "size beyond 32 bits",   R"(, "size": 5000000000)",                    5000000000, "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Release release;
        const auto result = parseRelease (dorvel::parseJson (withAssets ("[" + asset ("Dorvel-1.4-Windows.zip", c.extra) + "]")),
                                          "Windows", release);

        EXPECT_TRUE (result.wasOk()) << result.getErrorMessage();
        EXPECT_EQ (release.size, c.size);
        EXPECT_EQ (release.sha256, c.sha256);
    }
}

TEST (ReleaseQuery, AnswerThatIsNoReleaseLeavesAnEmptyRelease)
{
    // The last two are objects without a tag_name key. In NormalisesTheTag a tag_name of null is
    // still read, as an empty tag, but a missing key makes the answer unexpected.
    for (const auto* answer : { "[]", "{}", "not json", "", "null", "7", R"("text")", R"([{"tag_name": "v1"}])",
                                R"({"name": "v1.4", "assets": []})" })
    {
        SCOPED_TRACE (answer);
        auto release = staleRelease();

        const auto result = parseRelease (dorvel::parseJson (answer), "Windows", release);

        EXPECT_EQ (result.getErrorMessage(), unexpected);
        EXPECT_TRUE (isDefault (release));
    }
}

TEST (ReleaseQuery, NormalisesTheTag)
{
    struct Case
    {
        const char* tagJson;
        juce::String tag;
        juce::String version;
    };

    // The tag is kept as given, with numbers turned to text and null to empty. The version is the
    // tag trimmed, with every leading "v" or "V" removed; a "v" after the start stays.
    const Case cases[] = {
        { R"("v1.2.3")",     "v1.2.3",     "1.2.3" },
        { R"(" V2.0 ")",     " V2.0 ",     "2.0" },
        { R"("vv1")",        "vv1",        "1" },
        { R"("vV2")",        "vV2",        "2" },
        { R"("1.0v")",       "1.0v",       "1.0v" },
        { R"("v1.0-rc v2")", "v1.0-rc v2", "1.0-rc v2" },
        { R"(null)",         "",           "" },
        { R"(12)",           "12",         "12" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.tagJson);
        Release release;
        const auto result = parseRelease (dorvel::parseJson (juce::String (R"({"tag_name": )") + c.tagJson + "}"),
                                          "Windows", release);

        // No case has assets, so each ends in the no-build message, which shows the normalised
        // version.
        EXPECT_EQ (result.getErrorMessage(), "Dorvel " + c.version + " has no Windows build.");
        EXPECT_EQ (release.tag, c.tag);
        EXPECT_EQ (release.version, c.version);
    }
}

// The answer may be up to 16 MB of whatever the server sends; taking one "v"
// after another off such a tag would copy the rest each time and keep the
// check busy for hours.
TEST (ReleaseQuery, TagOfManyLeadingVsIsNormalisedPromptly)
{
    // 300,000 leading "v"s; both normaliseVersion and compareVersions must get past them within
    // two seconds.
    const auto tag = juce::String::repeatedString ("v", 300000) + "1.2";
    const auto started = juce::Time::getMillisecondCounter();

    EXPECT_EQ (normaliseVersion (tag), "1.2");
    EXPECT_EQ (compareVersions (tag, "1.2"), 0);
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 2000u);
}

TEST (ReleaseQuery, ChoosesByThePlatformWordItIsGiven)
{
    const auto answer = dorvel::parseJson (withAssets ("[" + asset ("Dorvel-1.4-Windows.zip") + ", "
                                                       + asset ("Dorvel-1.4-macOS.zip") + "]"));
    Release release;

    EXPECT_TRUE (parseRelease (answer, "macOS", release).wasOk());
    EXPECT_EQ (release.assetName, "Dorvel-1.4-macOS.zip");

    // A platform word that no asset name carries gives the no-build message for that word.
    EXPECT_EQ (parseRelease (answer, "Linux", release).getErrorMessage(), "Dorvel 1.4 has no Linux build.");
}

TEST (ReleaseQuery, SmallHelpers)
{
    // The test expects the build it runs in to name itself "Windows".
    EXPECT_EQ (platformName(), "Windows");

    // The extension is checked without regard to case, and a bare ".zip" counts. "a.zip.sig" fails
    // because the name must end with the extension, and "zip" fails because it has no dot.
    for (const auto* name : { "a.zip", "a.ZIP", "a.tar.gz", "a.TAR.Gz", "a.tgz", "a.TGZ", ".zip" })
        EXPECT_TRUE (isSupportedArchive (name)) << name;

    for (const auto* name : { "", "a.gz", "a.7z", "a.exe", "a.zip.sig", "a.tar", "zip" })
        EXPECT_FALSE (isSupportedArchive (name)) << name;
}

} // namespace
