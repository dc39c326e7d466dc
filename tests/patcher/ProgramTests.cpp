#include "XServer.h"

#include <ArchiveMaker.h>
#include <FixtureServer.h>
#include <Process.h>
#include <TemporaryFolder.h>

#include <juce_cryptography/juce_cryptography.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>

#include <sys/stat.h>

#include "XWindows.h"

namespace
{

using namespace dorvel::test;

const juce::String windowTitle { "Dorvel Patcher" };

//==============================================================================
/** The real DorvelPatcher, started on this process's private X server with
    "--install" and a loopback server that offers a newer release.
*/
class Program : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (xServer.isRunning()) << "Xvfb didn't start; the tests of the program need it";
        ASSERT_TRUE (windows.isOpen());

        installDir.createDirectory();
        installDir.getChildFile ("Dorvel.exe").replaceWithText ("Dorvel 0.8.0");

        auto* asset = new juce::DynamicObject();
        asset->setProperty ("name", "Dorvel-0.9.0-Windows-x64.zip");
        asset->setProperty ("browser_download_url", server.urlFor ("/Dorvel.zip"));

        auto* release = new juce::DynamicObject();
        release->setProperty ("tag_name", "v0.9.0");
        release->setProperty ("body", "New reverb, faster start.");
        release->setProperty ("assets", juce::Array<juce::var> { juce::var (asset) });

        offer = FixtureServer::Route::text (200, juce::JSON::toString (juce::var (release)));
        server.setRoute ("/latest", offer);
    }

    /** Offers release 0.9.0 with archive as its asset, announced with its size
        and digest and sent as route says.
    */
    void offerArchive (const juce::File& archive, const FixtureServer::Route& route,
                       const juce::String& assetName = "Dorvel-0.9.0-Windows-x64.zip")
    {
        auto* asset = new juce::DynamicObject();
        asset->setProperty ("name", assetName);
        asset->setProperty ("browser_download_url", server.urlFor ("/Dorvel.zip"));
        asset->setProperty ("size", archive.getSize());
        asset->setProperty ("digest", "sha256:" + juce::SHA256 (archive).toHexString());

        auto* release = new juce::DynamicObject();
        release->setProperty ("tag_name", "v0.9.0");
        release->setProperty ("assets", juce::Array<juce::var> { juce::var (asset) });

        server.setRoute ("/latest", FixtureServer::Route::text (200, juce::JSON::toString (juce::var (release))));
        server.setRoute ("/Dorvel.zip", route);
    }

    /** An answer to the release query that would take a minute to arrive. */
    static FixtureServer::Route heldBackAnswer()
    {
        auto slow = FixtureServer::Route::text (200, juce::String::repeatedString (" ", 120) + "{}");
        slow.chunkSize = 1;
        slow.pauseMs = 500;
        return slow;
    }

    /** The archive sent over about a second, so that the "Update to" button
        is hidden well before the button in its place offers "Try again".
    */
    static FixtureServer::Route sentSlowly (const juce::File& archive)
    {
        auto slow = FixtureServer::Route::fromFile (archive);
        slow.chunkSize = (int) archive.getSize() / 5 + 1;
        slow.pauseMs = 200;
        return slow;
    }

    /** Clicks "Update to 0.9.0" once the check offers it, and expects the
        update to end on "The update didn't work" in the error colour with
        "Try again" offered, and its staging folder to be deleted.
    */
    void expectTheUpdateToFail (Window window) const
    {
        ASSERT_EQ (waitForPixel (window, primaryFace.x, primaryFace.y, accent).getPixelAt (primaryFace.x, primaryFace.y), accent);

        clickUpdateUntilTheArchiveIsAsked (window);

        ASSERT_TRUE (server.waitForRequests (2)) << "the update never asked for its archive";

        const auto failed = waitForCapture (window, [&] (const juce::Image& image)
        {
            return showsErrorText (image) && isAccent (image.getPixelAt (primaryFace.x, primaryFace.y));
        });

        EXPECT_TRUE (showsErrorText (failed)) << "no failure shown";
        EXPECT_TRUE (isAccent (failed.getPixelAt (primaryFace.x, primaryFace.y))) << "\"Try again\" is offered";

        for (int i = 0; i < 200 && installDir.getChildFile (".dorvel-update").exists(); ++i)
            juce::Thread::sleep (10);
    }

    std::unique_ptr<Process> startPatcher() const
    {
        return startPatcherWith ({ "--install", installDir.getFullPathName().toStdString() });
    }

    std::unique_ptr<Process> startPatcherWith (const std::vector<std::string>& arguments) const
    {
        std::vector<std::string> commandLine { DORVEL_PATCHER_PATH };
        commandLine.insert (commandLine.end(), arguments.begin(), arguments.end());

        return std::make_unique<Process> (commandLine,
                                          Process::Environment { { "DORVEL_UPDATE_URL", server.urlFor ("/latest").toStdString() } });
    }

    /** Starts the program with "--install" through launcher, a command that
        starts the program named after it, and with the variables in extra.
    */
    std::unique_ptr<Process> startPatcherThrough (const std::vector<std::string>& launcher,
                                                  const Process::Environment& extra = {}) const
    {
        auto commandLine = launcher;
        commandLine.insert (commandLine.end(), { DORVEL_PATCHER_PATH, "--install", installDir.getFullPathName().toStdString() });

        auto environment = extra;
        environment.push_back ({ "DORVEL_UPDATE_URL", server.urlFor ("/latest").toStdString() });
        return std::make_unique<Process> (commandLine, environment);
    }

    /** Waits for the program's window to show and settle; 0 when none did in time.

        JUCE shows the window as it gives it the native title bar, and only then
        centres it and sets its icon.
    */
    Window waitForWindow() const
    {
        const auto centre = windows.screenBounds().getCentre();

        for (int i = 0; i < 2000; ++i)
        {
            for (const auto window : windows.findMapped (windowTitle))
                if (windows.boundsOf (window).getCentre() == centre && ! windows.propertyValues (window, "_NET_WM_ICON").empty())
                    return window;

            juce::Thread::sleep (10);
        }

        return 0;
    }

    /** Asks the program to end as the user does and gives its exit code; nothing
        when it didn't end within 20 seconds.

        The request is repeated until the program ends: JUCE reads X events only
        when its connection has news, so a request that Xlib took in during one
        of JUCE's own round trips waits for the next event to be seen.
    */
    static std::optional<int> repeatUntilExit (Process& patcher, const std::function<void()>& request)
    {
        for (int i = 0; i < 40; ++i)
        {
            request();

            if (const auto exitCode = patcher.finish (500))
                return exitCode;
        }

        return {};
    }

    /** Closes the window with its close button. */
    std::optional<int> closeWindow (Process& patcher, Window window) const
    {
        return repeatUntilExit (patcher, [&] { windows.requestClose (window); });
    }

    /** Clicks one of the screen's buttons, one that ends the program. */
    std::optional<int> clickToQuit (Process& patcher, Window window, juce::Point<int> button) const
    {
        return repeatUntilExit (patcher, [&] { windows.click (window, button.x, button.y); });
    }

    /** Waits until a capture of the window passes the test; gives the last capture. */
    juce::Image waitForCapture (Window window, const std::function<bool (const juce::Image&)>& isWanted) const
    {
        juce::Image image;

        for (int i = 0; i < 400; ++i)
        {
            image = windows.capture (window);

            if (image.isValid() && isWanted (image))
                break;

            juce::Thread::sleep (25);
        }

        return image;
    }

    /** Waits until the window's pixel at (x, y) has the colour; gives the last capture. */
    juce::Image waitForPixel (Window window, int x, int y, juce::Colour colour) const
    {
        return waitForCapture (window, [=] (const juce::Image& image) { return image.getPixelAt (x, y) == colour; });
    }

    /** Whether the message shows text in the error colour: some of its pixels
        are clearly red, where text in the normal colour is grey.
    */
    static bool showsErrorText (const juce::Image& image)
    {
        for (int y = 52; y < 106; ++y)
            for (int x = 20; x < 500; ++x)
                if (const auto pixel = image.getPixelAt (x, y); pixel.getRed() - pixel.getGreen() > 80)
                    return true;

        return false;
    }

    /** The primary button's face, also as it is drawn under the pointer that clicked it. */
    static bool isAccent (juce::Colour pixel)
    {
        return pixel == accent || pixel == accent.brighter (0.08f);
    }

    /** Selects the whole message and copies it, as a user does with the
        keyboard, and gives what the clipboard then holds.
    */
    juce::String copyMessage (Window window) const
    {
        for (int i = 0; i < 15; ++i)
        {
            windows.focus (window);
            windows.click (window, 250, 60);
            windows.pressKey (window, XK_a, true);
            windows.pressKey (window, XK_c, true);

            if (const auto text = windows.clipboardText (500); text.isNotEmpty())
                return text;

            juce::Thread::sleep (100);
        }

        return {};
    }

    /** Clicks "Update to 0.9.0" now and then, for a second at most, until the
        archive is asked for.
    */
    void clickUpdateUntilTheArchiveIsAsked (Window window) const
    {
        for (int i = 0; i < 100 && server.getRequestCount() < 2; ++i)
        {
            if (i % 20 == 0)
                windows.click (window, primaryButton.x, primaryButton.y);

            juce::Thread::sleep (10);
        }
    }

    /** Clicks "Update to 0.9.0" once the check offers it, until the archive is asked for. */
    void acceptUpdate (Window window) const
    {
        ASSERT_TRUE (isAccent (waitForPixel (window, primaryFace.x, primaryFace.y, accent).getPixelAt (primaryFace.x, primaryFace.y)));

        clickUpdateUntilTheArchiveIsAsked (window);

        ASSERT_TRUE (server.waitForRequests (2)) << "the update never asked for its archive";
    }

    /** Whether the secondary button is drawn disabled, as "Cancel" is once the install has begun. */
    static bool showsCancelDisabled (const juce::Image& image)
    {
        const auto pixel = image.getPixelAt (secondaryFace.x, secondaryFace.y);
        const auto disabled = background.overlaidWith (buttonFace.withAlpha (0.4f));

        return std::abs (pixel.getRed() - disabled.getRed()) <= 2 && std::abs (pixel.getGreen() - disabled.getGreen()) <= 2
            && std::abs (pixel.getBlue() - disabled.getBlue()) <= 2;
    }

    /** The environment that makes every rename of the program wait delayMs,
        and fail for the renames listed (counted from 1).
    */
    static Process::Environment slowRenames (int delayMs, const char* failing = "")
    {
        return { { "LD_PRELOAD", DORVEL_FS_SHIM },
                 { "DORVEL_FS_RENAME_DELAY_MS", std::to_string (delayMs) },
                 { "DORVEL_FS_FAIL_RENAMES", failing } };
    }

    // The centres of the two buttons as the layout places them, and a point of
    // the face of each button clear of its text.
    static constexpr juce::Point<int> primaryButton { 307, 325 }, secondaryButton { 445, 325 },
                                      primaryFace { 240, 325 }, secondaryFace { 395, 315 };
    static inline const juce::Colour background { 0xff2b2b2b }, accent { 0xffe9a23b }, buttonFace { 0xff4a4a4a };

    XServer xServer;
    XWindows windows;
    FixtureServer server;
    FixtureServer::Route offer;     // the answer that offers release 0.9.0
    TemporaryFolder temp;
    const juce::File installDir = temp.getChildFile ("Dorvel");
};

