/*
 * Tests the patcher's component through PatcherFixture, reaching its parts through view() on the
 * message thread. The first group starts with an old installation and a served release "v0.8.0"
 * without an archive. It waits until the patcher reports being up to date, then checks the layout
 * with and without the progress bar, how setButtons shows and wires the buttons, and the fonts and
 * settings of each part. The Leftovers group checks that starting removes ".old" backups and a
 * ".dorvel-update" staging folder only from a folder that holds Dorvel.exe.
 */
#include "PatcherFixture.h"

namespace
{

using namespace dorvel::test;

class PatcherComponent : public PatcherFixture
{
protected:
    void SetUp() override
    {
        writeFiles (installDir, oldInstallation);
        serveReleaseWithoutArchive ("v0.8.0");
        start();
        // Each test begins after the update check has finished, with the patcher showing its
        // up-to-date state.
        waitForTitle ("Dorvel is up to date");
    }
};

//==============================================================================
TEST_F (PatcherComponent, LaysOutItsPartsWithAndWithoutTheProgressBar)
{
    struct Case { const char* name; bool barShown; juce::Rectangle<int> notes; };

    // Showing the bar moves the notes down by its 22 pixels: the bar takes y 106 to 128, the notes
    // start 6 below it at 134, and their height drops from 184 to 162.
    const Case cases[] = {
        { "without the bar", false, { 20, 112, 480, 184 } },
        { "with the bar",    true,  { 20, 134, 480, 162 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        onMessageThread ([&]
        {
            auto v = view();
            v.progressBar.setVisible (c.barShown);
            v.showMessage ("Title", "Message", textColour);

            EXPECT_EQ (patcher->getBounds(), juce::Rectangle<int> (0, 0, 520, 360));
            EXPECT_EQ (v.title.getBounds(), juce::Rectangle<int> (20, 20, 480, 26));
            EXPECT_EQ (v.message.getBounds(), juce::Rectangle<int> (20, 52, 480, 54));
            EXPECT_EQ (v.notesView.getBounds(), c.notes);
            EXPECT_EQ (v.primaryButton.getBounds(), juce::Rectangle<int> (232, 310, 150, 30));
            // The secondary button ends at x 500, 20 pixels from the right edge, and the primary
            // ends 8 pixels before it, at 382.
            EXPECT_EQ (v.secondaryButton.getBounds(), juce::Rectangle<int> (390, 310, 110, 30));

            if (c.barShown)
                EXPECT_EQ (v.progressBar.getBounds(), juce::Rectangle<int> (20, 106, 480, 22));
        });
    }
}

TEST_F (PatcherComponent, SetButtonsShowsAButtonOnlyWithTextAndAlwaysReplacesItsAction)
{
    struct Case { const char* name; const char* primary; const char* secondary; };

    const Case cases[] = {
        { "both",           "Go",  "Stop" },
        { "secondary only", "",    "Stop" },
        { "primary only",   "Go",  "" },
        { "neither",        "",    "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        onMessageThread ([&]
        {
            auto v = view();
            int primaryClicks = 0, secondaryClicks = 0;

            // The counters are captured by reference and are only used within this same
            // message-thread call.
            v.setButtons (c.primary, [&] { ++primaryClicks; }, c.secondary, [&] { ++secondaryClicks; });

            EXPECT_EQ (v.primaryButton.isVisible(), juce::String (c.primary).isNotEmpty());
            EXPECT_EQ (v.secondaryButton.isVisible(), juce::String (c.secondary).isNotEmpty());
            EXPECT_EQ (v.primaryButton.getButtonText(), c.primary);
            EXPECT_EQ (v.secondaryButton.getButtonText(), c.secondary);

            // A hidden button still gets its new action, and the buttons stay where they were.
            v.primaryButton.onClick();
            v.secondaryButton.onClick();
            EXPECT_EQ (primaryClicks, 1);
            EXPECT_EQ (secondaryClicks, 1);
            EXPECT_EQ (v.primaryButton.getBounds(), juce::Rectangle<int> (232, 310, 150, 30));
            EXPECT_EQ (v.secondaryButton.getBounds(), juce::Rectangle<int> (390, 310, 110, 30));

            v.setButtons ({}, {}, {}, {});
            // Passing empty actions leaves no onClick at all, so an old action never survives a
            // later call.
            EXPECT_FALSE (static_cast<bool> (v.primaryButton.onClick));
        });
    }
}

TEST_F (PatcherComponent, BuildsItsPartsWithTheirFontsAndSettings)
{
    onMessageThread ([this]
    {
        auto v = view();
        v.setButtons ("Go", [] {}, "Stop", [] {});
        // Calling onClick directly turns the toggle on even though clicking doesn't toggle the
        // button, so the action installed by setButtons sets the toggle itself.
        v.primaryButton.onClick();

        EXPECT_TRUE (v.primaryButton.getToggleState());
        EXPECT_FALSE (v.primaryButton.getClickingTogglesState());
        EXPECT_FALSE (v.primaryButton.getWantsKeyboardFocus());
        EXPECT_FALSE (v.secondaryButton.getWantsKeyboardFocus());
        EXPECT_TRUE (v.notesView.isReadOnly());
        EXPECT_TRUE (v.notesView.isMultiLine());
        EXPECT_TRUE (v.notesView.areScrollbarsShown());
        EXPECT_EQ (v.notesView.getFont().getHeight(), 12.5f);

        EXPECT_EQ (v.title.getFont().getHeight(), 17.0f);
        EXPECT_TRUE (v.title.getFont().isBold());
        EXPECT_EQ (v.title.findColour (juce::Label::textColourId), textColour);
        EXPECT_EQ (v.message.getFont().getHeight(), 13.5f);
        EXPECT_FALSE (v.message.getFont().isBold());
        EXPECT_EQ (v.message.getJustificationType(), juce::Justification (juce::Justification::topLeft));

        // Read-only text that wraps and scrolls, so that a long message can be
        // read in full, and selected and copied.
        EXPECT_TRUE (v.message.isReadOnly());
        EXPECT_TRUE (v.message.isMultiLine());
        EXPECT_TRUE (v.message.areScrollbarsShown());
    });
}

//==============================================================================
class Leftovers : public PatcherFixture {};

TEST_F (Leftovers, AreRemovedOnlyFromAFolderThatIsAnInstallation)
{
    struct Case { const char* name; bool installation; bool leftoversRemoved; };

    const Case cases[] = {
        { "an installation",                       true,  true },
        { "a folder without Dorvel.exe (a home)",  false, false },
    };

    serveReleaseWithoutArchive ("v0.8.0");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        // Each case starts from an empty folder, so files from the previous case can't decide the
        // result.
        installDir.deleteRecursively();
        // Backups of items that stand again, as an install leaves them.
        writeFiles (installDir, { { "keep.old", "the user's own file" },
                                  { "Projects.old/song.dorvel", "a project" },
                                  { "keep", "what keep.old backs up" },
                                  { "Projects/song.dorvel", "what Projects.old backs up" },
                                  { "notes.txt", "not a leftover" } });

        if (c.installation)
            writeFiles (installDir, { { "Dorvel.exe", "Dorvel 0.8.0" } });

        start();

        // Checked right after start returns, so the backups are already gone by then.
        EXPECT_EQ (installDir.getChildFile ("keep.old").exists(), ! c.leftoversRemoved);
        EXPECT_EQ (installDir.getChildFile ("Projects.old").exists(), ! c.leftoversRemoved);
        // Only the ".old" items are removed; an unrelated file stays.
        EXPECT_TRUE (installDir.getChildFile ("notes.txt").existsAsFile());

        // The patcher is destroyed only after the check has left "Checking for updates", and on
        // the message thread because it is a component.
        waitForTitleOtherThan ("Checking for updates");
        onMessageThread ([this] { patcher.reset(); });
    }
}

// A staging folder is left only by a patcher that was killed mid-update;
// the next start on that installation removes it, partial download and all.
TEST_F (Leftovers, AStagingFolderLeftByAKilledRunIsRemovedAtTheStart)
{
    struct Case { const char* name; bool installation; bool removed; };

    const Case cases[] = {
        { "an installation",                       true,  true },
        { "a folder without Dorvel.exe",           false, false },
    };

    serveReleaseWithoutArchive ("v0.8.0");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        installDir.deleteRecursively();
        // A partial download and an unpacked copy inside the staging folder, as a run stopped
        // mid-update would leave them.
        writeFiles (installDir, { { ".dorvel-update/Dorvel-0.9.0-Windows-x64.zip", "part of a download" },
                                  { ".dorvel-update/unpacked/Dorvel-0.9.0/Dorvel.exe", "Dorvel 0.9.0" } });

        if (c.installation)
            writeFiles (installDir, { { "Dorvel.exe", "Dorvel 0.8.0" } });

        start();
        // The whole staging folder goes, contents and all, but only when Dorvel.exe marks the
        // folder as an installation.
        EXPECT_EQ (installDir.getChildFile (".dorvel-update").exists(), ! c.removed);

        waitForTitleOtherThan ("Checking for updates");
        onMessageThread ([this] { patcher.reset(); });
    }
}

} // namespace
