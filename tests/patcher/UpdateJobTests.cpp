/*
 * Exercises the update job that runs once an offer is accepted. The job downloads into the
 * .dorvel-update staging folder beside the program and checks the size and checksum. It unpacks a
 * zip, or a tar.gz through the system's tar, and then moves the new files into the installation.
 * The UpdateJob fixture serves releases of different shapes and speeds and drives the window up to
 * the offer and past it. Each test checks the screen reached and the files left in installDir:
 * after a failure, a cancel or a quit during the download, they must still be oldInstallation,
 * with no staging folder. Quitting is a patcher reset on the message thread, then
 * waitForUpdateJobs. Later tests put their own tar on PATH or run the message thread as the user
 * nobody, so that unpacking or moving fails.
 */
#include "PatcherFixture.h"

#include <Nobody.h>
#include <Process.h>
#include <ProgressThrottle.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace
{

using namespace dorvel::test;

//==============================================================================
class UpdateJob : public PatcherFixture
{
protected:
    // The archive holds a single top folder, Dorvel-0.9.0-Windows, which the install drops.
    const Files newRelease { { "Dorvel-0.9.0-Windows/Dorvel.exe", "Dorvel 0.9.0" },
                             { "Dorvel-0.9.0-Windows/Data/readme.txt", "new notes" },
                             { "Dorvel-0.9.0-Windows/Data/presets.txt", "new presets" } };

    // Files of the release replace the installed ones, while Plugins/Reverb.dll, which the release
    // doesn't hold, stays as it was.
    const Files newInstallation { { "Dorvel.exe", "Dorvel 0.9.0" },
                                  { "Data/readme.txt", "new notes" },
                                  { "Data/presets.txt", "new presets" },
                                  { "Plugins/Reverb.dll", "old reverb" } };

    juce::File stagingFolder() const  { return installDir.getChildFile (".dorvel-update"); }

    /** Starts the patcher on the old installation and accepts the offered update. */
    void startAndAcceptUpdate (bool launchedFromDaw = false)
    {
        // Writes 0.8.0 first so the check has something to update and offers 0.9.0.
        writeFiles (installDir, oldInstallation);
        start (launchedFromDaw);
        EXPECT_EQ (waitForTitleOtherThan ("Checking for updates").primaryText, "Update to 0.9.0");
        clickPrimary();
    }

    /** A download of many chunks, each a while apart, that the release
        announces with the given size.
    */
    void serveSlowArchive (juce::int64 length = 4'000'000, juce::int64 announcedSize = 4'000'000, int pauseMs = 20)
    {
        // Generated content of the given length: 4'000'000 bytes in 8192-byte chunks is about 489
        // chunks, 20 ms apart, near ten seconds, long enough to act mid-download. The announced
        // size is separate so the release can claim less than is sent.
        auto slow = FixtureServer::Route::generated (length);
        slow.chunkSize = 8192;
        slow.pauseMs = pauseMs;
        server.setRoute ("/slow.zip", slow);
        server.setRoute ("/latest", FixtureServer::Route::text (200, releaseJson ("v0.9.0", "", "Dorvel-0.9.0-Windows.zip",
                                                                                   server.urlFor ("/slow.zip"), announcedSize, {})));
    }

    /** The new release as a download of about a second whose size neither the
        release nor the server tells, so the download reports no progress.
    */
    void serveReleaseOfUnknownSize (bool rightDigest)
    {
        const auto archive = makeZip (newRelease);
        // A wrong digest is 64 hex characters that don't match the archive, so only the checksum
        // step fails.
        const auto digest = rightDigest ? juce::SHA256 (archive).toHexString() : juce::String::repeatedString ("ab", 32);

        auto slow = FixtureServer::Route::fromFile (archive);
        // No Content-Length and a release size of 0: nothing tells the total, so progress can't be
        // a fraction.
        slow.sendContentLength = false;
        // size / 25 + 1 bytes per chunk gives at most 25 chunks; at 40 ms apart the download lasts
        // about a second.
        slow.chunkSize = (int) archive.getSize() / 25 + 1;
        slow.pauseMs = 40;

        server.setRoute ("/unknown-size.zip", slow);
        server.setRoute ("/latest", FixtureServer::Route::text (200, releaseJson ("v0.9.0", "", "Dorvel-0.9.0-Windows.zip",
                                                                                   server.urlFor ("/unknown-size.zip"), 0,
                                                                                   "sha256:" + digest)));
    }

    /** The new release with enough files that unpacking and moving them takes a
        while; gives the installation it makes.
    */
    Files serveReleaseOfManyFiles()
    {
        auto release = newRelease;
        auto installation = newInstallation;

        for (int i = 0; i < 1500; ++i)
        {
            const auto path = "Samples/sample" + juce::String (i) + ".txt";
            // The chained assignment files each sample under the archive's top folder and at the
            // same path in the expected installation.
            release["Dorvel-0.9.0-Windows/" + path] = installation[path] = "new sample " + juce::String (i);
        }

        serveRelease ("v0.9.0", release);
        return installation;
    }

    /** Waits until the job has begun its install, or has ended. */
    bool waitUntilInstalling()
    {
        // Also true once the title changes, so a job that ends or fails before installing doesn't
        // keep the wait going until it times out.
        return waitUntil ([this]
        {
            return view().message.getText().startsWith ("Installing...") || view().title.getText() != "Updating to Dorvel 0.9.0";
        });
    }
};

//==============================================================================
TEST (ProgressThrottle, PostsOnlyWhenMoreThan80MillisecondsHavePassedAlsoAcrossTheWrapAround)
{
    // due is whether isProgressPostDue lets a progress post through at now, given the last post's
    // time.
    struct Case { const char* name; juce::uint32 now, lastPost; bool due; };

    // 5080 − 5000 = 80 is not more than 80; 81 is. Across the wrap-around, 64 − 0xfffffff0 counts
    // as 16 + 64 = 80, so the difference is taken modulo 2^32. 0xffffffff − 0xffffffaf = 0x50 =
    // 80. The first chunk has lastPost 0, so now = 5000 is 5000 ms later and due.
    const Case cases[] = {
        { "the first chunk of a download",  5000,        0,           true },
        { "no time has passed",             5000,        5000,        false },
        { "exactly 80 ms",                  5080,        5000,        false },
        { "81 ms",                          5081,        5000,        true },
        { "80 ms across the wrap-around",   64,          0xfffffff0u, false },
        { "81 ms across the wrap-around",   65,          0xfffffff0u, true },
        { "80 ms up to the counter's end",  0xffffffffu, 0xffffffafu, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (isProgressPostDue (c.now, c.lastPost), c.due);
    }
}

//==============================================================================
TEST_F (UpdateJob, InstallsTheReleaseAndShowsInstalled)
{
    // launchedFromDaw goes to start; it changes the advice and whether "Open Dorvel" is offered.
    struct Case { const char* name; bool launchedFromDaw; const char* advice; bool openDorvelShown; };

    const Case cases[] = {
        { "started by the user", false,
          "If Dorvel is open, quit it and open it again to start using the new version.", true },
        { "started by Dorvel", true,
          "Quit Dorvel and open it again to start using the new version.", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        installDir.deleteRecursively();
        serveRelease ("v0.9.0", newRelease);

        startAndAcceptUpdate (c.launchedFromDaw);
        expectScreen (waitForTitle ("Dorvel 0.9.0 is installed"),
                      { "Dorvel 0.9.0 is installed", c.advice, textColour, true, "Better in every way.", false,
                        c.openDorvelShown, c.openDorvelShown ? "Open Dorvel" : "", true, "Close" });

        // The whole file set is compared; the staging folder must be gone and the view must report
        // the new version.
        EXPECT_EQ (filesIn (installDir), newInstallation);
        EXPECT_FALSE (stagingFolder().exists());
        EXPECT_EQ (onMessageThread ([this] { return view().installedVersion; }), "0.9.0");

        // The last request is the download, asked for as raw bytes through the Accept header.
        const auto download = server.getRequests().back();
        EXPECT_EQ (download.path, "/Dorvel.zip");
        EXPECT_EQ (download.header ("Accept"), "application/octet-stream");

        if (c.openDorvelShown)
        {
            // "Open Dorvel" starts the program file of the installation.
            const auto started = temp.getChildFile ("started.txt");
            // Dorvel.exe becomes a shell script that writes started.txt, so clicking shows the
            // installation's program file was run.
            const auto program = installDir.getChildFile ("Dorvel.exe");
            program.replaceWithText ("#!/bin/sh\necho started > '" + started.getFullPathName() + "'\n", false, false, "\n");
            program.setExecutePermission (true);

            clickPrimary();
            EXPECT_TRUE (waitUntil ([&] { return started.existsAsFile(); }));
        }

        onMessageThread ([this] { patcher.reset(); });
    }
}

TEST_F (UpdateJob, ShowsUpdatingWithTheProgressBarWhileItRuns)
{
    serveSlowArchive();
    startAndAcceptUpdate();

    expectScreen (waitForTitle ("Updating to Dorvel 0.9.0"),
                  { "Updating to Dorvel 0.9.0", "Downloading...", textColour,
                    true, "(No release notes.)", true, false, {}, true, "Cancel" });

    onMessageThread ([this]
    {
        EXPECT_EQ (view().progressBar.getBounds(), juce::Rectangle<int> (20, 106, 480, 22));
        EXPECT_EQ (view().notesView.getBounds(), juce::Rectangle<int> (20, 134, 480, 162));
    });

    // The staging folder holds the growing download, and the bar follows it up
    // to 85 % of its length.
    EXPECT_TRUE (waitUntil ([this] { return stagingFolder().getChildFile ("Dorvel-0.9.0-Windows.zip").getSize() > 0; }));
    EXPECT_TRUE (waitUntil ([this] { return view().progress > 0.0; }));

    // What is on disk trails what was written by at most the file's 32 KiB buffer.
    const auto downloaded = (double) (stagingFolder().getChildFile ("Dorvel-0.9.0-Windows.zip").getSize() + 32768)
                          / 4'000'000.0;
    // Worked bound: with 1,000,000 bytes on disk, (1,000,000 + 32,768) / 4,000,000 ≈ 0.258, so the
    // bar may show at most 0.85 × 0.258 ≈ 0.219.
    const auto shown = onMessageThread ([this] { return view().progress; });
    EXPECT_LE (shown, downloaded * 0.85);
    EXPECT_GT (shown, 0.0);
}

TEST_F (UpdateJob, CancelDuringTheDownloadShowsCancelledAndTryAgainChecksAgain)
{
    serveSlowArchive();
    startAndAcceptUpdate();

    // Cancel (the secondary button) is clicked only once the download has written bytes, so it
    // interrupts a running download.
    ASSERT_TRUE (waitUntil ([this] { return stagingFolder().getChildFile ("Dorvel-0.9.0-Windows.zip").getSize() > 0; }));
    clickSecondary();

    expectScreen (waitForTitle ("Update cancelled"),
                  { "Update cancelled", "Nothing was changed.", textColour,
                    true, "(No release notes.)", false, true, "Try again", true, "Close" });

    // The partial download goes with the staging folder, and the installation stays 0.8.0.
    EXPECT_FALSE (stagingFolder().exists());
    EXPECT_EQ (filesIn (installDir), oldInstallation);

    // "Try again" checks again; a second update then runs to its end.
    serveRelease ("v0.9.0", newRelease);
    clickPrimary();
    // Try again goes back through the checking screen before offering again.
    EXPECT_EQ (waitForTitleOtherThan ("Update cancelled").title, "Checking for updates");
    EXPECT_EQ (waitForTitleOtherThan ("Checking for updates").primaryText, "Update to 0.9.0");

    clickPrimary();
    waitForTitle ("Dorvel 0.9.0 is installed");
    EXPECT_EQ (filesIn (installDir), newInstallation);
}

TEST_F (UpdateJob, CancelStopsADownloadOfUnknownSizeWhileTheBarShowsBusy)
{
    serveReleaseOfUnknownSize (true);
    startAndAcceptUpdate();

    // A progress below zero means the busy bar, as a download of unknown total shows.
    ASSERT_TRUE (waitUntil ([this] { return view().progress < 0.0; })) << "a busy bar: the total is unknown";
    clickSecondary();

    EXPECT_EQ (waitForTitleOtherThan ("Updating to Dorvel 0.9.0").title, "Update cancelled");
    EXPECT_EQ (filesIn (installDir), oldInstallation);
    EXPECT_FALSE (stagingFolder().exists());
}

TEST_F (UpdateJob, AFailingStepShowsUpdateFailedAndChangesNothing)
{
    // archiveStatus is used only where the digest is right; the notes differ because the
    // wrong-digest release is built with empty notes.
    struct Case { const char* name; int archiveStatus; bool wrongDigest; juce::String notes; juce::String expectedMessage; };

    const Case cases[] = {
        { "checksum", 200, true, "(No release notes.)",
          "The download doesn't match GitHub's checksum. Try again.\nYour current Dorvel is unchanged." },
        { "download", 404, false, "Better in every way.",
          "Couldn't download Dorvel-0.9.0-Windows-x64.zip (HTTP 404).\nYour current Dorvel is unchanged." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        installDir.deleteRecursively();

        const auto archive = serveRelease ("v0.9.0", newRelease);

        if (c.wrongDigest)
            server.setRoute ("/latest", FixtureServer::Route::text (200, releaseJson ("v0.9.0", "", "Dorvel-0.9.0-Windows-x64.zip",
                                                                                       server.urlFor ("/Dorvel.zip"), archive.getSize(),
                                                                                       "sha256:" + juce::String::repeatedString ("ab", 32))));
        else
            server.setRoute ("/Dorvel.zip", FixtureServer::Route::text (c.archiveStatus, "gone"));

        startAndAcceptUpdate();
        expectScreen (waitForTitle ("The update didn't work"),
                      { "The update didn't work", c.expectedMessage, errorColour, true, c.notes, false,
                        true, "Try again", true, "Close" });

        EXPECT_EQ (filesIn (installDir), oldInstallation);
        EXPECT_FALSE (stagingFolder().exists());
        // The view keeps reporting 0.8.0, since nothing was installed.
        EXPECT_EQ (onMessageThread ([this] { return view().installedVersion; }), "0.8.0");

        onMessageThread ([this] { patcher.reset(); });
    }
}

TEST_F (UpdateJob, ClearsAStagingFolderLeftByAnEarlierRunBeforeTheDownload)
{
    struct Case { const char* name; Files leftBehind; };

    // A plain file where the folder goes must be removed before a folder can be made there.
    // Leftovers from 0.8.5, such as Stale.dll, must not reach the installation, which filesIn
    // would show.
    const Case cases[] = {
        { "a file where the folder goes", { { ".dorvel-update", "not a folder" } } },
        { "an old download and its unpacked files",
          { { ".dorvel-update/Dorvel-0.8.5-Windows-x64.zip", "old archive" },
            { ".dorvel-update/unpacked/Dorvel-0.8.5-Windows/Dorvel.exe", "Dorvel 0.8.5" },
            { ".dorvel-update/unpacked/Dorvel-0.8.5-Windows/Stale.dll", "stale" } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        installDir.deleteRecursively();
        serveRelease ("v0.9.0", newRelease);
        writeFiles (installDir, c.leftBehind);

        startAndAcceptUpdate();
        waitForTitle ("Dorvel 0.9.0 is installed");

        EXPECT_EQ (filesIn (installDir), newInstallation);
        onMessageThread ([this] { patcher.reset(); });
    }
}

TEST_F (UpdateJob, AnInstallationWhereTheStagingFolderCanNotBeMadeDownloadsNothing)
{
    // Even root can't make a folder whose path is longer than the system allows:
    // this installation's path leaves room for "Dorvel.exe" but not for the
    // staging folder ".dorvel-update" beside it.
    constexpr int longestPath = 4095;
    // 4095 − 11 = 4084 characters for the folder's own path.
    const auto roomForProgram = longestPath - (int) juce::String ("/Dorvel.exe").length();

    auto folder = temp.getFile();

    // Each 200-character "d" name adds 201 characters with its slash and stays under the 255-byte
    // limit for one name. The loop stops once the path reaches 3883 (4084 − 201).
    while (folder.getFullPathName().length() < roomForProgram - 201)
        folder = folder.getChildFile (juce::String::repeatedString ("d", 200));

    // The "e" name fills the rest, the minus one being its slash, so the folder's path is exactly
    // 4084. "/Dorvel.exe" brings it to 4095, while "/.dorvel-update", 15 characters, would pass
    // it.
    folder = folder.getChildFile (juce::String::repeatedString ("e", roomForProgram - folder.getFullPathName().length() - 1));
    ASSERT_TRUE (folder.createDirectory());
    ASSERT_TRUE (folder.getChildFile ("Dorvel.exe").appendText ("Dorvel 0.8.0"));  // no temporary file beside it

    serveRelease ("v0.9.0", newRelease);
    // The patcher is made here on the long folder instead of through start, which uses installDir.
    patcher = onMessageThread ([&] { return dorvel::patcher::createPatcherComponent (folder, false); });
    ASSERT_EQ (waitForTitleOtherThan ("Checking for updates").primaryText, "Update to 0.9.0");
    clickPrimary();

    expectScreen (waitForTitle ("The update didn't work"),
                  { "The update didn't work",
                    "Couldn't write next to " + folder.getFullPathName()
                        + ". Check that you can write to that folder.\nYour current Dorvel is unchanged.",
                    errorColour, true, "Better in every way.", false, true, "Try again", true, "Close" });

    // Only the release query may have been made: the job must fail before asking for the archive.
    EXPECT_EQ (server.getRequestCount(), 1) << "nothing but the release should have been asked for";
    EXPECT_EQ (folder.getChildFile ("Dorvel.exe").loadFileAsString(), "Dorvel 0.8.0");
}

TEST_F (UpdateJob, ADownloadLargerThanAnnouncedFailsWithoutTakingTheBarPast85Percent)
{
    // 1,000,000 bytes are sent while the release announces 500,000, in chunks 10 ms apart; the job
    // stops once more than announced has come, and the message names 500000.
    serveSlowArchive (1'000'000, 500'000, 10);
    startAndAcceptUpdate();

    const auto failed = waitForTitle ("The update didn't work");
    EXPECT_EQ (failed.message, "The download was larger than the release says (more than 500000 bytes). Try again.\nYour current Dorvel is unchanged.");
    // The download part of the bar tops out at 85 %, so an oversized download can't push it past
    // that.
    EXPECT_LE (view().progress, 0.85);
    EXPECT_FALSE (stagingFolder().exists());
}

TEST_F (UpdateJob, ACheckThatFailsAfterAnUpdateHidesTheNotesButKeepsThem)
{
    // The download fails with 500, so the update fails while the notes are shown.
    server.setRoute ("/Dorvel.zip", FixtureServer::Route::text (500, "broken"));
    server.setRoute ("/latest", FixtureServer::Route::text (200, releaseJson ("v0.9.0", "The notes.", "Dorvel-0.9.0-Windows.zip",
                                                                               server.urlFor ("/Dorvel.zip"), 0, {})));
    startAndAcceptUpdate();
    EXPECT_TRUE (waitForTitle ("The update didn't work").notesVisible);

    // The failed screen's Try again checks again, and this check is made to fail.
    server.setRoute ("/latest", FixtureServer::Route::text (500, "{}"));
    clickPrimary();
    const auto failed = waitForTitle ("Couldn't check for updates");

    // The failed check hides the notes yet the screen still holds their text.
    EXPECT_FALSE (failed.notesVisible);
    EXPECT_EQ (failed.notes, "The notes.");
}

//==============================================================================
TEST_F (UpdateJob, QuittingWhileFilesAreMovedLeavesTheNewInstallationWhole)
{
    // 1500 extra files make unpacking and moving last long enough to quit part-way.
    const auto expected = serveReleaseOfManyFiles();
    startAndAcceptUpdate();
    ASSERT_TRUE (waitUntilInstalling());

    // The window goes as the program quits; quitting then waits for the job.
    onMessageThread ([this] { patcher.reset(); });
    // waitForUpdateJobs returns only when the install has ended, so every file has moved and the
    // staging folder is gone.
    dorvel::patcher::waitForUpdateJobs();

    EXPECT_FALSE (stagingFolder().exists());
    EXPECT_EQ (filesIn (installDir), expected);
}


TEST_F (UpdateJob, QuittingDuringTheDownloadStopsItAndChangesNothing)
{
    serveSlowArchive();
    startAndAcceptUpdate();

    // The download must be writing before the window goes.
    ASSERT_TRUE (waitUntil ([this] { return stagingFolder().getChildFile ("Dorvel-0.9.0-Windows.zip").getSize() > 0; }));
    onMessageThread ([this] { patcher.reset(); });

    // The download stops at its next chunk and the job clears up after itself.
    EXPECT_TRUE (waitUntil ([this] { return ! stagingFolder().exists(); }));
    EXPECT_EQ (filesIn (installDir), oldInstallation);
}

TEST_F (UpdateJob, ADownloadThatEndsAfterQuittingBeganChangesNothing)
{
    // Quitting doesn't wait for a download: whether it ends by the cancel flag
    // or on its own after quitting has stopped waiting for jobs, it goes no
    // further.
    serveReleaseOfUnknownSize (true);
    startAndAcceptUpdate();
    // Two requests, the check and the download, mean the download is under way.
    ASSERT_TRUE (server.waitForRequests (2));

    onMessageThread ([this] { patcher.reset(); });
    dorvel::patcher::waitForUpdateJobs();

    // Without waiting on the job: the closed connection and the staging folder's removal show the
    // download stopped and was cleared up.
    EXPECT_TRUE (waitUntil ([this] { return server.getOpenConnectionCount() == 0 && ! stagingFolder().exists(); }));
    EXPECT_EQ (filesIn (installDir), oldInstallation);
}

//==============================================================================
// A release packed as tar.gz is unpacked by the system's tar. One that is
// killed part-way (by the out-of-memory killer, or a user) has not unpacked
// the release, so nothing of it may be installed.
class TarUpdateJob : public UpdateJob
{
protected:
    /** Answers the latest-release query with the new release as a tar.gz. */
    void serveTarRelease()
    {
        ArchiveItems items;

        // Paths keep the archive's top folder, as in the zip releases.
        for (const auto& [path, content] : newRelease)
            items.push_back (ArchiveItem::file (path, content));

        // A new archive name each call, since serveTarRelease runs once per case.
        const auto archive = temp.getFile().getNonexistentChildFile ("release", ".tar.gz");
        writeTarGz (archive, items);

        server.setRoute ("/Dorvel.tar.gz", FixtureServer::Route::fromFile (archive));
        // The digest is of the real archive, so only unpacking can fail.
        server.setRoute ("/latest", FixtureServer::Route::text (200, releaseJson ("v0.9.0", "Better in every way.", "Dorvel-0.9.0-Windows.tar.gz",
                                                                                   server.urlFor ("/Dorvel.tar.gz"), archive.getSize(),
                                                                                   "sha256:" + juce::SHA256 (archive).toHexString())));
    }

    /** A folder holding a "tar" that has the real tar unpack the program
        only, and is then killed.
    */
    juce::File tarKilledPartWay (const juce::String& realSearchPath)
    {
        const auto tar = temp.getChildFile ("bin/tar");
        tar.getParentDirectory().createDirectory();
        // Hands the real tar the job's arguments plus the one member
        // Dorvel-0.9.0-Windows/Dorvel.exe, with PATH set to the real search path so the script
        // doesn't find itself. It then kills its own shell with SIGKILL, which the job reports as
        // tar ended by signal 9.
        tar.replaceWithText ("#!/bin/sh\n"
                             "PATH='" + realSearchPath + "' tar \"$@\" Dorvel-0.9.0-Windows/Dorvel.exe\n"
                             "kill -KILL $$\n", false, false, "\n");
        tar.setExecutePermission (true);
        return tar.getParentDirectory();
    }
};

TEST_F (TarUpdateJob, ATarKilledPartWayInstallsNothing)
{
    struct Case { const char* name; bool killed; };

    const Case cases[] = {
        { "tar runs to its end",    false },
        { "tar is killed part-way", true },
    };

    // The real search path, read before anything is put ahead of it.
    const auto searchPath = juce::SystemStats::getEnvironmentVariable ("PATH", {});

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        installDir.deleteRecursively();
        serveTarRelease();

        // In the killed case the script's folder goes ahead of the real search path; otherwise
        // PATH is as it was.
        const ScopedEnvironmentVariable path ("PATH", c.killed ? tarKilledPartWay (searchPath).getFullPathName() + ":" + searchPath
                                                               : searchPath);
        startAndAcceptUpdate();

        if (c.killed)
        {
            expectScreen (waitForTitle ("The update didn't work"),
                          { "The update didn't work",
            "Unpacking was stopped before it finished (tar was ended by signal 9).\nYour current Dorvel is unchanged.", errorColour,
                            true, "Better in every way.", false, true, "Try again", true, "Close" });
            EXPECT_EQ (filesIn (installDir), oldInstallation);
        }
        else
        {
            waitForTitle ("Dorvel 0.9.0 is installed");
            EXPECT_EQ (filesIn (installDir), newInstallation);
        }

        EXPECT_FALSE (stagingFolder().exists());
        onMessageThread ([this] { patcher.reset(); });
    }
}

// Cancel works until the install begins: a tar that is still unpacking is
// stopped, whether the user cancels or closes the window, and nothing of the
// release is left.
TEST_F (TarUpdateJob, CancelOrQuittingWhileTarUnpacksStopsItAndChangesNothing)
{
    struct Case { const char* name; bool quit; };

    const Case cases[] = {
        { "Cancel",              false },
        { "the window goes",     true },
    };

    const auto searchPath = juce::SystemStats::getEnvironmentVariable ("PATH", {});
    // Touched only after the script's 3 s sleep, so the file exists only if the script wasn't
    // stopped.
    const auto ranOn = temp.getChildFile ("tar ran on");

    // A tar that takes its time before the real tar unpacks.
    const auto tar = temp.getChildFile ("slow/tar");
    tar.getParentDirectory().createDirectory();
    // exec makes the real tar replace the shell, so what the job runs is tar itself once the sleep
    // ends.
    tar.replaceWithText ("#!/bin/sh\nsleep 3\ntouch '" + ranOn.getFullPathName() + "'\n"
                         "PATH='" + searchPath + "' exec tar \"$@\"\n", false, false, "\n");
    tar.setExecutePermission (true);

    const ScopedEnvironmentVariable path ("PATH", tar.getParentDirectory().getFullPathName() + ":" + searchPath);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        installDir.deleteRecursively();
        ranOn.deleteFile();
        serveTarRelease();
        startAndAcceptUpdate();

        ASSERT_TRUE (waitUntil ([this] { return view().message.getText() == "Unpacking..."; }));
        // 300 ms after "Unpacking..." gives the job time to start the script; stopped marks the
        // moment of the cancel or quit.
        juce::Thread::sleep (300);
        const auto stopped = juce::Time::getMillisecondCounter();

        if (c.quit)
        {
            onMessageThread ([this] { patcher.reset(); });
            dorvel::patcher::waitForUpdateJobs();
        }
        else
        {
            clickSecondary();
            expectScreen (waitForTitleOtherThan ("Updating to Dorvel 0.9.0"),
                          { "Update cancelled", "Nothing was changed.", textColour,
                            true, "Better in every way.", false, true, "Try again", true, "Close" });
        }

        // Under 2 s, less than the script's 3 s sleep, so the job didn't wait the script out.
        EXPECT_LT (juce::Time::getMillisecondCounter() - stopped, 2000u) << "tar should have been stopped";
        EXPECT_TRUE (waitUntil ([this] { return ! stagingFolder().exists(); }, 2000));
        EXPECT_EQ (filesIn (installDir), oldInstallation);

        // 3 s past the stop, a script still alive would have passed its sleep and touched ranOn.
        juce::Thread::sleep (3000);
        EXPECT_FALSE (ranOn.exists()) << "tar went on after it was stopped";
        onMessageThread ([this] { patcher.reset(); });
    }
}

//==============================================================================
/** While it lives, the message thread acts as the user nobody, and so does
    every thread it starts meanwhile, an update job with the tar it runs among
    them: read-only folders stop nobody, where they never stop root.

    Linux keeps a thread's user and groups per thread; glibc's wrappers change
    them for every thread of the process, so the system calls are made
    directly. The saved user stays root, which lets the thread come back.
*/
class MessageThreadAsNobody final
{
public:
    // Runs on the message thread, so only that thread's ids change.
    MessageThreadAsNobody (uid_t user, gid_t group)
    {
        // Supplementary groups and group ids are dropped before the user id, since once the user
        // is nobody the thread can't change them any more. Both saved ids stay 0.
        onMessageThread ([this, user, group]
        {
            // The first call with 0 gives the count, and the second fills the vector and gives how
            // many it wrote; max(0, …) keeps an error's −1 from becoming a huge size.
            groups.resize ((size_t) std::max (0, ::getgroups (0, nullptr)));
            groups.resize ((size_t) std::max (0, ::getgroups ((int) groups.size(), groups.data())));

            ::syscall (SYS_setgroups, 0, nullptr);
            ::syscall (SYS_setresgid, group, group, 0);
            ::syscall (SYS_setresuid, user, user, 0);
        });
    }

    ~MessageThreadAsNobody()
    {
        // The user id goes back to root first, which the saved id 0 allows; only root can then
        // restore the group id and groups.
        onMessageThread ([this]
        {
            ::syscall (SYS_setresuid, 0, 0, 0);
            ::syscall (SYS_setresgid, 0, 0, 0);
            ::syscall (SYS_setgroups, groups.size(), groups.data());
        });
    }

private:
    // The supplementary groups the constructor found, put back by the destructor.
    std::vector<gid_t> groups;

    // A copy would restore the ids a second time.
    JUCE_DECLARE_NON_COPYABLE (MessageThreadAsNobody)
};

/** A release packed by the system's tar, which keeps the modes that files
    gives each folder (path → mode).
*/
class ReadOnlyFolderUpdateJob : public UpdateJob
{
protected:
    void serveTarRelease (const Files& files, const std::map<juce::String, int>& folderModes)
    {
        const auto tree = temp.getFile().getNonexistentChildFile ("tree", {});
        // Files are written before the modes are set, so writing into the read-only folders still
        // works.
        writeFiles (tree, files);

        for (const auto& [path, mode] : folderModes)
            ::chmod (tree.getChildFile (path).getFullPathName().toRawUTF8(), (mode_t) mode);

        const auto archive = temp.getFile().getNonexistentChildFile ("release", ".tar.gz");
        // -C tree . packs the tree's own paths with their modes, with a 60000 ms limit for tar.
        const auto packed = runProcess ({ "tar", "-czf", archive.getFullPathName().toStdString(),
                                          "-C", tree.getFullPathName().toStdString(), "." }, {}, {}, 60000);
        ASSERT_EQ (packed.exitCode, std::optional<int> (0)) << packed.error;

        server.setRoute ("/Dorvel.tar.gz", FixtureServer::Route::fromFile (archive));
        server.setRoute ("/latest", FixtureServer::Route::text (200, releaseJson ("v0.9.0", "Better in every way.", "Dorvel-0.9.0-Windows.tar.gz",
                                                                                   server.urlFor ("/Dorvel.tar.gz"), archive.getSize(),
                                                                                   "sha256:" + juce::SHA256 (archive).toHexString())));
    }
};

TEST_F (ReadOnlyFolderUpdateJob, AFailedUpdateLeavesNoStagingFolderAndTheNextReleaseInstalls)
{
    // The user the update will run as.
    const auto* nobody = ::getpwnam ("nobody");

    if (::geteuid() != 0 || nobody == nullptr)
        GTEST_SKIP() << "the update runs as the user nobody, which needs root and that user";

    // Data/factory and Plugins are read-only in both releases, and move in
    // as they are. The first install fails all the same: the installed
    // Plugins is root's, in a folder of root's with the sticky bit, so nobody
    // can't move it aside, and that install is rolled back.
    const Files release { { "Dorvel-0.9.0-Windows/Dorvel.exe", "Dorvel 0.9.0" },
                          { "Dorvel-0.9.0-Windows/Data/factory/readme.txt", "new notes" },
                          { "Dorvel-0.9.0-Windows/Plugins/Reverb.dll", "new reverb" } };
    // 0555 leaves read and search but no write.
    const std::map<juce::String, int> readOnly { { "Dorvel-0.9.0-Windows/Data/factory", 0555 }, { "Dorvel-0.9.0-Windows/Plugins", 0555 } };

    writeFiles (installDir, oldInstallation);
    // Everything goes to nobody, then installDir itself and the installed Plugins go back to root,
    // with 01777 on installDir.
    giveToNobody (installDir);
    ::lchown (installDir.getFullPathName().toRawUTF8(), 0, 0);
    ::chmod (installDir.getFullPathName().toRawUTF8(), 01777);
    ::lchown (installDir.getChildFile ("Plugins").getFullPathName().toRawUTF8(), 0, 0);
    // The release is packed after the installation is set up.
    serveTarRelease (release, readOnly);

    start();
    ASSERT_EQ (waitForTitleOtherThan ("Checking for updates").primaryText, "Update to 0.9.0");

    // Made only after the check, so the check ran as root; it lives to the end of the test, so
    // both attempts run as nobody.
    const MessageThreadAsNobody asNobody (nobody->pw_uid, nobody->pw_gid);
    clickPrimary();

    // The message names the folder that couldn't be moved aside.
    EXPECT_EQ (waitForTitle ("The update didn't work").message,
               "Couldn't replace Plugins. Close it and try again.\nYour current Dorvel is unchanged.");
    EXPECT_TRUE (waitUntil ([this] { return ! stagingFolder().exists(); }));
    EXPECT_EQ (filesIn (installDir), oldInstallation);

    // Now nobody owns everything and installDir is 0755, so Plugins can be moved aside; the
    // archive is packed again under a new name.
    giveToNobody (installDir);
    ::chmod (installDir.getFullPathName().toRawUTF8(), 0755);
    serveTarRelease (release, readOnly);
    // The first click is Try again, which checks; the offer must come back before it is accepted.
    clickPrimary();
    EXPECT_TRUE (waitUntil ([this] { return view().primaryButton.getButtonText() == "Update to 0.9.0"; }));
    clickPrimary();

    EXPECT_EQ (waitForTitleOtherThan ("Updating to Dorvel 0.9.0").title, "Dorvel 0.9.0 is installed")
        << screen().message;
    EXPECT_TRUE (waitUntil ([this] { return ! stagingFolder().exists(); }));
    // The read-only folders Data/factory and Plugins arrive with the new release's contents.
    EXPECT_EQ (filesIn (installDir), (Files { { "Dorvel.exe", "Dorvel 0.9.0" }, { "Data/factory/readme.txt", "new notes" },
                                              { "Plugins/Reverb.dll", "new reverb" } }));
}

} // namespace
