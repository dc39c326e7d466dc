/*
 * Drives the patcher's release check from start to finish against a local server. Each test lays
 * out an installation in installDir, or leaves it out, and sets the /latest route that the check
 * asks. It then starts the patcher and compares the screen shown once "Checking for updates" ends
 * with the Screen it expects. Looped cases rebuild the folder and reset the patcher on the message
 * thread before the next case, so each start opens a new window. The tests cover each outcome,
 * programs kept aside, the first screen and its request, Try again, a folder that doesn't exist,
 * and which release addresses the page button may open.
 */
#include "PatcherFixture.h"

namespace
{

using namespace dorvel::test;

//==============================================================================
class ReleaseCheck : public PatcherFixture {};

// The installation here reports 0.8.0, so the tag decides between "up to date" and an offer.
// "V0.8" counts as equal to 0.8.0, so the compare ignores the letter's case and a missing patch
// number. Empty notes show "(No release notes.)", and "  New reverb.\n" is shown trimmed.
TEST_F (ReleaseCheck, ShowsTheScreenForEachOutcome)
{
    struct Case
    {
        const char* name;
        bool installed;
        int status;
        const char* tag;
        const char* body;
        juce::int64 size;
        // The whole screen the case must end on: title, message and its colour, then the notes and
        // button states and texts in the order Screen takes them.
        Screen expected;
    };

    const auto installPath = installDir.getFullPathName();

    // Worked size: 2'500'000 / 1'048'576 ≈ 2.38, shown as "2.4 MB"; a size of 0 leaves the size
    // out of the message. Without an installation even the older tag v0.7.0 is offered, as a
    // release page to open and with the message in the error colour.
    const Case cases[] = {
        { "query failed", true, 500, "v0.9.0", "", 0,
          { "Couldn't check for updates", "GitHub answered 500.", errorColour,
            false, {}, false, true, "Try again", true, "Close" } },

        { "older release", true, 200, "v0.7.2", "Old notes.", 0,
          { "Dorvel is up to date", "You have Dorvel 0.8.0, the latest version.", textColour,
            true, "Old notes.", false, false, {}, true, "Close" } },

        { "same release", true, 200, "V0.8", "", 0,
          { "Dorvel is up to date", "You have Dorvel 0.8.0, the latest version.", textColour,
            true, "(No release notes.)", false, false, {}, true, "Close" } },

        { "newer release", true, 200, "v0.9.0", "  New reverb.\n", 2'500'000,
          { "Dorvel 0.9.0 is available",
            "You have 0.8.0. Updating downloads Dorvel-v0.9.0-Windows-x64.zip (2.4 MB) and replaces "
                + installPath + ". Your projects, settings and plug-ins aren't touched.",
            textColour, true, "New reverb.", false, true, "Update to 0.9.0", true, "Not now" } },

        { "newer release of unknown size", true, 200, "v0.9.0", "", 0,
          { "Dorvel 0.9.0 is available",
            "You have 0.8.0. Updating downloads Dorvel-v0.9.0-Windows-x64.zip and replaces "
                + installPath + ". Your projects, settings and plug-ins aren't touched.",
            textColour, true, "(No release notes.)", false, true, "Update to 0.9.0", true, "Not now" } },

        { "no installation", false, 200, "v0.7.0", "Notes.", 0,
          { "Dorvel 0.7.0 is available",
            "The patcher couldn't find a Dorvel installation to update. It needs to stay next to Dorvel "
            "(inside Dorvel.app on the Mac). You can download the release from its page instead.",
            errorColour, true, "Notes.", false, true, "Open release page", true, "Close" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        // Emptying and remaking the folder keeps one case's files from being found by the next;
        // only installed cases get oldInstallation.
        installDir.deleteRecursively();
        installDir.createDirectory();

        if (c.installed)
            writeFiles (installDir, oldInstallation);

        // Only status 200 serves a release. Other statuses answer "{}" with that status, and the
        // message names it, as in "GitHub answered 500.".
        if (c.status == 200)
            serveReleaseWithoutArchive (c.tag, c.body, c.size);
        else
            server.setRoute ("/latest", FixtureServer::Route::text (c.status, "{}"));

        start();
        // Waiting past the checking title reads the screen the check ends on, not its first one.
        expectScreen (waitForTitleOtherThan ("Checking for updates"), c.expected);

        // Destroying the window on the message thread before the next case's start, which makes a
        // new one.
        onMessageThread ([this] { patcher.reset(); });
    }
}

// A failed update that couldn't put Dorvel.exe back kept it aside; a check that
// finds it so says which file to rename back, where "couldn't find a Dorvel
// installation" would leave the user at a dead end. Once it is renamed, "Try
// again" finds the installation.
TEST_F (ReleaseCheck, AProgramKeptAsideIsNamedWithTheFileToRenameBack)
{
    // kept is the file the message must name, empty where no kept program may be named; title is
    // the screen expected.
    struct Case { const char* name; Files files; juce::String kept; juce::String title; };

    const auto keptScreenTitle = "Dorvel can't start";

    // Dorvel.exe2.kept wins over Dorvel.exe.kept, and a .kept over a .old. A folder with the .kept
    // name is not a program, and a Dorvel.exe that is present is an installation, so nothing kept
    // is named in the last two cases.
    const Case cases[] = {
        { "Dorvel.exe.kept",                  { { "Dorvel.exe.kept", "Dorvel 0.8.0" } },                "Dorvel.exe.kept", keptScreenTitle },
        { "kept twice: the last one",         { { "Dorvel.exe.kept", "Dorvel 0.7.0" },
                                                { "Dorvel.exe2.kept", "Dorvel 0.8.0" } },               "Dorvel.exe2.kept", keptScreenTitle },
        { "left as its backup",               { { "Dorvel.exe.old", "Dorvel 0.8.0" } },                 "Dorvel.exe.old", keptScreenTitle },
        { "a backup and a kept copy",         { { "Dorvel.exe.old", "Dorvel 0.7.0" },
                                                { "Dorvel.exe.kept", "Dorvel 0.8.0" } },                "Dorvel.exe.kept", keptScreenTitle },
        { "a folder of that name",            { { "Dorvel.exe.kept/x", "not a program" } },             {}, "Dorvel 0.9.0 is available" },
        { "Dorvel.exe is there too",          { { "Dorvel.exe", "Dorvel 0.8.0" },
                                                { "Dorvel.exe.kept", "Dorvel 0.7.0" } },                {}, "Dorvel 0.9.0 is available" },
    };

    // One release serves every case, so the route is set once, outside the loop.
    serveReleaseWithoutArchive ("v0.9.0", "Notes.");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        installDir.deleteRecursively();
        writeFiles (installDir, c.files);

        start();
        const auto shown = waitForTitleOtherThan ("Checking for updates");
        EXPECT_EQ (shown.title, c.title);

        if (c.kept.isNotEmpty())
        {
            // The full path, which the message names twice, so the whole message can be compared
            // exactly.
            const auto kept = installDir.getChildFile (c.kept).getFullPathName();

            expectScreen (shown, { keptScreenTitle,
                                   "An earlier update couldn't put Dorvel.exe back, and kept it as " + kept
                                       + ". Dorvel can't start until you rename " + kept
                                       + " back to Dorvel.exe. Then choose Try again to look for the update again.",
                                   errorColour, true, "Notes.", false, true, "Try again", true, "Close" });

            // After renaming the kept file back to Dorvel.exe, Try again must find an installation
            // and offer the update.
            ASSERT_TRUE (installDir.getChildFile (c.kept).moveFileTo (installDir.getChildFile ("Dorvel.exe")));
            clickPrimary();
            EXPECT_EQ (waitForTitleOtherThan ("Checking for updates").primaryText, "Update to 0.9.0");
        }
        else
        {
            // Where nothing counts as kept, the message must not point at a .kept file either.
            EXPECT_FALSE (shown.message.contains (".kept"));
        }

        onMessageThread ([this] { patcher.reset(); });
    }
}

TEST_F (ReleaseCheck, OpensOnTheCheckingScreenAndAsksTheReleaseAddress)
{
    writeFiles (installDir, oldInstallation);

    // A release that is slow to come keeps the window on its first screen.
    auto slow = FixtureServer::Route::text (200, releaseJson ("v0.9.0", "", "Dorvel-0.9.0-Windows.zip",
                                                              server.urlFor ("/a.zip"), 0, {}));
    // 16-byte chunks 100 ms apart make the release arrive slowly, so the first screen can be read
    // before the check ends.
    slow.chunkSize = 16;
    slow.pauseMs = 100;
    server.setRoute ("/latest", slow);

    start();
    expectScreen (screen(), { "Checking for updates", "Asking GitHub for the latest Dorvel...", textColour,
                              false, {}, false, false, {}, true, "Close" });

    // The check's request: the release path, with the patcher's own User-Agent.
    ASSERT_TRUE (server.waitForRequests (1));
    EXPECT_EQ (server.getRequests()[0].path, "/latest");
    EXPECT_EQ (server.getRequests()[0].header ("User-Agent"), "Dorvel-Patcher");

    // Closing the window while the query runs: its outcome is dropped when it comes.
    onMessageThread ([this] { patcher.reset(); });
    // Waits until the query's connection is closed. The 200 ms pause and the empty call on the
    // message thread give anything the dropped query posts a turn before the test ends.
    EXPECT_TRUE (waitUntil ([this] { return server.getOpenConnectionCount() == 0; }));
    juce::Thread::sleep (200);
    onMessageThread ([] {});
}

TEST_F (ReleaseCheck, TryAgainAsksOnceMore)
{
    writeFiles (installDir, oldInstallation);
    // A 404 whose body says "Not Found" reads as no published release yet, not as a status code to
    // report.
    server.setRoute ("/latest", FixtureServer::Route::text (404, "{\"message\":\"Not Found\"}"));

    start();
    auto shown = waitForTitle ("Couldn't check for updates");
    EXPECT_EQ (shown.message, "No published release yet.");

    // The release is served only now, so only the second query, made by Try again, gets it; the
    // count of 2 is one request per check.
    serveReleaseWithoutArchive ("v0.9.0", "Shiny.");
    clickPrimary();
    shown = waitForTitle ("Dorvel 0.9.0 is available");
    EXPECT_TRUE (shown.notesVisible);
    EXPECT_EQ (server.getRequestCount(), 2);

}

TEST_F (ReleaseCheck, AFolderThatDoesNotExistIsNoInstallation)
{
    // Nothing is written, so installDir never exists; the check finds no installation and doesn't
    // create the folder.
    serveReleaseWithoutArchive ("v0.9.0");

    start();
    const auto shown = waitForTitleOtherThan ("Checking for updates");
    EXPECT_EQ (shown.primaryText, "Open release page");
    EXPECT_EQ (shown.messageColour, errorColour);
    EXPECT_FALSE (installDir.exists());
}

//==============================================================================
TEST_F (ReleaseCheck, OpenReleasePageOpensOnlyAPlainWebAddress)
{
    // A stand-in for the system's opener that notes what it was asked to open.
    const auto opened = temp.getChildFile ("opened.txt");
    // An executable named xdg-open that appends its arguments, one call per line, to opened.txt,
    // so the test reads what the patcher asked to open.
    const auto opener = temp.getChildFile ("bin/xdg-open");
    opener.getParentDirectory().createDirectory();
    opener.replaceWithText ("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + opened.getFullPathName() + "'\n",
                            false, false, "\n");
    opener.setExecutePermission (true);

    // Its folder goes ahead of the rest of PATH, so this xdg-open is found before any other for
    // the rest of the test.
    const ScopedEnvironmentVariable path ("PATH", opener.getParentDirectory().getFullPathName() + ":"
                                                      + juce::SystemStats::getEnvironmentVariable ("PATH", {}));

    struct Case { const char* name; juce::String pageUrl; bool opens; };

    // Only the plain https address may be opened. The second one, if a shell ran it, would append
    // to opened.txt, so both running it and opening it fail the case. A file URL and a UNC network
    // path are refused as well.
    const Case cases[] = {
        { "the release page",      "https://example.invalid/ostwick/dorvel/releases/tag/v0.9.0", true },
        { "shell commands inside", "https://example.invalid/$(echo${IFS}injected>>" + opened.getFullPathName() + ")", false },
        { "a local file",          "file:///etc/passwd", false },
        { "a network path",        "\\\\server\\share\\setup.exe", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        opened.deleteFile();

        // No installation exists in these cases, so the screen offers the release page; pageUrl
        // goes in as the release's page address.
        server.setRoute ("/latest", FixtureServer::Route::text (200, releaseJson ("v0.9.0", "", "Dorvel-0.9.0-Windows.zip",
                                                                                   server.urlFor ("/a.zip"), 0, {}, c.pageUrl)));
        start();
        ASSERT_EQ (waitForTitleOtherThan ("Checking for updates").primaryText, "Open release page");

        clickPrimary();

        if (c.opens)
        {
            EXPECT_TRUE (waitUntil ([&] { return opened.loadFileAsString().trim() == c.pageUrl; }))
                << "opened: " << opened.loadFileAsString();
        }
        else
        {
            // A refused address gives nothing to wait for, so a fixed half second gives any
            // wrongly started opener time to write.
            juce::Thread::sleep (500);
            EXPECT_FALSE (opened.exists()) << "opened: " << opened.loadFileAsString();
        }

        // The screen stays as it was.
        EXPECT_EQ (screen().primaryText, "Open release page");
        // Closes the window before the next case sets its route.
        onMessageThread ([this] { patcher.reset(); });
    }
}

} // namespace
