#pragma once

// The update job with its progress and cancel; members of PatcherComponent,
// included by PatcherComponent.h after the class.

#include <RemoveOwned.h>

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

    inBackground ([job]
                  {
                      dorvel::updater::ChangesLeft changesLeft;
                      auto result = job.runUpdateSteps (changesLeft);
                      return std::make_pair (std::move (result), std::move (changesLeft));
                  },
                  [this] (std::pair<juce::Result, dorvel::updater::ChangesLeft> outcome)
                  {
                      updateFinished (std::move (outcome.first), outcome.second);
                  });
}

void PatcherComponent::applyProgress (const juce::String& text, double fraction)
{
    progress = fraction;

    if (text.isNotEmpty())
        message.setText (text, juce::dontSendNotification);
}

void PatcherComponent::updateFinished (juce::Result result, const dorvel::updater::ChangesLeft& changesLeft)
{
    progressBar.setVisible (false);

    if (result.failed())
    {
        // An install that couldn't put everything back says what it left
        // where; the installation is then not unchanged, and that must be
        // shown even when a cancel had been asked for, which reaches only the
        // download and so didn't cause this.
        if (changesLeft.any())
            showMessage ("The update didn't work", result.getErrorMessage(), errorColour);
        else if (cancelFlag->load())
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
juce::Result PatcherComponent::UpdateJob::runUpdateSteps (dorvel::updater::ChangesLeft& changesLeft) const
{
    const ProgressPost postProgress = [safeOwner = owner] (const juce::String& text, double fraction)
    {
        juce::MessageManager::callAsync ([safeOwner, text, fraction]
        {
            if (auto* component = safeOwner.getComponent())
                component->applyProgress (text, fraction);
        });
    };

    // The unpacked tree of an earlier run may hold read-only folders, as a tar
    // release can bring them.
    dorvel::updater::removeOwned (stagingFolder);

    if (stagingFolder.createDirectory().failed())
        return juce::Result::fail ("Couldn't write next to " + installFolder.getFullPathName()
                                   + ". Check that you can write to that folder.");

    const auto downloaded = download (postProgress);

    if (downloaded.failed())
    {
        dorvel::updater::removeOwned (stagingFolder);
        return downloaded;
    }

    // From here on files change, so quitting waits until the staging folder is
    // gone; a download that ended only after quitting began goes no further.
    const ChangingFiles changingFiles;

    const auto result = ChangingFiles::quitsSoFar() == quitsBefore
                            ? checkUnpackAndInstall (postProgress, changesLeft)
                            : juce::Result::fail ("DorvelPatcher is quitting.");

    dorvel::updater::removeOwned (stagingFolder);
    return result;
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

        return ! cancelFlag->load();
    };

    return dorvel::updater::downloadAsset (release, archiveFile, reportDownloadProgress);
}

juce::Result PatcherComponent::UpdateJob::checkUnpackAndInstall (const ProgressPost& postProgress,
                                                                  dorvel::updater::ChangesLeft& changesLeft) const
{
    postProgress ("Checking the download...", 0.87);

    if (const auto verified = dorvel::updater::verifyDownload (release, archiveFile); verified.failed())
        return verified;

    postProgress ("Unpacking...", 0.9);

    if (const auto unpacked = dorvel::updater::unpackArchive (archiveFile, unpackFolder); unpacked.failed())
        return unpacked;

    postProgress ("Installing...", 0.97);
    return dorvel::updater::installUpdate (unpackFolder, installFolder, windowsLayout, changesLeft);
}

} // namespace
