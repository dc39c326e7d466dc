#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

/*  The desktop classes of DorvelPatcher live in an unnamed namespace inside
    the dorvel_patcher library. These functions are the only way in: the
    program's entry point takes the application factory, and the tests build
    the same look and component in-process and look at the component's parts.
*/
namespace dorvel::patcher
{

using Action = std::function<void()>;

/** Makes the application object; JUCE's start-up owns and deletes it. */
juce::JUCEApplicationBase* createPatcherApplication();

/** What the command line chooses: the installation to update, and whether
    Dorvel started the patcher.
*/
struct StartOptions
{
    juce::File installDir;
    bool launchedFromDaw = false;
    juce::StringArray unknownArguments;     // neither an option nor the folder after "--install"
};

/** Reads the arguments after the program's path: the folder after the first
    "--install" (taken as it stands; a relative one from the working folder),
    else defaultFolder; and whether any argument is "--from-dorvel".
*/
StartOptions readStartOptions (const juce::StringArray& args, juce::File defaultFolder);

/** What the program writes to its standard error about arguments it doesn't
    know: one line that names them, then how to use it. Empty when all are known.
*/
juce::String describeUnknownArguments (const StartOptions& options);

/** The program's look and feel. */
std::unique_ptr<juce::LookAndFeel> createLook();

/** The main window's content, built as the application builds it: it removes
    leftovers of an earlier install and starts the first release check.
*/
std::unique_ptr<juce::Component> createPatcherComponent (juce::File installDir, bool launchedFromDaw);

/** What a screen is made of, for a component made by createPatcherComponent. */
struct PatcherView
{
    juce::Label& title;
    juce::TextEditor& message;
    juce::TextEditor& notesView;
    juce::ProgressBar& progressBar;
    juce::TextButton& primaryButton;
    juce::TextButton& secondaryButton;
    const juce::String& installedVersion;
    const double& progress;
    std::function<void (const juce::String& titleText, const juce::String& body, juce::Colour messageColour)> showMessage;
    std::function<void (const juce::String& primaryText, Action primaryAction,
                        const juce::String& secondaryText, Action secondaryAction)> setButtons;
};

PatcherView viewOf (juce::Component& patcher);

/** What quitting does once the window has gone: returns when no update job is
    changing the installation's files; a job whose download ends later changes
    none.
*/
void waitForUpdateJobs();

} // namespace dorvel::patcher
