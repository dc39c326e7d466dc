/*
 * Runs the release query on a background thread and then picks one screen from its result: the
 * check failed, a program was kept aside, no installation was found, Dorvel is up to date, or an
 * update is offered. Every screen has a Close button. "Try again" restarts from check, and the
 * update offer's primary button starts update.
 */
#pragma once

// The release check and its screens; members of PatcherComponent, included by
// PatcherComponent.h after the class.

namespace
{

//==============================================================================
CheckOutcome runReleaseCheck()
{
    Release release;
    const juce::String repository { "ostwick/dorvel" };

    const auto result = dorvel::updater::fetchLatestRelease (release, repository);
    // The release goes back even when the query failed, and checkFinished stores it either way.
    return { result, release };
}

/** The release page's address comes from the network and goes to the system to
    open: only a plain web address may go, never another scheme, a file or
    network path, or characters that a shell would act on.
*/
bool isPlainWebAddress (const juce::String& address)
{
    // The scheme is matched without regard to case. An address holding a space, quote, "&", "?" or
    // ";" fails, since none of them is in the allowed set.
    return (address.startsWithIgnoreCase ("https://") || address.startsWithIgnoreCase ("http://"))
        && address.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/%#+=");
}

//==============================================================================
void PatcherComponent::check()
{
    // Hidden before showMessage, because that calls resized, which lays out the progress bar only
    // while it is visible.
    progressBar.setVisible (false);
    notesView.setVisible (false);

    showMessage ("Checking for updates", "Asking GitHub for the latest Dorvel...", textColour);
    setButtons ({}, {}, "Close", quitPatcher);

    // runReleaseCheck runs on the new thread and never touches the component; its outcome is
    // dropped if the window has gone by then.
    inBackground (runReleaseCheck, [this] (CheckOutcome outcome) { checkFinished (std::move (outcome)); });
}

void PatcherComponent::checkFinished (CheckOutcome outcome)
{
    release = outcome.second;
    const auto& result = outcome.first;

    if (result.failed())
    {
        showMessage ("Couldn't check for updates", result.getErrorMessage(), errorColour);
        setButtons ("Try again", [this] { check(); }, "Close", quitPatcher);
        return;
    }

    // From here on, every screen shows the release notes.
    notesView.setText (release.notes.isNotEmpty() ? release.notes : "(No release notes.)", false);
    notesView.setVisible (true);

    const auto windowsLayout = dorvel::updater::runningOnWindows();

    if (! dorvel::updater::looksLikeInstall (installDir, windowsLayout))
    {
        // A failed update that couldn't put the program back kept it aside:
        // Dorvel is still there, and one rename brings it back.
        if (const auto kept = dorvel::updater::findKeptProgram (installDir, windowsLayout); kept != juce::File())
        {
            // On Windows the kept file stands for the program file; on other systems the name of
            // installDir is used.
            const auto name = windowsLayout ? dorvel::updater::programFileName() : installDir.getFileName();

            showMessage ("Dorvel can't start",
                         "An earlier update couldn't put " + name + " back, and kept it as " + kept.getFullPathName()
                             + ". Dorvel can't start until you rename " + kept.getFullPathName() + " back to " + name
                             + ". Then choose Try again to look for the update again.",
                         errorColour);
            setButtons ("Try again", [this] { check(); }, "Close", quitPatcher);
            return;
        }

        showMessage ("Dorvel " + release.version + " is available",
                     "The patcher couldn't find a Dorvel installation to update. It needs to stay next to Dorvel "
                     "(inside Dorvel.app on the Mac). You can download the release from its page instead.",
                     errorColour);
        setButtons ("Open release page",
                    [this]
                    {
                        // Checked at click time: an address that fails does nothing.
                        if (isPlainWebAddress (release.pageUrl))
                            juce::URL (release.pageUrl).launchInDefaultBrowser();
                    },
                    "Close", quitPatcher);
        return;
    }

    // A result of zero or less is taken to mean the release is not newer than the installed
    // version.
    if (dorvel::updater::compareVersions (release.version, installedVersion) <= 0)
    {
        showMessage ("Dorvel is up to date",
                     "You have Dorvel " + installedVersion + ", the latest version.",
                     textColour);
        setButtons ({}, {}, "Close", quitPatcher);
        return;
    }

    // A size of zero or less leaves out the size text.
    const auto sizeText = release.size > 0 ? " (" + juce::File::descriptionOfSizeInBytes (release.size) + ")"
                                           : juce::String();

    showMessage ("Dorvel " + release.version + " is available",
                 "You have " + installedVersion + ". Updating downloads " + release.assetName + sizeText
                     + " and replaces " + installDir.getFullPathName()
                     + ". Your projects, settings and plug-ins aren't touched.",
                 textColour);
    // "Not now" quits the program, just as Close does.
    setButtons ("Update to " + release.version, [this] { update(); }, "Not now", quitPatcher);
}

} // namespace
