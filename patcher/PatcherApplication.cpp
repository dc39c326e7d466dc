/*
 * Runs the program's single window: initialise sets the default look, reads the command line and
 * builds a Window around a PatcherComponent, and a second start only brings that window forward.
 * Every way out passes through systemRequestedQuit, where the component may refuse while an update
 * runs. shutdown then drops the doorbell and the window, waits for update jobs that are changing
 * files, and only then clears the default look. The dorvel::patcher functions further down are the
 * entry points declared in PatcherInternals.h: the factory, argument reading, the usage text and
 * the builders that the tests use.
 */
#include "InstanceDoorbell.h"
#include "Look.h"
#include "PatcherComponent.h"
#include "PatcherInternals.h"

#include <PatcherIcon.h>
#include <WineRepaint.h>

#include <iostream>

namespace
{

//==============================================================================
/** Asks the running application to quit, as the window's close button does. */
void quitPatcher()
{
    // Does nothing when no JUCEApplication exists.
    if (auto* app = juce::JUCEApplication::getInstance())
        app->systemRequestedQuit();
}

//==============================================================================
class PatcherApplication final : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override    { return "Dorvel Patcher"; }
    const juce::String getApplicationVersion() override { return DORVEL_VERSION; }
    bool moreThanOneInstanceAllowed() override          { return false; }

    void initialise (const juce::String&) override
    {
        // Set first, so that shutdown can tell a normal run from a start that JUCE ended before
        // initialise because another instance was already running.
        initialised = true;
        juce::LookAndFeel::setDefaultLookAndFeel (&look);

        const auto args = getCommandLineParameterArray();
        // The folder found by findInstallFolder is used unless "--install" names another.
        const auto options = dorvel::patcher::readStartOptions (args, dorvel::updater::findInstallFolder());

        // Unknown arguments are reported, but the program still starts with what it could read.
        if (const auto complaint = dorvel::patcher::describeUnknownArguments (options); complaint.isNotEmpty())
            std::cerr << complaint << std::flush;

        mainWindow = std::make_unique<Window> (std::make_unique<PatcherComponent> (options.installDir,
                                                                                   options.launchedFromDaw));
        // The doorbell's callback reuses anotherInstanceStarted, so a ring sent by a second
        // start's shutdown brings this window forward.
        doorbell = std::make_unique<InstanceDoorbell> ([this] { anotherInstanceStarted ({}); });
    }

    void anotherInstanceStarted (const juce::String&) override
    {
        // Covers a call that arrives before the window is made or after shutdown has dropped it.
        if (mainWindow == nullptr)
            return;

        mainWindow->setMinimised (false);
        mainWindow->toFront (true);
    }

    void shutdown() override
    {
        // A start that found another instance running never made a window;
        // it asks that one to show itself.
        if (! initialised)
            InstanceDoorbell::ring();

        doorbell = nullptr;
        // Deleting the window deletes the PatcherComponent, whose destructor sets the cancel flag;
        // a job that has not begun its install then stops before the wait below.
        mainWindow = nullptr;

        // The window is gone, but an update that has begun to move files finishes
        // first, so that the installation is left whole.
        ChangingFiles::waitForJobsAtQuit();

        // Cleared before the Look member is destroyed, so that JUCE's default never points at a
        // destroyed object.
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    }

    /** Every way out comes here. While an update runs, the window decides
        when the program may end.
    */
    void systemRequestedQuit() override
    {
        // Quits at once when there is no window or its content is not a PatcherComponent.
        if (mainWindow != nullptr)
            if (auto* patcher = dynamic_cast<PatcherComponent*> (mainWindow->getContentComponent()))
                if (! patcher->mayQuitNow())
                    return;

        quit();
    }

    //==============================================================================
    class Window final : public juce::DocumentWindow
    {
    public:
        explicit Window (std::unique_ptr<PatcherComponent> content)
            : DocumentWindow ("Dorvel Patcher", backgroundColour, juce::DocumentWindow::closeButton, true)
        {
            setUsingNativeTitleBar (true);
            // Passing true sizes the window to the content, which sets itself to 520 by 360, so
            // the next line centres it at that size.
            setContentOwned (content.release(), true);
            setResizable (false, false);
            centreWithSize (getWidth(), getHeight());
            showProgramIcon();
            setVisible (true);
            dorvel::keepRepaintingUnderWine (*this);
        }