//==============================================================================
TEST_F (Program, OpensItsWindowChecksAndClosesWithExitCodeZero)
{
    const auto patcher = startPatcher();
    ASSERT_TRUE (patcher->started());

    const auto window = waitForWindow();
    ASSERT_NE (window, 0u) << "no window titled \"Dorvel Patcher\"; error output: " << patcher->readError (0);

    const auto bounds = windows.boundsOf (window);
    EXPECT_EQ (bounds.getWidth(), 520);
    EXPECT_EQ (bounds.getHeight(), 360);
    EXPECT_EQ (bounds.getCentre(), windows.screenBounds().getCentre()) << bounds.toString();

    // The icon is on the window, where the window manager reads it.
    const auto icon = windows.propertyValues (window, "_NET_WM_ICON");
    ASSERT_GE (icon.size(), 2u);
    EXPECT_EQ (icon[0], 256u);
    EXPECT_EQ (icon[1], 256u);
    EXPECT_EQ (icon.size(), 2u + 256u * 256u);

    // The check has found the newer release once the accent-coloured "Update to" button is drawn.
    const auto shot = waitForPixel (window, 240, 325, juce::Colour (0xffe9a23b));
    ASSERT_TRUE (shot.isValid());

    const auto artefact = juce::File (DORVEL_TEST_ARTEFACTS).getChildFile ("DorvelPatcher.png");
    artefact.getParentDirectory().createDirectory();
    artefact.deleteFile();
    {
        juce::FileOutputStream out (artefact);
        ASSERT_TRUE (juce::PNGImageFormat().writeImageToStream (shot, out));
    }

    EXPECT_EQ (shot.getPixelAt (240, 325), juce::Colour (0xffe9a23b)) << "screenshot in " << artefact.getFullPathName();
    EXPECT_EQ (shot.getPixelAt (5, 5), juce::Colour (0xff2b2b2b));
    EXPECT_EQ (server.getRequestCount(), 1);

    EXPECT_EQ (closeWindow (*patcher, window), std::optional<int> (0));
}

TEST_F (Program, HasANativeTitleBarWithACloseButtonOnlyAndCanNotBeResized)
{
    const auto patcher = startPatcher();
    const auto window = waitForWindow();
    ASSERT_NE (window, 0u);

    // What the window asks of the window manager: a border, a title and its
    // menu; of the functions, moving and closing only.
    const auto motifHints = windows.propertyValues (window, "_MOTIF_WM_HINTS");
    ASSERT_EQ (motifHints.size(), 5u);
    EXPECT_EQ (motifHints[1], 4u | 32u)       << "functions";
    EXPECT_EQ (motifHints[2], 2u | 8u | 16u)  << "decorations";
    EXPECT_EQ (windows.atomNames (window, "_NET_WM_ALLOWED_ACTIONS"), juce::StringArray { "_NET_WM_ACTION_CLOSE" });

    EXPECT_EQ (closeWindow (*patcher, window), std::optional<int> (0));
}

