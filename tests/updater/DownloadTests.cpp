/*
 * Drives the updater's downloadAsset and verifyDownload against a local FixtureServer whose routes
 * serve generated bytes, redirects, hand-written response heads, slow or cut bodies and error
 * statuses. DownloadTest gives each test a fresh server, a temporary folder and a target inside a
 * staging folder that doesn't exist yet, and wraps downloadAsset so that every progress report is
 * recorded. Each test then checks the target's bytes or its absence, the exact error message, the
 * recorded fractions and the requests the server saw. Cases that need a slow name lookup or a full
 * disk run in a separate program through Probe, with ProbeOptions choosing the preloaded library.
 * VerifyTest writes a small archive and checks that the size is compared before the SHA-256
 * digest, and that a cancel stops the hashing part way.
 */
#include "DownloadLimit.h"

#include "FixtureServer.h"
#include "GuardedJson.h"
#include "Probe.h"
#include "RefusingPort.h"
#include "TemporaryFolder.h"

#include <juce_cryptography/juce_cryptography.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>
#include <vector>

namespace
{

using namespace dorvel::updater;
using dorvel::test::FixtureServer;
using dorvel::test::Probe;
using dorvel::test::TemporaryFolder;
using Route = FixtureServer::Route;

// Used as the release's asset name and again to build the expected "Couldn't download ..."
// messages, so both always agree.
constexpr auto assetName = "Dorvel-1.2.0-Windows.zip";

//==============================================================================
class DownloadTest : public ::testing::Test
{
protected:
    // A size of 0 stands for a release that gives no size; tests use it to make the download take
    // its total from the server's length, or go without one.
    Release releaseFor (const juce::String& path, juce::int64 size = 0) const
    {
        Release release;
        release.version = "1.2.0";
        release.assetName = assetName;
        release.downloadUrl = server.urlFor (path);
        release.size = size;
        return release;
    }

    /** Downloads with a callback that records every fraction it is given. */
    juce::Result download (const Release& release, std::vector<double>& fractions, bool goOn = true)
    {
        // The callback records each fraction and gives the same answer every time; with goOn false
        // the very first call already asks to stop.
        return downloadAsset (release, target, [&fractions, goOn] (double fraction)
        {
            fractions.push_back (fraction);
            return goOn;
        });
    }

    /** The fractions given once the total was known; a busy report (outside 0
        to 1) only says that the download is still waiting or its total unknown.
    */
    static std::vector<double> progressIn (const std::vector<double>& fractions)
    {
        // Only negative reports are dropped, so an empty result means that no fraction with a
        // known total was ever given.
        std::vector<double> progress;
        std::copy_if (fractions.begin(), fractions.end(), std::back_inserter (progress), [] (double f) { return f >= 0.0; });
        return progress;
    }

    static juce::MemoryBlock contentsOf (const juce::File& file)
    {
        juce::MemoryBlock data;
        file.loadFileAsData (data);
        return data;
    }