        void closeButtonPressed() override
        {
            // Goes through systemRequestedQuit, so a running update can hold the window open.
            quitPatcher();
        }

    private:
        void showProgramIcon()
        {
           #if JUCE_LINUX || JUCE_BSD
            // On Windows the icon comes from the program's resources; here the
            // window manager reads it from the window itself.
            if (auto* peer = getPeer())
                peer->setIcon (juce::ImageCache::getFromMemory (PatcherIcon::Icon_png, PatcherIcon::Icon_pngSize));
           #endif
        }

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Window)
    };

private:
    Look look;
    std::unique_ptr<Window> mainWindow;
    std::unique_ptr<InstanceDoorbell> doorbell;
    bool initialised = false;
};

} // namespace

//==============================================================================
namespace dorvel::patcher
{

// For example, {"--install", "dir", "-v"} gives installDir "dir" and unknown {"-v"}. A trailing
// "--install" with nothing after it keeps defaultFolder and is not reported as unknown.
StartOptions readStartOptions (const juce::StringArray& args, juce::File defaultFolder)
{
    auto installDir = std::move (defaultFolder);

    if (const auto index = args.indexOf ("--install"); index >= 0 && index + 1 < args.size())
        installDir = juce::File (args[index + 1]);

    juce::StringArray unknown;

    // Every "--install", not just the first, skips the argument that follows it.
    for (int i = 0; i < args.size(); ++i)
    {
        if (args[i] == "--install")
            ++i;    // the folder that follows it, whatever it holds
        else if (args[i] != "--from-dorvel")
            unknown.add (args[i]);
    }

    return { installDir, args.contains ("--from-dorvel"), unknown };
}

juce::String describeUnknownArguments (const StartOptions& options)
{
    if (options.unknownArguments.isEmpty())
        return {};

    // One line, whatever the arguments hold.
    const auto named = options.unknownArguments.joinIntoString (" ").replaceCharacters ("\r\n", "  ");

    // A single unknown argument takes "option", and two or more take "options".
    return (options.unknownArguments.size() == 1 ? "Unknown option: " : "Unknown options: ") + named + "\n"
         + "Usage: DorvelPatcher [--install <folder>] [--from-dorvel]\n"
           "  --install <folder>  update the Dorvel installation in <folder> instead of the one\n"
           "                      that the patcher stands in\n"
           "  --from-dorvel       Dorvel started the patcher: when the update is installed, it\n"
           "                      asks you to open Dorvel again rather than offering to open it\n"
           "DORVEL_UPDATE_URL, when set, is the address asked for the latest release instead of GitHub's.\n";
}

// The caller does not delete it; JUCE's start-up owns it.
juce::JUCEApplicationBase* createPatcherApplication()
{
    return new PatcherApplication();
}

std::unique_ptr<juce::LookAndFeel> createLook()
{
    return std::make_unique<Look>();
}

std::unique_ptr<juce::Component> createPatcherComponent (juce::File installDir, bool launchedFromDaw)
{
    return std::make_unique<PatcherComponent> (std::move (installDir), launchedFromDaw);
}

// The dynamic_cast to a reference throws std::bad_cast when the component is not a
// PatcherComponent. The view holds references into the component, so it must not be used after the
// component is gone.
PatcherView viewOf (juce::Component& patcher)
{
    auto& component = dynamic_cast<PatcherComponent&> (patcher);

    return { component.title,
             component.message,
             component.notesView,
             component.progressBar,
             component.primaryButton,
             component.secondaryButton,
             component.installedVersion,
             component.progress,
             [&component] (const auto& titleText, const auto& body, auto colour)
             {
                 component.showMessage (titleText, body, colour);
             },
             [&component] (const auto& primaryText, auto primaryAction, const auto& secondaryText, auto secondaryAction)
             {
                 component.setButtons (primaryText, std::move (primaryAction), secondaryText, std::move (secondaryAction));
             } };
}

// The same wait that shutdown does, for callers that quit without the application object.
void waitForUpdateJobs()
{
    ChangingFiles::waitForJobsAtQuit();
}

} // namespace dorvel::patcher