TEST_F (Program, ASecondStartOpensNoSecondWindowAndBringsTheRunningOneToTheFront)
{
    // The second start's own installation holds a leftover that only a start
    // that went as far as building its window would remove.
    const auto other = temp.getChildFile ("Other");
    other.createDirectory();
    other.getChildFile ("Dorvel.exe").replaceWithText ("Dorvel 0.8.0");
    other.getChildFile ("Dorvel.exe.old").replaceWithText ("a backup");

    struct Case { const char* name; std::vector<std::string> arguments; };

    const Case cases[] = {
        { "the same arguments",  { "--install", installDir.getFullPathName().toStdString() } },
        { "other arguments",     { "--install", other.getFullPathName().toStdString(), "--from-dorvel" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        server.clearRequests();

        const auto first = startPatcher();
        const auto window = waitForWindow();
        ASSERT_NE (window, 0u);

        windows.watchWindowManagerRequests();
        const auto second = startPatcherWith (c.arguments);
        EXPECT_EQ (second->finish (20000), std::optional<int> (0)) << "the second start should hand over and end";
        EXPECT_EQ (windows.findMapped (windowTitle).size(), 1u);
        EXPECT_TRUE (windows.waitForActivationRequest (window, 5000)) << "the running window wasn't brought to the front";
        EXPECT_TRUE (other.getChildFile ("Dorvel.exe.old").exists());

        // Only the first asked for the latest release, and it still offers the update.
        juce::Thread::sleep (300);
        EXPECT_EQ (server.getRequestCount(), 1);
        EXPECT_EQ (waitForPixel (window, 240, 325, juce::Colour (0xffe9a23b)).getPixelAt (240, 325), juce::Colour (0xffe9a23b));

        EXPECT_EQ (closeWindow (*first, window), std::optional<int> (0));
    }
}

TEST_F (Program, ClosingDuringTheCheckEndsAtOnce)
{
    server.setRoute ("/latest", heldBackAnswer());

    const auto patcher = startPatcher();
    const auto window = waitForWindow();
    ASSERT_NE (window, 0u);
    ASSERT_TRUE (server.waitForRequests (1));

    const auto started = juce::Time::getMillisecondCounter();
    EXPECT_EQ (closeWindow (*patcher, window), std::optional<int> (0));
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 10000u);
}

TEST_F (Program, TheClosingButtonOfTheCheckAndOfTheOfferEndsItWithExitCodeZero)
{
    struct Case
    {
        const char* name;
        bool releaseHeldBack;           // the screen stays on Checking
        juce::Colour primaryColour;     // no button on Checking; "Update to 0.9.0" on the offer
    };

    const Case cases[] = {
        { "\"Close\" while checking",        true,  background },
        { "\"Not now\" on the update offer", false, accent },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        server.clearRequests();
        server.setRoute ("/latest", c.releaseHeldBack ? heldBackAnswer() : offer);

        const auto patcher = startPatcher();
        const auto window = waitForWindow();
        ASSERT_NE (window, 0u);
        ASSERT_TRUE (server.waitForRequests (1));

        const auto screen = waitForCapture (window, [&] (const juce::Image& image)
        {
            return image.getPixelAt (primaryFace.x, primaryFace.y) == c.primaryColour
                && image.getPixelAt (secondaryFace.x, secondaryFace.y) == buttonFace;
        });

        ASSERT_EQ (screen.getPixelAt (primaryFace.x, primaryFace.y), c.primaryColour);
        ASSERT_EQ (screen.getPixelAt (secondaryFace.x, secondaryFace.y), buttonFace);

        // A check held back gives up after 15 seconds of trickle and shows
        // CheckFailed, whose "Close" sits in the same place; ending well before
        // that shows that the Checking screen's own button quit.
        const auto started = juce::Time::getMillisecondCounter();
        EXPECT_EQ (clickToQuit (*patcher, window, secondaryButton), std::optional<int> (0));
        EXPECT_LT (juce::Time::getMillisecondCounter() - started, 5000u);

        // Quitting downloads and changes nothing.
        EXPECT_EQ (server.getRequestCount(), 1);
        EXPECT_EQ (installDir.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
        EXPECT_EQ (installDir.getChildFile ("Dorvel.exe").loadFileAsString(), "Dorvel 0.8.0");
    }
}

TEST_F (Program, AZipThatCanNotBeUnpackedFailsTheUpdateAndChangesNothing)
{
    // The entries pass the engine's own checks; JUCE then can't make the folder
    // "a", where a file of that name already is.
    const auto archive = temp.getChildFile ("release.zip");
    ASSERT_TRUE (writeZip (archive, { ArchiveItem::file ("Dorvel-0.9.0-Windows/Dorvel.exe", "Dorvel 0.9.0"),
                                      ArchiveItem::file ("a", "a file"),
                                      ArchiveItem::file ("a/b", "inside") }));

    offerArchive (archive, sentSlowly (archive));

    const auto patcher = startPatcher();
    const auto window = waitForWindow();
    ASSERT_NE (window, 0u);
    expectTheUpdateToFail (window);

    EXPECT_EQ (installDir.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
    EXPECT_EQ (installDir.getChildFile ("Dorvel.exe").loadFileAsString(), "Dorvel 0.8.0");
    EXPECT_EQ (server.getRequestCount(), 2);

    EXPECT_EQ (clickToQuit (*patcher, window, secondaryButton), std::optional<int> (0));
}

// While the install moves files, Cancel is disabled and closing the window
// waits: the window stays until the install has ended, then closes when it
// succeeded, or shows how it failed. A Dorvel.exe that the failed install kept
// aside is named on that screen, and again by the next start.
TEST_F (Program, WhileTheInstallMovesFilesCancelIsDisabledAndClosingWaitsForTheOutcome)
{
    struct Case
    {
        const char* name;
        const char* failingRenames;     // move 1 takes Dorvel.exe to its backup, 2 brings the new one, 3 puts back
        bool closeDuringInstall;
    };

    const Case cases[] = {
        { "Cancel clicked, the install succeeds",                    "",    false },
        { "Cancel clicked, the install fails and keeps Dorvel.exe aside", "2,3", false },
        { "closed, the install succeeds",                            "",    true },
        { "closed, the install fails and keeps Dorvel.exe aside",    "2,3", true },
    };

    const auto archive = temp.getChildFile ("release.zip");
    ASSERT_TRUE (writeZip (archive, { ArchiveItem::file ("Dorvel-0.9.0-Windows/Dorvel.exe", "Dorvel 0.9.0") }));

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        server.clearRequests();
        installDir.deleteRecursively();
        installDir.createDirectory();
        installDir.getChildFile ("Dorvel.exe").replaceWithText ("Dorvel 0.8.0");
        offerArchive (archive, FixtureServer::Route::fromFile (archive));

        const auto patcher = startPatcherThrough ({}, slowRenames (1500, c.failingRenames));
        const auto window = waitForWindow();
        ASSERT_NE (window, 0u);
        acceptUpdate (window);

        const auto installing = waitForCapture (window, [] (const juce::Image& image) { return showsCancelDisabled (image); });
        ASSERT_TRUE (showsCancelDisabled (installing)) << "\"Cancel\" should be disabled while the install runs";

        for (int i = 0; i < 4; ++i)
        {
            if (c.closeDuringInstall)
                windows.requestClose (window);
            else
                windows.click (window, secondaryButton.x, secondaryButton.y);

            juce::Thread::sleep (150);
        }

        const auto succeeds = juce::String (c.failingRenames).isEmpty();

        if (c.closeDuringInstall && succeeds)
        {
            // The window closes by itself once the new installation is whole.
            EXPECT_EQ (patcher->finish (20000), std::optional<int> (0));
            EXPECT_EQ (installDir.getChildFile ("Dorvel.exe").loadFileAsString(), "Dorvel 0.9.0");
            EXPECT_FALSE (installDir.getChildFile (".dorvel-update").exists());
            continue;
        }

        // The outcome is shown, in a window that stays.
        const auto outcome = waitForCapture (window, [] (const juce::Image& image) { return isAccent (image.getPixelAt (primaryFace.x, primaryFace.y)); });
        EXPECT_TRUE (isAccent (outcome.getPixelAt (primaryFace.x, primaryFace.y)));
        EXPECT_EQ (showsErrorText (outcome), ! succeeds);
        EXPECT_EQ (patcher->finish (500), std::nullopt) << "the program ended without showing the outcome";
        EXPECT_FALSE (installDir.getChildFile (".dorvel-update").exists());

        if (succeeds)
        {
            EXPECT_EQ (installDir.getChildFile ("Dorvel.exe").loadFileAsString(), "Dorvel 0.9.0");
            EXPECT_EQ (closeWindow (*patcher, window), std::optional<int> (0));
            continue;
        }

        const auto kept = installDir.getChildFile ("Dorvel.exe.kept");
        EXPECT_EQ (kept.loadFileAsString(), "Dorvel 0.8.0");
        EXPECT_TRUE (copyMessage (window).contains ("it is kept as " + kept.getFullPathName() + "."));
        EXPECT_EQ (closeWindow (*patcher, window), std::optional<int> (0));

        // The next start, with "--install", says which file to rename back.
        const auto again = startPatcher();
        const auto nextWindow = waitForWindow();
        ASSERT_NE (nextWindow, 0u);

        const auto keptScreen = waitForCapture (nextWindow, [] (const juce::Image& image) { return showsErrorText (image); });
        EXPECT_TRUE (showsErrorText (keptScreen));
        EXPECT_TRUE (copyMessage (nextWindow).contains ("Dorvel can't start until you rename " + kept.getFullPathName()
                                                        + " back to Dorvel.exe."));
        EXPECT_EQ (closeWindow (*again, nextWindow), std::optional<int> (0));
    }
}

// A failure message names paths of any length; all of it can be read, and
// selected and copied.
TEST_F (Program, AFailureThatNamesALongInstallationPathCanBeReadInFull)
{
    // Folders of ordinary lengths, 200 characters in all.
    const auto outer = temp.getChildFile (juce::String::repeatedString ("Music Production ", 4).trimEnd());
    const auto longInstallDir = outer.getChildFile (juce::String::repeatedString ("d", 200 - outer.getFullPathName().length() - 1));
    ASSERT_EQ (longInstallDir.getFullPathName().length(), 200);
    ASSERT_TRUE (outer.createDirectory());
    ASSERT_TRUE (installDir.moveFileTo (longInstallDir));

    const auto archive = temp.getChildFile ("release.zip");
    ASSERT_TRUE (writeZip (archive, { ArchiveItem::file ("Dorvel-0.9.0-Windows/Dorvel.exe", "Dorvel 0.9.0") }));
    offerArchive (archive, FixtureServer::Route::fromFile (archive));

    // The new Dorvel.exe can't be moved in, so the install fails and puts the old one back.
    auto environment = slowRenames (0, "2");
    environment.push_back ({ "DORVEL_UPDATE_URL", server.urlFor ("/latest").toStdString() });

    const auto patcher = std::make_unique<Process> (std::vector<std::string> { DORVEL_PATCHER_PATH, "--install",
                                                                                longInstallDir.getFullPathName().toStdString() },
                                                    environment);
    const auto window = waitForWindow();
    ASSERT_NE (window, 0u) << patcher->readError (0);
    acceptUpdate (window);

    const auto failed = waitForCapture (window, [] (const juce::Image& image)
    {
        return showsErrorText (image) && isAccent (image.getPixelAt (primaryFace.x, primaryFace.y));
    });
    ASSERT_TRUE (showsErrorText (failed));

    EXPECT_EQ (copyMessage (window), "Couldn't copy Dorvel.exe into " + longInstallDir.getFullPathName()
                                         + ". Nothing was changed.\nYour current Dorvel is unchanged.");
    EXPECT_EQ (longInstallDir.getChildFile ("Dorvel.exe").loadFileAsString(), "Dorvel 0.8.0");

    EXPECT_EQ (clickToQuit (*patcher, window, secondaryButton), std::optional<int> (0));
}

// Old tools write names in Latin-1, which isn't UTF-8, and JUCE would make a
// string from such a name too short for its bytes: the patcher must start,
// remove such a leftover, and update beside the user's items of such names.
TEST_F (Program, StartsAndUpdatesWithNamesThatArentUtf8InTheInstallation)
{
    struct Item
    {
        const char* what;
        std::string path;       // below the installation, as bytes; a folder ends in "/"
        bool kept;
    };

    const Item items[] = {
        { "a Latin-1 leftover",                  "Copie de \xc0 propos des r\xe9glages.old",   false },
        { "the item it backed up",               "Copie de \xc0 propos des r\xe9glages",       true },
        { "a Latin-1 leftover folder",           "R\xe9glages.OLD/",                           false },
        { "the folder it backed up",             "R\xe9glages/",                               true },
        { "a Latin-1 name in a leftover folder", "R\xe9glages.OLD/\xc0 propos",                false },
        { "a user's Latin-1 file",               "notes d'\xe9t\xe9.txt",                      true },
        { "a user's Latin-1 folder",             "Pr\xe9r\xe9glages/",                         true },
        { "a Latin-1 file in it",                "Pr\xe9r\xe9glages/Copie de \xc0 propos.txt",  true },
        { "an .old file in it",                  "Pr\xe9r\xe9glages/vieux r\xe9glage.old",      true },
    };

    const auto install = installDir.getFullPathName().toStdString();

    for (const auto& item : items)
    {
        if (const auto path = install + "/" + item.path; path.back() == '/')
            std::filesystem::create_directories (path);
        else
            std::ofstream (path) << item.what;
    }

    const auto archive = temp.getChildFile ("release.zip");
    ASSERT_TRUE (writeZip (archive, { ArchiveItem::file ("Dorvel-0.9.0-Windows/Dorvel.exe", "Dorvel 0.9.0"),
                                      ArchiveItem::file ("Dorvel-0.9.0-Windows/Readme.txt", "new readme") }));
    offerArchive (archive, FixtureServer::Route::fromFile (archive));

    const auto patcher = startPatcher();
    const auto window = waitForWindow();
    ASSERT_NE (window, 0u) << "no window; error output: " << patcher->readError (0);

    ASSERT_EQ (waitForPixel (window, primaryFace.x, primaryFace.y, accent).getPixelAt (primaryFace.x, primaryFace.y), accent)
        << "the check never offered the update";

    for (int i = 0; i < 1000 && installDir.getChildFile ("Dorvel.exe").loadFileAsString() != "Dorvel 0.9.0"; ++i)
    {
        if (i % 20 == 0 && server.getRequestCount() < 2)
            windows.click (window, primaryButton.x, primaryButton.y);

        juce::Thread::sleep (10);
    }

    EXPECT_EQ (installDir.getChildFile ("Dorvel.exe").loadFileAsString(), "Dorvel 0.9.0") << "the update wasn't installed";
    EXPECT_EQ (installDir.getChildFile ("Readme.txt").loadFileAsString(), "new readme");

    for (const auto& item : items)
    {
        SCOPED_TRACE (item.what);
        const auto path = install + "/" + item.path;
        std::error_code error;
        EXPECT_EQ (std::filesystem::exists (std::filesystem::symlink_status (path, error)), item.kept);

        if (item.kept && path.back() != '/')
        {
            std::ifstream in (path);
            EXPECT_EQ (std::string (std::istreambuf_iterator<char> (in), {}), item.what);
        }
    }

    EXPECT_EQ (closeWindow (*patcher, window), std::optional<int> (0));
}

TEST_F (Program, TakesTheInstallationFromTheFirstInstallOption)
{
    // The patcher clears leftovers only in the installation it works on, so a
    // leftover in installDir tells whether the command line chose it.
    const auto other = temp.getChildFile ("Other");
    other.createDirectory();
    other.getChildFile ("Dorvel.exe").replaceWithText ("Dorvel 0.8.0");

    const auto dir = installDir.getFullPathName().toStdString();
    const auto otherDir = other.getFullPathName().toStdString();

    struct Case { const char* name; std::vector<std::string> arguments; bool chosen; };

    const Case cases[] = {
        { "--install and the folder",        { "--install", dir },                           true },
        { "with --from-dorvel after it",     { "--install", dir, "--from-dorvel" },          true },
        { "given twice: the first counts",   { "--install", dir, "--install", otherDir },    true },
        { "the other one first",             { "--install", otherDir, "--install", dir },    false },
        { "--install as the last argument",  { dir, "--install" },                           false },
        { "in other letters",                { "--INSTALL", dir },                           false },
        { "joined by an equals sign",        { "--install=" + dir },                         false },
        { "no arguments",                    {},                                             false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        installDir.getChildFile ("Dorvel.exe.old").replaceWithText ("a backup");

        const auto patcher = startPatcherWith (c.arguments);
        const auto window = waitForWindow();
        ASSERT_NE (window, 0u);

        EXPECT_EQ (installDir.getChildFile ("Dorvel.exe.old").exists(), ! c.chosen);

        EXPECT_EQ (closeWindow (*patcher, window), std::optional<int> (0));
    }
}

//==============================================================================
/** Offers a release whose one file is Dorvel.exe of version 0.9.0, as a
    ".tar.gz" archive, so that the system's tar unpacks it.
*/
class ProgramWithATarRelease : public Program
{
protected:
    void SetUp() override
    {
        Program::SetUp();
        writeTarGz (archive, { ArchiveItem::file ("Dorvel-0.9.0-Windows/Dorvel.exe", "Dorvel 0.9.0") });
        offerArchive (archive, FixtureServer::Route::fromFile (archive), "Dorvel-0.9.0-Windows-x64.tar.gz");
    }

    /** Clicks "Update to 0.9.0" once the check offers it, and waits for the
        update to end; true when it ended on Installed with the new release in
        place.
    */
    bool updates (Window window) const
    {
        if (! isAccent (waitForPixel (window, primaryFace.x, primaryFace.y, accent).getPixelAt (primaryFace.x, primaryFace.y)))
            return false;

        clickUpdateUntilTheArchiveIsAsked (window);

        const auto dorvel = installDir.getChildFile ("Dorvel.exe");
        const auto staging = installDir.getChildFile (".dorvel-update");

        for (int i = 0; i < 2000 && (staging.exists() || dorvel.loadFileAsString() == "Dorvel 0.8.0"); ++i)
            juce::Thread::sleep (10);

        // Installed, not a failure: no error text, and "Open Dorvel" offered.
        const auto screen = waitForCapture (window, [] (const juce::Image& image)
        {
            return ! showsErrorText (image) && isAccent (image.getPixelAt (primaryFace.x, primaryFace.y));
        });

        return dorvel.loadFileAsString() == "Dorvel 0.9.0" && ! staging.exists()
            && ! showsErrorText (screen) && isAccent (screen.getPixelAt (primaryFace.x, primaryFace.y));
    }

    const juce::File archive = temp.getChildFile ("release.tar.gz");
};

// A program that ignores SIGCHLD passes that on to what it starts, and the
// system would then reap tar before the patcher learnt how it ended.
TEST_F (ProgramWithATarRelease, AnUpdateStartedWithSigchldIgnoredInstalls)
{
    // GNU env sets SIGCHLD to ignored and then starts the program.
    ASSERT_EQ (runProcess ({ "env", "--ignore-signal=CHLD", "true" }, {}).exitCode, std::optional<int> (0))
        << "env can't start a program with SIGCHLD ignored here";

    const auto patcher = startPatcherThrough ({ "env", "--ignore-signal=CHLD" });
    const auto window = waitForWindow();
    ASSERT_NE (window, 0u);

    EXPECT_TRUE (updates (window)) << "Dorvel.exe holds: " << installDir.getChildFile ("Dorvel.exe").loadFileAsString();
    EXPECT_EQ (closeWindow (*patcher, window), std::optional<int> (0));
}

// The patcher holds sockets and its single-instance lock; a tar that hung, or
// outlived it, must keep none of them.
TEST_F (ProgramWithATarRelease, TheTarItStartsHoldsOnlyItsStandardStreams)
{
    // A tar first on the search path that records what it holds, then runs the
    // real tar. The listing is made by a shell of its own, since a shell
    // opens and moves descriptors for its redirections; the tar script's
    // shell keeps only the script itself open, which is left out below.
    const auto bin = temp.getChildFile ("bin");
    const auto fakeTar = bin.getChildFile ("tar");
    const auto listing = temp.getChildFile ("descriptors");
    const auto originalPath = juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/bin:/bin");

    ASSERT_TRUE (bin.createDirectory());
    ASSERT_TRUE (fakeTar.replaceWithText ("#!/bin/sh\n"
                                          "sh -c 'ls -l /proc/$PPID/fd/ > \"$0\"' '" + listing.getFullPathName() + "'\n"
                                          "PATH='" + originalPath + "' exec tar \"$@\"\n", false, false, "\n"));
    ASSERT_TRUE (fakeTar.setExecutePermission (true));

    char scriptPath[PATH_MAX];
    ASSERT_NE (::realpath (fakeTar.getFullPathName().toRawUTF8(), scriptPath), nullptr);

    const auto patcher = startPatcherThrough ({}, { { "PATH", (bin.getFullPathName() + ":" + originalPath).toStdString() } });
    const auto window = waitForWindow();
    ASSERT_NE (window, 0u);

    EXPECT_TRUE (updates (window)) << "the real tar should still have unpacked the release";
    EXPECT_EQ (closeWindow (*patcher, window), std::optional<int> (0));

    // Lines of "ls -l": "lr-x------ 1 user group 64 date 0 -> /dev/null".
    juce::StringArray held;

    for (const auto& line : juce::StringArray::fromLines (listing.loadFileAsString()))
    {
        if (! line.contains (" -> "))
            continue;

        const auto target = line.fromFirstOccurrenceOf (" -> ", false, false);

        if (target != juce::String (scriptPath))
            held.add (line.upToFirstOccurrenceOf (" -> ", false, false).fromLastOccurrenceOf (" ", false, false));
    }

    EXPECT_EQ (held.joinIntoString (" "), "0 1 2") << "tar held:\n" << listing.loadFileAsString();
}

//==============================================================================
// Releases as real writers pack them, in the forms that only the engine's own
// readers take in whole: a zip that holds "./", a zip that keeps its
// programs' modes, a tar.gz whose file with holes is stored sparse. Each is
// packed by the tool at test time from one release tree, offered under its
// own name and installed through the window; the installation then holds
// that tree, contents and modes alike.
struct WrittenRelease
{
    const char* name;
    const char* assetName;
    const char* pack;   // run by sh in the folder that holds Dorvel-0.9.0, with the archive's path as $1
};

void PrintTo (const WrittenRelease& release, std::ostream* out)
{
    *out << release.name;
}

class ProgramWithAWrittenRelease : public ProgramWithATarRelease,
                                   public testing::WithParamInterface<WrittenRelease>
{
protected:
    /** Every item below folder, one line each: its path and mode, and a
        file's size and digest.
    */
    static juce::String describeTree (const juce::File& folder)
    {
        juce::StringArray items;

        for (const auto& item : folder.findChildFiles (juce::File::findFilesAndDirectories, true, "*", juce::File::FollowSymlinks::no))
        {
            struct stat info {};
            ::lstat (item.getFullPathName().toRawUTF8(), &info);
            char mode[8];
            std::snprintf (mode, sizeof (mode), "%04o", (unsigned) (info.st_mode & 07777));
            auto line = item.getRelativePathFrom (folder) + ": " + juce::String (mode);

            if (S_ISREG (info.st_mode))
                line << ", " << item.getSize() << " bytes, " << juce::MD5 (item).toHexString();

            items.add (line);
        }

        items.sort (false);
        return items.joinIntoString ("\n");
    }
};

TEST_P (ProgramWithAWrittenRelease, InstallsExactlyWhatTheWriterPacked)
{
    const auto previousUmask = ::umask (022);
    const juce::ScopeGuard restoreUmask { [previousUmask] { ::umask (previousUmask); } };

    const auto packed = temp.getChildFile ("packed");
    const auto tree = packed.getChildFile ("Dorvel-0.9.0");

    const auto write = [&tree] (const char* path, const juce::String& text, int mode)
    {
        const auto file = tree.getChildFile (path);
        return file.getParentDirectory().createDirectory().wasOk() && file.replaceWithText (text)
            && ::chmod (file.getFullPathName().toRawUTF8(), (mode_t) mode) == 0;
    };

    ASSERT_TRUE (write ("Dorvel.exe", "Dorvel 0.9.0", 0755));
    ASSERT_TRUE (write ("Dorvel.app/Contents/MacOS/Dorvel", "the bundle's program", 0755));
    ASSERT_TRUE (write ("Dorvel.app/Contents/Info.plist", "<plist/>", 0644));
    ASSERT_TRUE (write ("Tools/render.sh", "#!/bin/sh\n", 0700));

    // Two megabytes, mostly holes, which bsdtar stores sparse unasked.
    {
        ASSERT_TRUE (tree.getChildFile ("Samples").createDirectory().wasOk());
        std::fstream samples (tree.getChildFile ("Samples/silence.raw").getFullPathName().toStdString(),
                              std::ios::out | std::ios::binary);
        samples << "start";
        samples.seekp (1 << 20);
        samples << "middle";
        samples.seekp ((2 << 20) - 3);
        samples << "end";
        ASSERT_TRUE (samples.good());
    }

    const auto archive = temp.getChildFile (GetParam().assetName);
    const auto packing = runProcess ({ "sh", "-c", std::string ("cd \"$2\" && ") + GetParam().pack, "sh",
                                       archive.getFullPathName().toStdString(), packed.getFullPathName().toStdString() }, {});
    ASSERT_EQ (packing.exitCode, std::optional<int> (0)) << "the writer didn't pack the release as this case needs: " << packing.error;

    offerArchive (archive, FixtureServer::Route::fromFile (archive), archive.getFileName());

    const auto patcher = startPatcher();
    const auto window = waitForWindow();
    ASSERT_NE (window, 0u);

    EXPECT_TRUE (updates (window)) << "Dorvel.exe holds: " << installDir.getChildFile ("Dorvel.exe").loadFileAsString();
    EXPECT_EQ (describeTree (installDir), describeTree (tree));
    EXPECT_EQ (closeWindow (*patcher, window), std::optional<int> (0));
}

INSTANTIATE_TEST_SUITE_P (Writers, ProgramWithAWrittenRelease, testing::Values (
    // What "tar -a -cf rel.zip -C dist ." writes on Windows and macOS.
    WrittenRelease { "BsdtarZipOfDot", "Dorvel-0.9.0-Windows-x64.zip",
                     "cd Dorvel-0.9.0 && bsdtar -a -cf \"$1\" . && unzip -Z1 \"$1\" | grep -qx './'" },
    WrittenRelease { "InfoZipWithExecutables", "Dorvel-0.9.0-Windows-x64.zip",
                     "zip -qry \"$1\" Dorvel-0.9.0" },
    WrittenRelease { "BsdtarTarGzWithASparseFile", "Dorvel-0.9.0-Windows-x64.tar.gz",
                     "bsdtar -czf \"$1\" Dorvel-0.9.0 && gzip -dc \"$1\" | grep -aq GNU.sparse.major=1" }),
    [] (const testing::TestParamInfo<WrittenRelease>& info) { return std::string (info.param.name); });

// A tag of megabytes would be laid out in the headline and the button, which
// takes gigabytes and stops the window answering; such an answer is no release.
TEST_F (Program, ATagOfMegabytesFailsTheCheckAndCloseStillQuits)
{
    auto* asset = new juce::DynamicObject();
    asset->setProperty ("name", "Dorvel-0.9.0-Windows-x64.zip");
    asset->setProperty ("browser_download_url", server.urlFor ("/Dorvel.zip"));

    auto* release = new juce::DynamicObject();
    release->setProperty ("tag_name", "v0.9." + juce::String::repeatedString ("0", 12 * 1024 * 1024));
    release->setProperty ("assets", juce::Array<juce::var> { juce::var (asset) });
    server.setRoute ("/latest", FixtureServer::Route::text (200, juce::JSON::toString (juce::var (release))));

    const auto patcher = startPatcher();
    const auto window = waitForWindow();
    ASSERT_NE (window, 0u);
    ASSERT_TRUE (server.waitForRequests (1));

    // "Couldn't check for updates": the message in the error colour, "Try
    // again" and "Close".
    const auto failed = waitForCapture (window, [&] (const juce::Image& image)
    {
        return showsErrorText (image) && isAccent (image.getPixelAt (primaryFace.x, primaryFace.y))
            && image.getPixelAt (secondaryFace.x, secondaryFace.y) == buttonFace;
    });

    EXPECT_TRUE (showsErrorText (failed)) << "no failure shown";
    EXPECT_TRUE (isAccent (failed.getPixelAt (primaryFace.x, primaryFace.y))) << "\"Try again\" is offered";

    const auto started = juce::Time::getMillisecondCounter();
    EXPECT_EQ (clickToQuit (*patcher, window, secondaryButton), std::optional<int> (0));
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 5000u);
    EXPECT_EQ (server.getRequestCount(), 1) << "nothing was downloaded";
}

//==============================================================================
// Hostile releases that would put a link to a folder outside into the
// installation: a zip whose link stays inside the unpacked folder, which the
// checks made while unpacking judge, but not inside the folder installed; and
// tars whose headers hide the link from a reader that reads them otherwise
// than tar does. The program refuses each one and leaves the installation as
// it was.
class HostileRelease : public Program
{
protected:
    void SetUp() override
    {
        Program::SetUp();
        victim.createDirectory();
        victim.getChildFile ("keep.txt").replaceWithText ("beside the installation");
    }

    /** Everything in the installation, links not followed, one line each: the
        path, then the contents of a file or where a link points.
    */
    juce::String installation() const
    {
        juce::StringArray items;

        for (const auto& item : installDir.findChildFiles (juce::File::findFilesAndDirectories, true, "*",
                                                           juce::File::FollowSymlinks::no))
            items.add (item.getRelativePathFrom (installDir) + ": "
                       + (item.isSymbolicLink() ? "link to " + item.getNativeLinkedTarget()
                                                : item.isDirectory() ? juce::String ("folder") : item.loadFileAsString()));

        items.sort (false);
        return items.joinIntoString ("\n");
    }

    /** Offers the archive as release 0.9.0 under its own name, updates to it
        through the window, and expects the failure screen and an installation
        as it was.
    */
    void expectRefused (const juce::File& archive)
    {
        offerArchive (archive, sentSlowly (archive), archive.getFileName());

        const auto patcher = startPatcher();
        const auto window = waitForWindow();
        ASSERT_NE (window, 0u);
        expectTheUpdateToFail (window);

        EXPECT_EQ (installation(), juce::String ("Dorvel.exe: Dorvel 0.8.0"));
        EXPECT_EQ (victim.getChildFile ("keep.txt").loadFileAsString(), "beside the installation");

        EXPECT_EQ (clickToQuit (*patcher, window, secondaryButton), std::optional<int> (0));
    }

    /** A folder beside the installation, which the releases reach for. */
    const juce::File victim = temp.getChildFile ("victim");
};

TEST_F (HostileRelease, AZipLinkThatLeavesTheFolderItIsInstalledFromIsRefused)
{
    // Inside the unpacked folder the link stays in; from the installation it
    // points at the folder beside it.
    const auto archive = temp.getChildFile ("Dorvel-0.9.0-Windows-x64.zip");
    ASSERT_TRUE (writeZip (archive, { ArchiveItem::file ("Dorvel-0.9.0/Dorvel.exe", "Dorvel 0.9.0"),
                                      ArchiveItem::link ("Dorvel-0.9.0/Presets", "../victim"),
                                      ArchiveItem::folder ("victim/") }));
    expectRefused (archive);
}

TEST_F (HostileRelease, ATarLinkAfterAnEntryWithAnOverlongTargetIsRefused)
{
    // The plain file's extended header carries a link target longer than any
    // path; the entries after it still reach the installation.
    const auto archive = temp.getChildFile ("Dorvel-0.9.0-Windows-x64.tar.gz");
    writeTarGz (archive, { { "Dorvel-0.9.0/readme.txt", "linkpath=" + juce::String::repeatedString ("t", 5000),
                             ArchiveItem::Kind::paxHeader },
                           ArchiveItem::file ("Dorvel-0.9.0/readme.txt", "read me"),
                           ArchiveItem::file ("Dorvel-0.9.0/Dorvel.exe", "Dorvel 0.9.0"),
                           ArchiveItem::link ("Dorvel-0.9.0/Plugins", victim.getFullPathName()) });
    expectRefused (archive);
}

TEST_F (HostileRelease, ATarLinkWhoseNameHoldsBackslashesIsRefused)
{
    // For tar the link stands one folder deep, so twenty-one steps up from it
    // reach the top of the file system, and the rest leads to the victim.
    const auto archive = temp.getChildFile ("Dorvel-0.9.0-Windows-x64.tar.gz");
    writeTarGz (archive, inTarForm ({ ArchiveItem::file ("Dorvel-0.9.0/Dorvel.exe", "Dorvel 0.9.0"),
                                      ArchiveItem::link ("Dorvel-0.9.0/" + juce::String::repeatedString ("a\\", 20) + "Plugins",
                                                         juce::String::repeatedString ("../", 21)
                                                             + victim.getFullPathName().fromFirstOccurrenceOf ("/", false, false)) }));
    expectRefused (archive);
}

TEST_F (HostileRelease, AReleaseHoldingAFolderNamedTildeLeavesTheHomeFolderAsItWas)
{
    // JUCE reads "~" as the home folder, which the install would then have
    // replaced with the release's folder of that name.
    const auto home = temp.getChildFile ("home");
    home.getChildFile ("Documents").createDirectory();
    home.getChildFile ("Documents/letter.txt").replaceWithText ("the user's");

    const auto archive = temp.getChildFile ("Dorvel-0.9.0-Windows-x64.zip");
    ASSERT_TRUE (writeZip (archive, { ArchiveItem::file ("Dorvel-0.9.0/Dorvel.exe", "Dorvel 0.9.0"),
                                      ArchiveItem::file ("Dorvel-0.9.0/~/only.txt", "the release's") }));
    offerArchive (archive, sentSlowly (archive), archive.getFileName());

    const auto patcher = startPatcherThrough ({}, { { "HOME", home.getFullPathName().toStdString() } });
    const auto window = waitForWindow();
    ASSERT_NE (window, 0u);
    expectTheUpdateToFail (window);

    EXPECT_EQ (installation(), juce::String ("Dorvel.exe: Dorvel 0.8.0"));
    EXPECT_EQ (home.getChildFile ("Documents/letter.txt").loadFileAsString(), "the user's");

    // The program itself may write its settings there (the X server's, the
    // desktop's); the release's file may not be there.
    EXPECT_FALSE (home.getChildFile ("only.txt").exists()) << "the release's folder replaced the home folder";

    EXPECT_EQ (clickToQuit (*patcher, window, secondaryButton), std::optional<int> (0));
}

//==============================================================================
// A failed install that couldn't put everything back tells so on every screen,
// and only the engine's own record decides that, never the message's text.
class ProgramWithASlowTar : public ProgramWithATarRelease
{
protected:
    /** A "tar" first on the search path that runs the script's lines, then the real tar. */
    Process::Environment tarThatFirstRuns (const juce::String& lines) const
    {
        const auto bin = temp.getChildFile ("bin");
        const auto originalPath = juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/bin:/bin");
        bin.createDirectory();
        bin.getChildFile ("tar").replaceWithText ("#!/bin/sh\n" + lines + "\nPATH='" + originalPath + "' exec tar \"$@\"\n",
                                                  false, false, "\n");
        bin.getChildFile ("tar").setExecutePermission (true);
        return { { "PATH", (bin.getFullPathName() + ":" + originalPath).toStdString() } };
    }

    /** Clicks "Update to 0.9.0" once the check offers it. */
    void accept (Window window) const
    {
        ASSERT_TRUE (isAccent (waitForPixel (window, primaryFace.x, primaryFace.y, accent).getPixelAt (primaryFace.x, primaryFace.y)));

        clickUpdateUntilTheArchiveIsAsked (window);

        // The download may start before the window has drawn the Updating
        // screen; what follows must not take the offer for a final screen.
        waitForCapture (window, [] (const juce::Image& image)
        {
            return ! isAccent (image.getPixelAt (primaryFace.x, primaryFace.y)) || showsErrorText (image);
        });
    }

    /** The final screen: one with "Try again" offered. */
    juce::Image finalScreen (Window window) const
    {
        return waitForCapture (window, [] (const juce::Image& image) { return isAccent (image.getPixelAt (primaryFace.x, primaryFace.y)); });
    }

    /** How many lines of text in the error colour the message shows: runs of
        pixel rows with red in them, apart by rows without.
    */
    static int errorTextLines (const juce::Image& image)
    {
        int lines = 0;
        bool inLine = false;

        for (int y = 52; y < 106; ++y)
        {
            bool red = false;

            for (int x = 20; x < 500 && ! red; ++x)
                red = image.getPixelAt (x, y).getRed() - image.getPixelAt (x, y).getGreen() > 80;

            lines += red && ! inLine ? 1 : 0;
            inLine = red;
        }

        return lines;
    }
};

// Cancel works while tar unpacks: tar is stopped, and nothing of the release
// is left, in the installation or beside it.
TEST_F (ProgramWithASlowTar, CancelWhileTarUnpacksEndsOnCancelledAndChangesNothing)
{
    const auto ranOn = temp.getChildFile ("tar ran on");
    const auto patcher = startPatcherThrough ({}, tarThatFirstRuns ("sleep 3\ntouch '" + ranOn.getFullPathName() + "'"));
    const auto window = waitForWindow();
    ASSERT_NE (window, 0u);
    accept (window);

    const auto unpacked = installDir.getChildFile (".dorvel-update/unpacked");

    for (int i = 0; i < 500 && ! unpacked.exists(); ++i)
        juce::Thread::sleep (10);

    ASSERT_TRUE (unpacked.exists()) << "the update never got past its download";
    juce::Thread::sleep (200);
    windows.click (window, secondaryButton.x, secondaryButton.y);
    const auto clicked = juce::Time::getMillisecondCounter();

    const auto cancelled = finalScreen (window);
    EXPECT_LT (juce::Time::getMillisecondCounter() - clicked, 2500u);
    EXPECT_TRUE (isAccent (cancelled.getPixelAt (primaryFace.x, primaryFace.y))) << "\"Try again\" is offered";
    EXPECT_FALSE (showsErrorText (cancelled)) << "Cancelled is no failure";
    EXPECT_TRUE (copyMessage (window) == "Nothing was changed.");

    EXPECT_FALSE (installDir.getChildFile (".dorvel-update").exists());
    EXPECT_EQ (installDir.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
    EXPECT_EQ (installDir.getChildFile ("Dorvel.exe").loadFileAsString(), "Dorvel 0.8.0");

    juce::Thread::sleep (3000);
    EXPECT_FALSE (ranOn.exists()) << "tar went on after Cancel";

    EXPECT_EQ (clickToQuit (*patcher, window, secondaryButton), std::optional<int> (0));
}

// The percentage on the bar is light on the dark track during the download
// and dark on the fill while tar unpacks at 90 %.
TEST_F (ProgramWithASlowTar, ThePercentageIsReadableOnTheTrackAndOnTheFill)
{
    auto dripping = FixtureServer::Route::fromFile (archive);
    dripping.chunkSize = (int) archive.getSize() / 20 + 1;
    dripping.pauseMs = 300;
    offerArchive (archive, dripping, "Dorvel-0.9.0-Windows-x64.tar.gz");

    const auto patcher = startPatcherThrough ({}, tarThatFirstRuns ("sleep 4"));
    const auto window = waitForWindow();
    ASSERT_NE (window, 0u);
    accept (window);

    // The bar: (20, 106, 480, 22); the text stands in its middle.
    const auto count = [] (const juce::Image& image, const std::function<bool (juce::Colour)>& isText)
    {
        int pixels = 0;

        for (int y = 114; y < 120; ++y)
            for (int x = 215; x < 265; ++x)
                pixels += isText (image.getPixelAt (x, y)) ? 1 : 0;

        return pixels;
    };

    // The track shows left of the text, so all of the text stands on it; or
    // the fill reaches past the text, so all of it stands on the fill.
    const auto lightOnTrack = [&] (const juce::Image& image)
    {
        return image.getPixelAt (205, 117) == juce::Colour (0xff333333)
            && count (image, [] (juce::Colour c) { return c.getPerceivedBrightness() > 0.6f; }) > 10;
    };

    const auto darkOnFill = [&] (const juce::Image& image)
    {
        return image.getPixelAt (285, 117) == accent
            && count (image, [] (juce::Colour c) { return c.getPerceivedBrightness() < 0.4f; }) > 10;
    };

    const auto downloading = waitForCapture (window, lightOnTrack);
    EXPECT_TRUE (lightOnTrack (downloading)) << "no light percentage on the track during the download";

    const auto unpacking = waitForCapture (window, darkOnFill);
    EXPECT_TRUE (darkOnFill (unpacking)) << "no dark percentage on the fill while unpacking";

    const auto artefact = juce::File (DORVEL_TEST_ARTEFACTS).getChildFile ("DorvelPatcher-unpacking.png");
    artefact.getParentDirectory().createDirectory();
    artefact.deleteFile();
    juce::FileOutputStream out (artefact);
    juce::PNGImageFormat().writeImageToStream (unpacking, out);

    EXPECT_EQ (closeWindow (*patcher, window), std::optional<int> (0));
}

TEST_F (ProgramWithASlowTar, AFailureWhoseTextHoldsTheKeptItemsWordingStillSaysTheInstallationIsUnchanged)
{
    const auto patcher = startPatcherThrough ({}, tarThatFirstRuns ("echo \" Couldn't put back your x\" >&2\nexit 2"));
    const auto window = waitForWindow();
    ASSERT_NE (window, 0u);
    accept (window);

    // "tar failed: Couldn't put back your x", then "Your current Dorvel is unchanged."
    const auto screen = finalScreen (window);
    EXPECT_TRUE (showsErrorText (screen));
    EXPECT_EQ (errorTextLines (screen), 2);
    EXPECT_EQ (installDir.getChildFile ("Dorvel.exe").loadFileAsString(), "Dorvel 0.8.0");

    EXPECT_EQ (clickToQuit (*patcher, window, secondaryButton), std::optional<int> (0));
}

//==============================================================================
// "Cancel" during a download that a server sends without end and with no
// length, or drips, ends on the Cancelled screen at once: the download stops
// while its read still waits, and its staging folder goes with it.
TEST_F (Program, CancelDuringADownloadOfUnknownSizeOrADrippingOneEndsAtOnce)
{
    auto endless = FixtureServer::Route::generated (std::numeric_limits<juce::int64>::max(), false);

    auto dripping = FixtureServer::Route::generated (1'000'000);
    dripping.chunkSize = 30;
    dripping.pauseMs = 100;

    struct Case
    {
        const char* what;
        FixtureServer::Route route;
    };

    const Case cases[] = { { "unknown size", endless }, { "dripping", dripping } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        server.clearRequests();
        server.setRoute ("/Dorvel.zip", c.route);

        const auto patcher = startPatcher();
        const auto window = waitForWindow();
        ASSERT_NE (window, 0u);
        ASSERT_NO_FATAL_FAILURE (acceptUpdate (window));
        juce::Thread::sleep (500);
        ASSERT_TRUE (installDir.getChildFile (".dorvel-update").exists()) << "the download should be under way";

        windows.click (window, secondaryButton.x, secondaryButton.y);
        const auto clicked = juce::Time::getMillisecondCounter();

        const auto cancelled = waitForCapture (window, [&] (const juce::Image& image)
        {
            return isAccent (image.getPixelAt (primaryFace.x, primaryFace.y)) && ! showsErrorText (image);
        });

        EXPECT_LT (juce::Time::getMillisecondCounter() - clicked, 2000u);
        EXPECT_TRUE (isAccent (cancelled.getPixelAt (primaryFace.x, primaryFace.y))) << "\"Try again\" is offered";
        EXPECT_FALSE (showsErrorText (cancelled)) << "Cancelled is no failure";
        EXPECT_FALSE (installDir.getChildFile (".dorvel-update").exists());

        EXPECT_EQ (clickToQuit (*patcher, window, secondaryButton), std::optional<int> (0));
    }
}

// Closing the window during the download cancels it: the program ends once
// the partial download is deleted, and no staging folder is left.
TEST_F (Program, ClosingDuringTheDownloadLeavesNoStagingFolder)
{
    auto dripping = FixtureServer::Route::generated (20'000'000);
    dripping.chunkSize = 65536;
    dripping.pauseMs = 50;
    server.setRoute ("/Dorvel.zip", dripping);

    const auto patcher = startPatcher();
    const auto window = waitForWindow();
    ASSERT_NE (window, 0u);
    acceptUpdate (window);

    const auto staging = installDir.getChildFile (".dorvel-update");

    for (int i = 0; i < 300 && ! staging.getChildFile ("Dorvel-0.9.0-Windows-x64.zip").exists(); ++i)
        juce::Thread::sleep (10);

    juce::Thread::sleep (500);
    ASSERT_TRUE (staging.getChildFile ("Dorvel-0.9.0-Windows-x64.zip").exists()) << "the download should be under way";

    EXPECT_EQ (closeWindow (*patcher, window), std::optional<int> (0));
    EXPECT_FALSE (staging.exists()) << "the partial download outlived the program";
    EXPECT_EQ (installDir.getChildFile ("Dorvel.exe").loadFileAsString(), "Dorvel 0.8.0");
}

// An argument the program doesn't know is named on its standard error with
// the usage; the window opens as it would without it.
TEST_F (Program, AnUnknownOptionIsNamedWithTheUsageAndTheWindowStillOpens)
{
    const auto patcher = startPatcherWith ({ "--verbose", "--install", installDir.getFullPathName().toStdString() });
    const auto window = waitForWindow();
    ASSERT_NE (window, 0u);

    EXPECT_EQ (closeWindow (*patcher, window), std::optional<int> (0));

    const auto error = juce::StringArray::fromLines (juce::String (patcher->readError (2000)).trim());
    ASSERT_GE (error.size(), 2);
    EXPECT_EQ (error[0], "Unknown option: --verbose");
    EXPECT_EQ (error[1], "Usage: DorvelPatcher [--install <folder>] [--from-dorvel]");
}

} // namespace

int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