    // Declared before temp and target and in this order: members are built in declaration order,
    // and target is made from temp. The staging folder in target's path doesn't exist at the
    // start, so a passing download has had to make it.
    FixtureServer server;
    TemporaryFolder temp;
    juce::File target = temp / "staging/Dorvel-1.2.0-Windows.zip";
};

//==============================================================================
TEST_F (DownloadTest, WritesTheWholeBodyAndReportsProgressAfterEveryChunk)
{
    // With 64 KiB chunks this body takes 1'000'000 / 65536 = 15 full chunks (integer division)
    // plus a partial one.
    constexpr juce::int64 length = 1'000'000;
    server.setRoute ("/asset", Route::generated (length));

    std::vector<double> reports;
    const auto result = download (releaseFor ("/asset", length), reports);
    const auto fractions = progressIn (reports);

    ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
    EXPECT_EQ (contentsOf (target), FixtureServer::patternBytes (length));

    // At least one report per full chunk: 15 here.
    ASSERT_GE (fractions.size(), (size_t) (length / 65536));
    // Above 0 at the first report: progress is reported after a chunk is written, never before any
    // data.
    EXPECT_GT (fractions.front(), 0.0);
    EXPECT_DOUBLE_EQ (fractions.back(), 1.0);

    // Strictly increasing: no chunk is reported twice and no report goes back.
    for (size_t i = 1; i < fractions.size(); ++i)
        EXPECT_GT (fractions[i], fractions[i - 1]);

    // Exactly one request, which carries the updater's User-Agent and an Accept that asks for the
    // raw bytes.
    ASSERT_EQ (server.getRequestCount(), 1);
    const auto request = server.getRequests()[0];
    EXPECT_EQ (request.method, "GET");
    EXPECT_EQ (request.header ("User-Agent"), "Dorvel-Patcher");
    EXPECT_EQ (request.header ("Accept"), "application/octet-stream");
}

TEST_F (DownloadTest, TakesTheTotalFromTheStreamWhenTheReleaseGivesNoSize)
{
    // The release gives no size but the server sends its length, so the last report still reaches
    // exactly 1.
    server.setRoute ("/asset", Route::generated (200'000));

    std::vector<double> fractions;
    ASSERT_TRUE (download (releaseFor ("/asset"), fractions).wasOk());

    ASSERT_FALSE (fractions.empty());
    EXPECT_DOUBLE_EQ (fractions.back(), 1.0);
}

TEST_F (DownloadTest, FollowsRedirects)
{
    server.setRoute ("/files/asset", Route::generated (70'000));

    // Where each Location leads is resolved against the address that sent it.
    const juce::String locations[] = {
        server.urlFor ("/files/asset"),
        "//127.0.0.1:" + juce::String (server.getPort()) + "/files/asset",
        "/files/asset",
        "asset",
        "HTTP://127.0.0.1:" + juce::String (server.getPort()) + "/files/asset",
    };

    // Each form has to lead to the same archive. "asset" is resolved against
    // "/files/moved?from=here", giving "/files/asset" with the query dropped. The upper-case
    // scheme must still count as http.
    for (const auto& location : locations)
    {
        SCOPED_TRACE (location);
        // Replacing the route each round reuses one redirect address for all five forms, and each
        // download overwrites the same target.
        server.setRoute ("/files/moved?from=here", Route::redirect (308, location));

        std::vector<double> fractions;
        const auto result = download (releaseFor ("/files/moved?from=here", 70'000), fractions);

        ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
        EXPECT_EQ (contentsOf (target), FixtureServer::patternBytes (70'000));
    }
}

// However a server lays out a redirect's head: Location first or alone, with
// or without a blank after the colon, in any case.
TEST_F (DownloadTest, FollowsARedirectWhateverTheLayoutOfItsHead)
{
    server.setRoute ("/files/asset", Route::generated (70'000));

    struct Case
    {
        const char* what;
        juce::String head;
    };

    // Each head goes between the status line and "Connection: close"; no body follows, so the
    // Location header alone has to lead on.
    const Case layouts[] = {
        { "Location first",             "Location: /files/asset\r\nContent-Length: 0\r\n" },
        { "Location alone",             "Location: /files/asset\r\n" },
        { "no blank after the colon",   "Date: Sat, 12 Dec 2026 10:00:00 GMT\r\nLocation:/files/asset\r\nContent-Length: 0\r\n" },
        { "first, no blank, lower case", "location:/files/asset\r\nContent-Length: 0\r\n" },
        { "blanks around the value",    "Content-Length: 0\r\nLocation:   /files/asset   \r\n" },
    };

    // Five statuses times five layouts: 25 downloads, each of which must end with the whole 70'000
    // bytes.
    for (const auto status : { 301, 302, 303, 307, 308 })
    {
        for (const auto& layout : layouts)
        {
            SCOPED_TRACE (juce::String (status) + ", " + layout.what);
            server.setRoute ("/moved", Route::rawBytes ("HTTP/1.1 " + juce::String (status) + " Moved\r\n"
                                                        + layout.head + "Connection: close\r\n\r\n"));

            std::vector<double> fractions;
            const auto result = download (releaseFor ("/moved", 70'000), fractions);

            ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
            EXPECT_EQ (contentsOf (target), FixtureServer::patternBytes (70'000));
        }
    }
}

// A head that goes on without end is no answer: the download fails at once
// instead of holding the memory it fills.
TEST_F (DownloadTest, AHeadLongerThanAnyRealOneFails)
{
    // About 100 KB of headers: more than any real answer, yet less than
    // libcurl's own bound.
    juce::String manyHeaders;

    // Each line is about 35 bytes (the prefix, up to four digits, a colon and blank, 20 letters,
    // CRLF), so 3'000 of them make roughly 100 KB.
    for (int i = 0; i < 3'000; ++i)
        manyHeaders << "X-Filler-" << i << ": " << juce::String::repeatedString ("x", 20) << "\r\n";

    server.setRoute ("/many-headers", Route::rawBytes ("HTTP/1.1 200 OK\r\n" + manyHeaders
                                                       + "Content-Length: 5\r\nConnection: close\r\n\r\nbytes"));
    // The first 40'000 characters of the same headers: a long head that must still be accepted.
    server.setRoute ("/some-headers", Route::rawBytes ("HTTP/1.1 200 OK\r\n" + manyHeaders.substring (0, 40'000)
                                                       + "Content-Length: 5\r\nConnection: close\r\n\r\nbytes"));

    std::vector<double> fractions;
    EXPECT_EQ (download (releaseFor ("/many-headers"), fractions).getErrorMessage(),
               "Couldn't download " + juce::String (assetName) + ".");
    // The rejected head leaves no target behind.
    EXPECT_FALSE (target.exists());

    const auto result = download (releaseFor ("/some-headers"), fractions);
    EXPECT_TRUE (result.wasOk()) << "a long head that real servers may send is read: " << result.getErrorMessage();
}

TEST_F (DownloadTest, ARedirectWithoutALocationFailsAndWritesNothing)
{
    // A redirect status with a body but no Location header.
    server.setRoute ("/moved", Route::text (302, "<html>moved, but not said where</html>"));

    std::vector<double> fractions;
    const auto result = download (releaseFor ("/moved"), fractions);

    EXPECT_EQ (result.getErrorMessage(), "Couldn't download " + juce::String (assetName) + ".");
    EXPECT_FALSE (target.exists());
}

TEST_F (DownloadTest, FollowsTenRedirectsAndNotAnEleventh)
{
    // A chain of hops where "/hopN" sends the client on to "/hopN-1" and
    // "/hop1" to the archive, so starting at "/hopN" takes N redirects.
    constexpr juce::int64 length = 70'000;
    // One hop past the ten that are followed.
    constexpr int longestChain = 11;
    const int statuses[] = { 301, 302, 303, 307 };

    server.setRoute ("/asset", Route::generated (length));

    // statuses[i % 4] gives hop1 302, hop2 303, hop3 307, hop4 301 and so on, so every chain mixes
    // the redirect statuses.
    for (int i = 1; i <= longestChain; ++i)
        server.setRoute ("/hop" + juce::String (i),
                         Route::redirect (statuses[i % 4], server.urlFor (i == 1 ? "/asset" : "/hop" + juce::String (i - 1))));

    struct Case
    {
        int hops;
        bool followed;
    };

    // Starting at /hop1 makes 2 requests and at /hop10 makes 11; at /hop11 it also makes 11, all
    // of them to hops.
    const Case cases[] = { { 1, true }, { 10, true }, { 11, false } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.hops) + " redirects");
        // Cleared so that each case counts only its own requests.
        server.clearRequests();
        // An earlier file is put in place each round, so the failing case shows that a failed
        // download removes it.
        ASSERT_TRUE (target.create().wasOk() && target.replaceWithText ("an earlier download"));

        std::vector<double> fractions;
        const auto result = download (releaseFor ("/hop" + juce::String (c.hops), length), fractions);
        const auto requests = server.getRequests();

        for (const auto& request : requests)
            EXPECT_EQ (request.header ("Accept"), "application/octet-stream") << "every hop carries our headers: " << request.path;

        if (c.followed)
        {
            ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
            EXPECT_EQ (contentsOf (target), FixtureServer::patternBytes (length));
            // One request per hop plus the one for the archive.
            EXPECT_EQ ((int) requests.size(), c.hops + 1);
            continue;
        }

        // libcurl stops at the eleventh redirect without a stream, and a
        // redirect's status is below 400, so the message names no status.
        EXPECT_EQ (result.getErrorMessage(), "Couldn't download " + juce::String (assetName) + ".");
        EXPECT_FALSE (target.exists()) << "neither the earlier download nor a part of this one stays";
        // No fraction with a known total was reported, since no body was ever read.
        EXPECT_TRUE (progressIn (fractions).empty());
        EXPECT_EQ ((int) requests.size(), longestChain) << "the archive itself is never asked for";
        EXPECT_TRUE (std::none_of (requests.begin(), requests.end(), [] (const auto& r) { return r.path == "/asset"; }));
    }
}

TEST_F (DownloadTest, FetchesTheAddressExactlyAsGiven)
{
    // The route is registered under the percent-escaped query, so the 1000 bytes arrive only if
    // the address is sent as given, with %2F and %3D neither decoded nor escaped again. The
    // callback is empty here.
    server.setRoute ("/asset?X-Amz-Credential=a%2Fb&sig=c%3D", Route::generated (1000));

    const auto result = downloadAsset (releaseFor ("/asset?X-Amz-Credential=a%2Fb&sig=c%3D", 1000), target, {});

    ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
    EXPECT_EQ (target.getSize(), 1000);
}

TEST_F (DownloadTest, AnErrorStatusFailsAndLeavesNoFileEvenWhereOneWas)
{
    // Each status must name itself in the message.
    for (const auto status : { 404, 403, 500 })
    {
        SCOPED_TRACE (status);
        server.setRoute ("/asset", Route::text (status, "Not here"));
        // Creating and writing the target each round puts an older file in place that the failure
        // has to remove.
        target.create();
        ASSERT_TRUE (target.replaceWithText ("an earlier download"));

        std::vector<double> fractions;
        const auto result = download (releaseFor ("/asset", 100), fractions);

        EXPECT_EQ (result.getErrorMessage(), "Couldn't download " + juce::String (assetName) + " (HTTP " + juce::String (status) + ").");
        EXPECT_FALSE (target.exists());
        EXPECT_TRUE (progressIn (fractions).empty());
    }
}

TEST_F (DownloadTest, NoConnectionFailsWithoutAStatus)
{
    // The port is bound but never listens, so the connection is refused; with no answer there is
    // no status to name in the message.
    const dorvel::test::RefusingPort port;
    auto release = releaseFor ("/asset");
    release.downloadUrl = port.urlFor ("/asset");

    std::vector<double> fractions;
    const auto result = download (release, fractions);

    EXPECT_EQ (result.getErrorMessage(), "Couldn't download " + juce::String (assetName) + ".");
    EXPECT_FALSE (target.exists());
}

TEST_F (DownloadTest, ATargetThatCantBeWrittenIsNamedWithoutAFullStop)
{
    server.setRoute ("/asset", Route::generated (1000));
    // A plain file where the staging folder should be, so the target's parent can't be made.
    const auto notAFolder = temp / "file";
    ASSERT_TRUE (notAFolder.replaceWithText ("a file where the folder should be"));
    target = notAFolder.getChildFile ("Dorvel-1.2.0-Windows.zip");

    std::vector<double> fractions;
    const auto result = download (releaseFor ("/asset", 1000), fractions);

    // This message ends with the full path and no full stop, and no progress is reported because
    // writing fails before any chunk is kept.
    EXPECT_EQ (result.getErrorMessage(), "Couldn't write " + target.getFullPathName());
    EXPECT_TRUE (progressIn (fractions).empty());
}

TEST_F (DownloadTest, AnEmptyBodyFailsAndLeavesAnEmptyFile)
{
    // A 200 answer with an empty body.
    server.setRoute ("/asset", Route::text (200, {}));

    std::vector<double> fractions;
    const auto result = download (releaseFor ("/asset", 100), fractions);

    EXPECT_EQ (result.getErrorMessage(), "The download was empty. Try again.");
    // Unlike the other failures, the empty file is left in place.
    EXPECT_TRUE (target.existsAsFile());
    EXPECT_EQ (target.getSize(), 0);
    EXPECT_TRUE (progressIn (fractions).empty());
}

TEST_F (DownloadTest, WithNoSizeKnownEveryChunkIsReportedAsBusy)
{
    constexpr juce::int64 length = 300'000;
    // The second argument leaves out the length; with the release giving no size either, no total
    // is ever known.
    server.setRoute ("/asset", Route::generated (length, false));

    std::vector<double> fractions;
    const auto result = download (releaseFor ("/asset"), fractions);

    ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
    EXPECT_EQ (contentsOf (target), FixtureServer::patternBytes (length));
    // 300'000 / 65536 is 4 in integer division, so at least four busy reports.
    EXPECT_GE (fractions.size(), (size_t) (length / 65536)) << "a call after every chunk";
    EXPECT_TRUE (progressIn (fractions).empty()) << "a busy bar, which juce::ProgressBar shows for values outside 0 to 1";
}

//==============================================================================
// A server that sends without end would fill the disk; the download stops as
// soon as it has brought more than it may, and keeps nothing of it.
TEST_F (DownloadTest, ABodyLongerThanItMayBeFailsAsSoonAsItPassesTheBound)
{
    // The test passes its own bound of 300'000 bytes, which the message shows as 293.0 KB (300'000
    // / 1024 is about 292.97).
    constexpr auto endless = std::numeric_limits<juce::int64>::max();
    constexpr juce::int64 smallBoundForTheTest = 300'000;

    server.setRoute ("/endless", Route::generated (endless, false));
    server.setRoute ("/longer", Route::generated (150'000, false));

    // The server's own length lifts no bound: 12 GiB announced, and no end.
    auto endlessAnnouncedHuge = Route::generated (endless);
    // Cast before the shift: 12 << 30 is 12'884'901'888, which doesn't fit in an int.
    endlessAnnouncedHuge.announcedLength = (juce::int64) 12 << 30;
    server.setRoute ("/endless-announced-12-gib", endlessAnnouncedHuge);

    struct Case
    {
        const char* what;
        const char* path;
        juce::int64 size;
        juce::String expected;
    };

    // With a size in the release, the bound is that size and the message names it; with none, the
    // test's bound applies, even when the server announces 12 GiB.
    const Case cases[] = {
        { "endless, size announced",   "/endless",                  1000,    "The download was larger than the release says (more than 1000 bytes). Try again." },
        { "endless, no size known",    "/endless",                  0,       "The download went on past 293.0 KB and was stopped. Try again." },
        { "longer than announced",     "/longer",                   100'000, "The download was larger than the release says (more than 100000 bytes). Try again." },
        { "endless, 12 GiB from the server", "/endless-announced-12-gib", 0, "The download went on past 293.0 KB and was stopped. Try again." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        std::vector<double> fractions;
        const auto started = juce::Time::getMillisecondCounter();

        // A download that the bound doesn't stop is cancelled after a while,
        // so that a failing test writes no gigabytes either.
        const auto result = downloadAsset (releaseFor (c.path, c.size), target, [&fractions, started] (double fraction)
        {
            fractions.push_back (fraction);
            // Unsigned subtraction of the millisecond counter stays right across a wrap; after 5 s
            // the callback asks to stop.
            return juce::Time::getMillisecondCounter() - started < 5000u;
        }, smallBoundForTheTest);

        EXPECT_EQ (result.getErrorMessage(), c.expected);
        EXPECT_FALSE (target.exists());
        // Ending within 5 s shows that the bound stopped the download, not the callback.
        EXPECT_LT (juce::Time::getMillisecondCounter() - started, 5000u);
        // Even when more bytes arrive than the release says, no report goes above 1.
        EXPECT_TRUE (std::all_of (fractions.begin(), fractions.end(), [] (double f) { return f <= 1.0; }));
    }

    // The bound that the engine itself uses for a download of unknown size is
    // far beyond this test; with a size announced it needs no bound of its own.
    std::vector<double> fractions;
    // Here the engine's own bound is used and the release's size of 1000 still stops the endless
    // body.
    EXPECT_EQ (download (releaseFor ("/endless", 1000), fractions).getErrorMessage(),
               "The download was larger than the release says (more than 1000 bytes). Try again.");
    EXPECT_FALSE (target.exists());
}

//==============================================================================
// A cancel asked for while a read waits for data that comes slowly, or not at
// all, takes effect within a second.
TEST_F (DownloadTest, CancelTakesEffectWhileAReadWaits)
{
    // 30 bytes every 100 ms is about 300 bytes a second, so 1'000'000 bytes can't be done before
    // the cancel at 600 ms.
    auto dripping = Route::generated (1'000'000);
    dripping.chunkSize = 30;
    dripping.pauseMs = 100;

    auto drippingWithoutLength = dripping;
    drippingWithoutLength.sendContentLength = false;

    // 1000 bytes, then a minute of silence: the cancel comes while a read is waiting with nothing
    // arriving.
    auto stalling = Route::generated (1'000'000);
    stalling.chunkSize = 1000;
    stalling.pauseMs = 60'000;

    // The head itself comes in 20-byte pieces a minute apart, so the download is still waiting for
    // the head when the cancel comes.
    auto stallingInTheHeaders = Route::rawBytes ("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
    stallingInTheHeaders.chunkSize = 20;
    stallingInTheHeaders.pauseMs = 60'000;

    server.setRoute ("/dripping", dripping);
    server.setRoute ("/dripping-without-length", drippingWithoutLength);
    server.setRoute ("/stalling", stalling);
    server.setRoute ("/stalling-in-the-headers", stallingInTheHeaders);

    struct Case
    {
        const char* path;
        juce::int64 size;
    };

    // Size 0 where the server sends no length, so neither side gives a total.
    const Case cases[] = {
        { "/dripping",                 1'000'000 },
        { "/dripping-without-length",  0 },
        { "/stalling",                 1'000'000 },
        { "/stalling-in-the-headers",  0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        std::atomic<bool> cancel { false };
        std::atomic<juce::uint32> cancelledAt { 0 };

        // The time is stored before cancel is set, so the measured delay counts from a moment
        // before the download could see the cancel.
        std::thread canceller ([&]
        {
            juce::Thread::sleep (600);
            cancelledAt = juce::Time::getMillisecondCounter();
            cancel = true;
        });

        const auto result = downloadAsset (releaseFor (c.path, c.size), target, [&cancel] (double) { return ! cancel.load(); });
        const auto ended = juce::Time::getMillisecondCounter();
        // Joined before the next round, because the thread holds references to cancel and
        // cancelledAt.
        canceller.join();

        EXPECT_EQ (result.getErrorMessage(), "Cancelled.");
        EXPECT_FALSE (target.exists());
        EXPECT_LT (ended - cancelledAt.load(), 1000u);
    }
}

// A name lookup that takes long, made by a preloaded resolver: Cancel still
// answers within a second, and a program that returns right after the
// download ends at once and cleanly, the lookup unfinished.
TEST_F (DownloadTest, CancelAnswersWhileTheHostNameIsLookedUp)
{
    // Runs the separate program, giving it the temporary folder.
    const Probe probe (temp.getFile());
    server.setRoute ("/asset", Route::generated (70'000));
    const auto address = "http://dorvel.slow-lookup.test:" + juce::String (server.getPort()) + "/asset";

    struct Case
    {
        const char* what;
        int lookupMs, cancelAfterMs;
        const char* outcome;
    };

    // The first case cancels at 500 ms during a 15 s lookup. The second puts its cancel 10'000'000
    // ms away, so the 1 s lookup ends and the download succeeds.
    const Case cases[] = {
        { "cancelled while the name is looked up",  15'000, 500,        "failed: Cancelled." },
        { "a slow lookup that ends, not cancelled", 1'000,  10'000'000, "ok" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        dorvel::test::ProbeOptions slowLookup;
        slowLookup.slowLookupMs = c.lookupMs;

        const auto started = juce::Time::getMillisecondCounter();
        // The arguments are the mode, the address, the size, the target and the cancel delay in
        // ms; the first output line is the outcome and the second holds "took N".
        const auto lines = juce::StringArray::fromLines (probe.run ({ "download-cancelled", address, "70000",
                                                                      target.getFullPathName(),
                                                                      juce::String (c.cancelAfterMs) },
                                                                    slowLookup));
        const auto elapsed = juce::Time::getMillisecondCounter() - started;

        EXPECT_EQ (lines[0], c.outcome);

        if (lines[0] == "ok")
            continue;

        // N, the time from the cancel to the end, must be under a second.
        EXPECT_LT (lines[1].fromFirstOccurrenceOf ("took ", false, false).getIntValue(), 1000) << lines.joinIntoString ("\n");
        // The whole run stays under 5 s though the lookup would take 15 s, so the program didn't
        // wait for it.
        EXPECT_LT (elapsed, 5000u) << "the program ended without waiting for the lookup";
        EXPECT_FALSE (target.exists());
    }
}

//==============================================================================
// Only the web's schemes are fetched, also where a redirect leads: anything
// else fails before a connection is made.
TEST_F (DownloadTest, AnAddressOtherThanHttpOrHttpsIsNeverFetched)
{
    // A local file that must never be read through its file address.
    const auto localFile = temp / "secret.txt";
    ASSERT_TRUE (localFile.replaceWithText ("a local file"));

    // A listener that an FTP client would connect to and then wait on.
    juce::StreamingSocket ftpServer;
    // Port 0 lets the system pick a free port.
    ASSERT_TRUE (ftpServer.createListener (0, "127.0.0.1"));
    const auto ftpUrl = "ftp://127.0.0.1:" + juce::String (ftpServer.getBoundPort()) + "/Dorvel.zip";
    const auto fileUrl = juce::URL (localFile).toString (false);

    server.setRoute ("/to-ftp", Route::redirect (302, ftpUrl));
    server.setRoute ("/to-file", Route::redirect (302, fileUrl));
    // A redirect to a redirect that leads to the FTP address, so the scheme is checked at every
    // hop.
    server.setRoute ("/to-ftp-later", Route::redirect (301, server.urlFor ("/to-ftp")));

    struct Case
    {
        juce::String address;
        int requests;
    };

    // Direct addresses make no request; one redirect makes one, and the two-step chain makes two.
    const Case cases[] = {
        { fileUrl,                           0 },
        { ftpUrl,                            0 },
        { server.urlFor ("/to-file"),        1 },
        { server.urlFor ("/to-ftp"),         1 },
        { server.urlFor ("/to-ftp-later"),   2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.address);
        server.clearRequests();
        auto release = releaseFor ("/", 12);
        release.downloadUrl = c.address;

        std::vector<double> fractions;
        const auto started = juce::Time::getMillisecondCounter();
        const auto result = download (release, fractions);

        EXPECT_EQ (result.getErrorMessage(), "Couldn't download " + juce::String (assetName) + ".");
        EXPECT_FALSE (target.exists());
        // Ending within 3 s shows that nothing waited on the FTP listener.
        EXPECT_LT (juce::Time::getMillisecondCounter() - started, 3000u);
        EXPECT_EQ (server.getRequestCount(), c.requests);
        // A wait with a timeout of 0 returns 0 when no connection is pending on the listener.
        EXPECT_EQ (ftpServer.waitUntilReady (true, 0), 0) << "nothing connected to the FTP address";
    }
}

// A body that ends short of its total, or in an error, is never taken for a
// whole one, whether or not the release gives a size; and nothing of it stays.
TEST_F (DownloadTest, ABodyThatEndsShortOrInAnErrorFails)
{
    constexpr juce::int64 length = 200'000;

    // Sent in pieces with pauses, so that the head has come before the cut.
    const auto slow = [] (Route route)
    {
        route.chunkSize = 20'000;
        route.pauseMs = 20;
        return route;
    };

    // Sends 100'000 bytes while announcing 200'000.
    auto halfOfItsLength = slow (Route::generated (length / 2));
    halfOfItsLength.announcedLength = length;

    auto chunkedCutMidway = slow (Route::generated (length, false));
    chunkedCutMidway.chunked = true;
    // 200'000 / 2 + 5'000 = 105'000 bytes before the cut, the count that the sized case's message
    // names.
    chunkedCutMidway.cutAfter = length / 2 + 5'000;

    auto chunkedWithoutItsEnd = chunkedCutMidway;
    // The same chunked body, cut at exactly half.
    chunkedWithoutItsEnd.cutAfter = length / 2;

    auto resetWithoutLength = slow (Route::generated (length, false));
    resetWithoutLength.cutAfter = length / 2;
    // The connection is reset at the cut instead of closed.
    resetWithoutLength.resetAtCut = true;

    auto resetWithLength = resetWithoutLength;
    // A copy that sends its length, so the short body is measured against a known total.
    resetWithLength.sendContentLength = true;

    auto chunkedWhole = slow (Route::generated (length, false));
    chunkedWhole.chunked = true;

    server.setRoute ("/half-of-its-length", halfOfItsLength);
    server.setRoute ("/chunked-cut-midway", chunkedCutMidway);
    server.setRoute ("/chunked-without-its-end", chunkedWithoutItsEnd);
    server.setRoute ("/reset-without-length", resetWithoutLength);
    server.setRoute ("/reset-with-length", resetWithLength);
    server.setRoute ("/chunked-whole", chunkedWhole);

    const juce::String failed = "Couldn't download " + juce::String (assetName) + ".";
    const juce::String halfOfIt = "The download was incomplete (100000 of 200000 bytes). Try again.";

    struct Case
    {
        const char* path;
        juce::int64 size;
        juce::String expected;      // empty: the whole body, ok
    };

    // Where a total is known, from the server or the release, the message gives the bytes received
    // and the total; where none is, the failure is the plain one.
    const Case cases[] = {
        { "/half-of-its-length",      0,      halfOfIt },
        { "/half-of-its-length",      length, halfOfIt },
        { "/chunked-cut-midway",      0,      failed },
        { "/chunked-cut-midway",      length, "The download was incomplete (105000 of 200000 bytes). Try again." },
        { "/chunked-without-its-end", 0,      failed },
        { "/reset-without-length",    0,      failed },
        { "/reset-with-length",       0,      halfOfIt },
        { "/chunked-whole",           0,      {} },
        { "/chunked-whole",           length, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.path) + ", size " + juce::String (c.size));
        std::vector<double> fractions;
        const auto result = download (releaseFor (c.path, c.size), fractions);

        EXPECT_EQ (result.getErrorMessage(), c.expected);

        // An empty expectation means the whole body was kept.
        if (c.expected.isEmpty())
            EXPECT_EQ (contentsOf (target), FixtureServer::patternBytes (length));
        else
            EXPECT_FALSE (target.exists()) << "no part of the archive stays";
    }
}

TEST_F (DownloadTest, CancellingAtTheFirstCallStopsAndDeletesThePartialFile)
{
    // A slow body: the rest of it is still on its way when the cancel comes.
    auto route = Route::generated (2'000'000);
    // 65536-byte pieces 200 ms apart: about 31 pieces, roughly 6 s for the whole body, so ending
    // within 3 s shows the rest wasn't waited for.
    route.chunkSize = 65536;
    route.pauseMs = 200;
    server.setRoute ("/asset", route);

    std::vector<double> fractions;
    const auto started = juce::Time::getMillisecondCounter();
    const auto result = download (releaseFor ("/asset", 2'000'000), fractions, false);

    EXPECT_EQ (result.getErrorMessage(), "Cancelled.");
    // Exactly one call: the first answer stops the download.
    EXPECT_EQ (fractions.size(), 1u);
    EXPECT_FALSE (target.exists());
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 3000u);
}

TEST_F (DownloadTest, AnEmptyCallbackIsNeverCalled)
{
    server.setRoute ("/asset", Route::generated (100'000));

    // An empty callback still gives the whole 100'000 bytes.
    const auto result = downloadAsset (releaseFor ("/asset", 100'000), target, {});

    ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
    EXPECT_EQ (target.getSize(), 100'000);
}

//==============================================================================
// A full disk, made by a preloaded library that fails writes to the file. The
// small body is still in the output buffer when the last flush fails, which
// must not pass for a complete download either.
TEST_F (DownloadTest, AFullDiskFailsTheDownload)
{
    const Probe probe (temp.getFile());

    // 500'000 bytes fail while writing; 1'000 bytes fail only at the final flush.
    for (const juce::int64 length : { 500'000, 1'000 })
    {
        SCOPED_TRACE (length);
        const auto path = "/asset" + juce::String (length);
        server.setRoute (path, Route::generated (length));
        // A target of its own for each length, so that a file left by one round can't hide a
        // failure in the other.
        const auto diskFullTarget = temp / ("staging/Dorvel.zip" + juce::String (length) + ".diskfull");

        dorvel::test::ProbeOptions withShim;
        // Runs the program with the library that makes writes fail.
        withShim.withShim = true;

        const auto output = probe.run ({ "download", server.urlFor (path), juce::String (length),
                                         diskFullTarget.getFullPathName() },
                                       withShim);

        // The whole output is this one line.
        EXPECT_EQ (output, "failed: Couldn't write the download (is the disk full?).");
        EXPECT_FALSE (diskFullTarget.exists()) << "no part of the archive stays";
    }
}

//==============================================================================
class VerifyTest : public ::testing::Test
{
protected:
    // The hex digest of the text's UTF-8 bytes; the first case below needs it to equal the digest
    // of the file written from the same text.
    juce::String sha256Of (const juce::String& text) const
    {
        return juce::SHA256 (text.toRawUTF8(), text.getNumBytesAsUTF8()).toHexString();
    }

    TemporaryFolder temp;
    // Declared after temp, from which it is made.
    juce::File file = temp / "Dorvel-1.2.0-Windows.zip";
    const juce::String content { "the archive's bytes" };
};

TEST_F (VerifyTest, ComparesTheSizeFirstAndTheDigestOnlyWhenItMatches)
{
    ASSERT_TRUE (file.replaceWithText (content));
    // The file's size in bytes, from the text it was written with.
    const auto length = (juce::int64) content.getNumBytesAsUTF8();
    const auto right = sha256Of (content);
    const auto wrong = sha256Of ("something else");
    const juce::String incomplete = "The download was incomplete (";
    const juce::String mismatch = "The download doesn't match GitHub's checksum. Try again.";

    struct Case
    {
        const char* what;
        juce::int64 size;
        juce::String sha256;
        juce::String expected;  // empty: ok
    };

    // "file longer than announced" also has a wrong digest yet gets the size message, so the
    // digest is never reached when the size differs. An upper-case digest set directly fails,
    // while the case test below shows that a parsed release accepts it. With neither a size nor a
    // digest, any file passes.
    const Case cases[] = {
        { "size and digest match",          length,     right,                       {} },
        { "file shorter than announced",    length + 5, right,                       incomplete + juce::String (length) + " of " + juce::String (length + 5) + " bytes). Try again." },
        { "file longer than announced",     length - 1, wrong,                       "The download was larger than the release says (more than " + juce::String (length - 1) + " bytes). Try again." },
        { "digest differs",                 length,     wrong,                       mismatch },
        { "only a digest, matching",        0,          right,                       {} },
        { "only a digest, differing",       0,          wrong,                       mismatch },
        { "digest too short",               0,          right.dropLastCharacters (1),mismatch },
        { "digest not hexadecimal",         0,          "g" + right.substring (1),   mismatch },
        { "digest in upper case",           0,          right.toUpperCase(),         mismatch },
        { "neither size nor digest",        0,          {},                          {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Release release;
        release.size = c.size;
        release.sha256 = c.sha256;

        EXPECT_EQ (verifyDownload (release, file).getErrorMessage(), c.expected);
    }
}

TEST_F (VerifyTest, AMissingFileCountsAsNoBytesAndHasNoDigest)
{
    Release release;
    release.size = 5;
    // A missing file counts as 0 bytes.
    EXPECT_EQ (verifyDownload (release, file).getErrorMessage(), "The download was incomplete (0 of 5 bytes). Try again.");

    // A file that can't be read never matches, not even the digest that JUCE
    // gives for one: 32 zero bytes.
    release.size = 0;
    release.sha256 = juce::String::repeatedString ("0", 64);
    EXPECT_EQ (verifyDownload (release, file).getErrorMessage(), "The download doesn't match GitHub's checksum. Try again.");

    // With neither a size nor a digest, even a missing file passes.
    release.sha256 = {};
    EXPECT_TRUE (verifyDownload (release, file).wasOk());
}

TEST_F (VerifyTest, ADigestAnnouncedInAnyCaseMatchesThroughTheReleaseQuery)
{
    ASSERT_TRUE (file.replaceWithText (content));
    const auto digest = sha256Of (content);

    // The digest announced with its prefix in three spellings of case, the hex in lower and upper
    // case.
    for (const auto& announced : { "sha256:" + digest, "SHA256:" + digest.toUpperCase(), "Sha256:" + digest.toUpperCase() })
    {
        SCOPED_TRACE (announced);
        // One asset, named as assetName, whose size is the content's byte count and whose digest
        // is the announced string.
        const auto json = dorvel::parseJson (R"({"tag_name": "v1.2.0", "assets": [{"name": "Dorvel-1.2.0-Windows.zip",
            "browser_download_url": "http://127.0.0.1/x", "size": )" + juce::String (content.getNumBytesAsUTF8())
            + R"(, "digest": ")" + announced + R"("}]})");

        Release release;
        // The test expects the prefix and case to be handled by parseRelease, so that the digest
        // it stores matches the file.
        ASSERT_TRUE (parseRelease (json, "Windows", release).wasOk());
        EXPECT_TRUE (verifyDownload (release, file).wasOk()) << release.sha256;
    }
}

// Hashing a large download takes seconds; a cancel is heard before each
// megabyte, and a digest cut short is never taken for a mismatch.
TEST_F (VerifyTest, CancelStopsTheChecksumPartWay)
{
    // 8 MiB of bytes from a fixed seed, the same on every run; with a check before each megabyte,
    // hashing asks up to eight times.
    juce::MemoryBlock bytes (8 * 1024 * 1024);
    juce::Random (7).fillBitsRandomly (bytes.getData(), bytes.getSize());
    ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));

    Release release;
    release.size = (juce::int64) bytes.getSize();
    // Size and digest are both right, so only a cancel can make it fail.
    release.sha256 = juce::SHA256 (bytes).toHexString();

    struct Case { const char* what; int answersBeforeCancel; const char* expected; };

    // A limit of 1 << 30 is never reached, so that case must pass with no error.
    const Case cases[] = {
        { "cancelled at once",  0,       "Cancelled." },
        { "cancelled part way", 3,       "Cancelled." },
        { "never cancelled",    1 << 30, "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        int asked = 0;
        // The callback answers true n times, then false: with 0 the first question cancels; with
        // 3, the fourth does and asked ends at 4.
        const auto result = verifyDownload (release, file, [&] { return asked++ < c.answersBeforeCancel; });
        EXPECT_EQ (result.getErrorMessage(), c.expected);

        // At most two questions past the limit; the never-cancelled case is skipped by the bound
        // of 100.
        if (c.answersBeforeCancel > 0 && c.answersBeforeCancel < 100)
            EXPECT_LE (asked, c.answersBeforeCancel + 2) << "hashing went on after the cancel";
    }
}

} // namespace
