#include "Look.h"
#include "PatcherComponent.h"
#include "PatcherInternals.h"

#include <PatcherIcon.h>
#include <WineRepaint.h>

namespace
{

//==============================================================================
/** Asks the running application to quit, as the window's close button does. */
void quitPatcher()
{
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
        juce::LookAndFeel::setDefaultLookAndFeel (&look);

        const auto args = getCommandLineParameterArray();
        const auto options = dorvel::patcher::readStartOptions (args, dorvel::updater::findInstallFolder());

        mainWindow = std::make_unique<Window> (std::make_unique<PatcherComponent> (options.installDir,
                                                                                   options.launchedFromDaw));
    }

    void shutdown() override
    {
        mainWindow = nullptr;

        // The window is gone, but an update that has begun to move files finishes
        // first, so that the installation is left whole.
        ChangingFiles::waitForJobsAtQuit();

        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    }

    void systemRequestedQuit() override
    {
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
            setContentOwned (content.release(), true);
            setResizable (false, false);
            centreWithSize (getWidth(), getHeight());
            showProgramIcon();
            setVisible (true);
            dorvel::keepRepaintingUnderWine (*this);
        }

        void closeButtonPressed() override
        {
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
};

} // namespace

//==============================================================================
namespace dorvel::patcher
{

StartOptions readStartOptions (const juce::StringArray& args, juce::File defaultFolder)
{
    auto installDir = std::move (defaultFolder);

    if (const auto index = args.indexOf ("--install"); index >= 0 && index + 1 < args.size())
        installDir = juce::File (args[index + 1]);

    return { installDir, args.contains ("--from-dorvel") };
}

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

void waitForUpdateJobs()
{
    ChangingFiles::waitForJobsAtQuit();
}

} // namespace dorvel::patcher
