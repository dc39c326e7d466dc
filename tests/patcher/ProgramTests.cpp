#include "XServer.h"

#include <FixtureServer.h>
#include <Process.h>
#include <TemporaryFolder.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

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

        server.setRoute ("/latest", FixtureServer::Route::text (200, juce::JSON::toString (juce::var (release))));
    }

    std::unique_ptr<Process> startPatcher() const
    {
        return std::make_unique<Process> (std::vector<std::string> { DORVEL_PATCHER_PATH, "--install",
                                                                     installDir.getFullPathName().toStdString() },
                                          Process::Environment { { "DORVEL_UPDATE_URL", server.urlFor ("/latest").toStdString() } });
    }

    /** Waits for the program's window; 0 when none showed in time. */
    Window waitForWindow() const
    {
        for (int i = 0; i < 2000; ++i)
        {
            if (const auto found = windows.findMapped (windowTitle); ! found.empty())
                return found.front();

            juce::Thread::sleep (10);
        }

        return 0;
    }

    /** Waits until the window's pixel at (x, y) has the colour; gives the last capture. */
    juce::Image waitForPixel (Window window, int x, int y, juce::Colour colour) const
    {
        juce::Image image;

        for (int i = 0; i < 400; ++i)
        {
            image = windows.capture (window);

            if (image.isValid() && image.getPixelAt (x, y) == colour)
                break;

            juce::Thread::sleep (25);
        }

        return image;
    }

    XServer xServer;
    XWindows windows;
    FixtureServer server;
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

    // JUCE shows the window as it gives it the native title bar, and only then
    // centres it and sets its icon: wait for the window to settle.
    const auto centre = windows.screenBounds().getCentre();
    std::vector<unsigned long> icon;

    for (int i = 0; i < 1000; ++i)
    {
        icon = windows.cardinals (window, "_NET_WM_ICON");

        if (windows.boundsOf (window).getCentre() == centre && ! icon.empty())
            break;

        juce::Thread::sleep (10);
    }

    const auto bounds = windows.boundsOf (window);
    EXPECT_EQ (bounds.getWidth(), 520);
    EXPECT_EQ (bounds.getHeight(), 360);
    EXPECT_EQ (bounds.getCentre(), centre) << bounds.toString();

    // The icon is on the window, where the window manager reads it.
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

    windows.requestClose (window);
    EXPECT_EQ (patcher->finish (20000), std::optional<int> (0));
}

TEST_F (Program, ASecondStartOpensNoSecondWindow)
{
    const auto first = startPatcher();
    const auto window = waitForWindow();
    ASSERT_NE (window, 0u);

    const auto second = startPatcher();
    EXPECT_EQ (second->finish (20000), std::optional<int> (0)) << "the second start should hand over and end";
    EXPECT_EQ (windows.findMapped (windowTitle).size(), 1u);

    // Only the first asked for the latest release.
    juce::Thread::sleep (300);
    EXPECT_EQ (server.getRequestCount(), 1);

    windows.requestClose (window);
    EXPECT_EQ (first->finish (20000), std::optional<int> (0));
}

} // namespace

int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
