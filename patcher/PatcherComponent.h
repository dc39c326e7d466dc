#pragma once

#include "ChangingFiles.h"
#include "Palette.h"
#include "PatcherInternals.h"
#include "ProgressThrottle.h"

#include <RemoveOwned.h>
#include <Updater.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace
{

using dorvel::patcher::Action;
using dorvel::updater::Release;

void quitPatcher();

/** What one release check delivers: the query's result and the release it filled in. */
using CheckOutcome = std::pair<juce::Result, Release>;

CheckOutcome runReleaseCheck();

//==============================================================================
/** The content of the main window and the only thing the user sees.

    A screen is no object: it is one showMessage and one setButtons, plus
    whether the notes view and the progress bar are shown.
*/
class PatcherComponent final : public juce::Component
{
public:
    PatcherComponent (juce::File folder, bool fromDaw)
        : installDir (std::move (folder)),
          launchedFromDaw (fromDaw)
    {
        title.setFont (juce::Font (17.0f, juce::Font::bold));
        addAndMakeVisible (title);

        // The message is read-only text rather than a label: a failure may name
        // long paths, which must be readable in full (it scrolls) and can be
        // selected and copied.
        message.setMultiLine (true, true);
        message.setReadOnly (true);
        message.setScrollbarsShown (true);
        message.setCaretVisible (false);
        message.setPopupMenuEnabled (true);
        message.setFont (juce::Font (13.5f));
        message.setBorder ({});
        message.setIndents (0, 0);
        message.setColour (juce::TextEditor::backgroundColourId, juce::Colours::transparentBlack);
        message.setColour (juce::TextEditor::outlineColourId, juce::Colours::transparentBlack);
        message.setColour (juce::TextEditor::focusedOutlineColourId, juce::Colours::transparentBlack);
        addAndMakeVisible (message);

        notesView.setMultiLine (true, true);
        notesView.setReadOnly (true);
        notesView.setScrollbarsShown (true);
        notesView.setCaretVisible (false);
        notesView.setFont (juce::Font (12.5f));

        addChildComponent (notesView);
        addChildComponent (progressBar);

        for (auto* button : { &primaryButton, &secondaryButton })
        {
            button->setWantsKeyboardFocus (false);
            addAndMakeVisible (button);
        }

        primaryButton.setToggleState (true, juce::dontSendNotification);
        primaryButton.setClickingTogglesState (false);

        // Backups of an earlier install are removed only from a folder that is an
        // installation: started with "--install" pointed at the wrong folder, the
        // user's own "*.old" files must stay.
        const auto windowsLayout = dorvel::updater::runningOnWindows();

        if (dorvel::updater::looksLikeInstall (installDir, windowsLayout))
        {
            dorvel::updater::removeLeftovers (installDir, windowsLayout);

            // A staging folder is left only by a run that was killed: no other
            // patcher runs now, so what is in it belongs to no update.
            dorvel::updater::removeOwned (dorvel::updater::stagingFolderFor (installDir, windowsLayout));
        }

        setSize (520, 360);
        check();
    }

    ~PatcherComponent() override
    {
        cancelFlag->store (true);
    }

    void paint (juce::Graphics& g) override
    {
        g.fillAll (backgroundColour);
    }

    void resized() override
    {
        auto r = getLocalBounds().reduced (20);

        title.setBounds (r.removeFromTop (26));
        r.removeFromTop (6);

        auto buttonRow = r.removeFromBottom (30);
        secondaryButton.setBounds (buttonRow.removeFromRight (110));
        buttonRow.removeFromRight (8);
        primaryButton.setBounds (buttonRow.removeFromRight (150));
        r.removeFromBottom (14);

        message.setBounds (r.removeFromTop (54));

        if (progressBar.isVisible())
            progressBar.setBounds (r.removeFromTop (22));

        r.removeFromTop (6);
        notesView.setBounds (r);
    }

    //==============================================================================
    void showMessage (const juce::String& titleText, const juce::String& body, juce::Colour messageColour)
    {
        title.setText (titleText, juce::dontSendNotification);
        message.setText (body, false);
        message.applyColourToAllText (messageColour, true);
        message.moveCaretToTop (false);
        resized();
    }

    void setButtons (const juce::String& primaryText, Action primaryAction,
                     const juce::String& secondaryText, Action secondaryAction)
    {
        setButton (primaryButton, primaryText, std::move (primaryAction));
        setButton (secondaryButton, secondaryText, std::move (secondaryAction));
    }

    void launchInstalledApp()
    {
        installDir.getChildFile (dorvel::updater::programFileName()).startAsProcess();
    }

    /** Whether the program may quit now, asked by every way out. While an
        update runs it may not: where Cancel works, this cancels, and the
        program quits once the job has cleaned up after itself; while the
        install moves files, the window stays until the install has ended, and
        then shows how it went, or closes when it succeeded.
    */
    bool mayQuitNow()
    {
        if (! updateRunning)
            return true;

        closeRequested = true;

        if (! installing)
            cancelFlag->store (true);

        return false;
    }

private:
    friend dorvel::patcher::PatcherView dorvel::patcher::viewOf (juce::Component&);

    //==============================================================================
    /** What an update job delivers: its result, what a failed install left
        changed, and whether the install had begun (from then on a cancel no
        longer counts).
    */
    struct UpdateOutcome
    {
        juce::Result result { juce::Result::ok() };
        dorvel::updater::ChangesLeft changesLeft;
        bool installBegan = false;
    };

    /** What an update job works on: copies taken on the message thread before
        the job's thread starts, never changed afterwards.
    */
    struct UpdateJob
    {
        juce::Component::SafePointer<PatcherComponent> owner;
        juce::File stagingFolder;
        juce::File installFolder;
        Release release;
        juce::File archiveFile;
        std::shared_ptr<std::atomic<bool>> cancelFlag;
        juce::File unpackFolder;
        bool windowsLayout;
        int quitsBefore;    // how many quits had begun when the job was made

        /** Sends a step's text (empty: none) and the progress to the window. */
        using ProgressPost = std::function<void (const juce::String&, double)>;

        UpdateOutcome runUpdateSteps() const;
        juce::Result download (const ProgressPost& postProgress) const;
        juce::Result checkUnpackAndInstall (const ProgressPost& postProgress, UpdateOutcome& outcome) const;
        bool keepGoing() const  { return ! cancelFlag->load(); }
    };

    //==============================================================================
    static void setButton (juce::TextButton& button, const juce::String& text, Action action)
    {
        button.setButtonText (text);
        button.onClick = std::move (action);
        button.setEnabled (true);
        button.setVisible (text.isNotEmpty());
    }

    /** Runs work on a new thread and hands its result to done on the message
        thread, but only while this component still exists.
    */
    template <typename Work, typename Done>
    void inBackground (Work work, Done done)
    {
        const juce::Component::SafePointer<PatcherComponent> safeThis (this);

        juce::Thread::launch ([work, done, safeThis]() mutable
        {
            auto result = work();

            juce::MessageManager::callAsync ([done, result, safeThis]() mutable
            {
                if (safeThis != nullptr)
                    done (result);
            });
        });
    }

    void check();
    void checkFinished (CheckOutcome outcome);

    void update();
    void applyProgress (const juce::String& text, double fraction);
    void showInstalling();
    void updateFinished (const UpdateOutcome& outcome);

    //==============================================================================
    juce::File installDir;
    bool launchedFromDaw;
    juce::String installedVersion { DORVEL_VERSION };
    Release release;
    std::shared_ptr<std::atomic<bool>> cancelFlag { std::make_shared<std::atomic<bool>> (false) };
    double progress = 0.0;

    bool updateRunning = false;     // from "Update to" until the job's outcome has arrived
    bool installing = false;        // the job has said that its install has begun
    bool closeRequested = false;    // a way out was taken while the job ran

    juce::Label title;
    juce::TextEditor message;
    juce::TextEditor notesView;
    juce::ProgressBar progressBar { progress };
    juce::TextButton primaryButton;
    juce::TextButton secondaryButton;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PatcherComponent)
};

} // namespace

#include "ReleaseCheck.h"
#include "UpdateJob.h"
