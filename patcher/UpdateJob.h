#pragma once

// The update job with its progress and cancel; members of PatcherComponent,
// included by PatcherComponent.h after the class.

namespace
{

//==============================================================================
void PatcherComponent::update()
{
    progress = 0.0;
    progressBar.setVisible (true);

    showMessage ("Updating to Dorvel " + release.version, "Downloading...", textColour);
    setButtons ({}, {}, "Cancel", [this] { cancelFlag->store (true); });

    cancelFlag->store (false);
    updateRunning = true;
    installing = false;
    closeRequested = false;

    const auto windowsLayout = dorvel::updater::runningOnWindows();
    const auto stagingFolder = dorvel::updater::stagingFolderFor (installDir, windowsLayout);

    const UpdateJob job { this,
                          stagingFolder,
                          installDir,
                          release,
                          stagingFolder.getChildFile (release.assetName),
                          cancelFlag,
                          stagingFolder.getChildFile ("unpacked"),
                          windowsLayout,
                          ChangingFiles::quitsSoFar() };

    inBackground ([job] { return job.runUpdateSteps(); },
                  [this] (UpdateOutcome outcome) { updateFinished (outcome); });
}

void PatcherComponent::applyProgress (const juce::String& text, double fraction)
{
    progress = fraction;

    if (text.isNotEmpty())
        message.setText (text, false);
}

void PatcherComponent::showInstalling()
{
    // From the first move on, stopping would leave a half-replaced
    // installation, so Cancel goes, and closing waits for the end.
    installing = true;
    applyProgress ("Installing... This can't be stopped now.", 0.97);
    secondaryButton.setEnabled (false);
}

void PatcherComponent::updateFinished (const UpdateOutcome& outcome)
{
    const auto& result = outcome.result;
    const auto& changesLeft = outcome.changesLeft;

    updateRunning = false;
    installing = false;
    progressBar.setVisible (false);

    // Only a job that stopped before its install counts as cancelled: once the
    // install has begun, what it did is what the user must see.
    const auto cancelled = result.failed() && ! outcome.installBegan && cancelFlag->load();

    // The user closed the window while the job ran: nothing is left to show
    // when it was cancelled or installed, but a failed install is told.
    if (std::exchange (closeRequested, false) && (result.wasOk() || cancelled))
    {
        quitPatcher();
        return;
    }

    if (result.failed())
    {
        // An install that couldn't put everything back says what it left
        // where; the installation is then not unchanged.
        if (changesLeft.any())
            showMessage ("The update didn't work", result.getErrorMessage(), errorColour);
        else if (cancelled)
            showMessage ("Update cancelled", "Nothing was changed.", textColour);
        else
            showMessage ("The update didn't work", result.getErrorMessage() + "\nYour current Dorvel is unchanged.", errorColour);

        setButtons ("Try again", [this] { check(); }, "Close", quitPatcher);
        return;
    }

    installedVersion = release.version;

    showMessage ("Dorvel " + release.version + " is installed",
                 launchedFromDaw ? "Quit Dorvel and open it again to start using the new version."
                                 : "If Dorvel is open, quit it and open it again to start using the new version.",
                 textColour);
    setButtons (launchedFromDaw ? juce::String() : juce::String ("Open Dorvel"),
                [this] { launchInstalledApp(); quitPatcher(); },
                "Close", quitPatcher);
}

//==============================================================================
PatcherComponent::UpdateOutcome PatcherComponent::UpdateJob::runUpdateSteps() const
{
    // Quitting waits for this mark (briefly) so that the staging folder, with
    // a partial download in it, is gone before the program ends.
    const ChangingFiles::JobRunning running;

    const ProgressPost postProgress = [safeOwner = owner] (const juce::String& text, double fraction)
    {
        juce::MessageManager::callAsync ([safeOwner, text, fraction]
        {
            if (auto* component = safeOwner.getComponent())
                component->applyProgress (text, fraction);
        });
    };

    UpdateOutcome outcome;

    // The unpacked tree of an earlier run may hold read-only folders, as a tar
    // release can bring them.
    dorvel::updater::removeOwned (stagingFolder);

    if (stagingFolder.createDirectory().failed())
    {
        outcome.result = juce::Result::fail ("Couldn't write next to " + installFolder.getFullPathName()
                                             + ". Check that you can write to that folder.");
        return outcome;
    }

    const auto downloaded = download (postProgress);

    if (downloaded.failed())
    {
        dorvel::updater::removeOwned (stagingFolder);
        outcome.result = downloaded;
        return outcome;
    }

    // From here on files change, so quitting waits until the staging folder is
    // gone; a download that ended only after quitting began goes no further.
    const ChangingFiles changingFiles;

    if (ChangingFiles::quitsSoFar() == quitsBefore)
        outcome.result = checkUnpackAndInstall (postProgress, outcome);
    else
        outcome.result = juce::Result::fail ("DorvelPatcher is quitting.");

    dorvel::updater::removeOwned (stagingFolder);
    return outcome;
}

juce::Result PatcherComponent::UpdateJob::download (const ProgressPost& postProgress) const
{
    juce::uint32 lastPost = 0;

    const dorvel::updater::ProgressCallback reportDownloadProgress = [&] (double fraction)
    {
        if (isProgressPostDue (juce::Time::getMillisecondCounter(), lastPost))
        {
            lastPost = juce::Time::getMillisecondCounter();
            // A fraction outside 0 to 1 (the total isn't known) goes through as
            // it is, so the bar shows that the download is busy.
            postProgress ({}, fraction < 0.0 ? fraction : fraction * 0.85);
        }

        return keepGoing();
    };

    return dorvel::updater::downloadAsset (release, archiveFile, reportDownloadProgress);
}

juce::Result PatcherComponent::UpdateJob::checkUnpackAndInstall (const ProgressPost& postProgress,
                                                                  UpdateOutcome& outcome) const
{
    // The check and the unpacking hear a cancel themselves, the unpacking
    // before it starts.
    postProgress ("Checking the download...", 0.87);

    if (const auto verified = dorvel::updater::verifyDownload (release, archiveFile, [this] { return keepGoing(); });
        verified.failed())
        return verified;

    postProgress ("Unpacking...", 0.9);

    if (const auto unpacked = dorvel::updater::unpackArchive (archiveFile, unpackFolder, [this] { return keepGoing(); });
        unpacked.failed())
        return unpacked;

    // The last moment at which a cancel counts: the install can't be stopped
    // halfway, and the window hears that it has begun.
    if (! keepGoing())
        return juce::Result::fail (dorvel::updater::cancelledMessage());

    outcome.installBegan = true;

    juce::MessageManager::callAsync ([safeOwner = owner]
    {
        if (auto* component = safeOwner.getComponent())
            component->showInstalling();
    });

    return dorvel::updater::installUpdate (unpackFolder, installFolder, windowsLayout, outcome.changesLeft);
}

} // namespace
