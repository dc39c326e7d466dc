#include "WineRepaint.h"

#if JUCE_WINDOWS
 #include <windows.h>
#endif

namespace dorvel
{

namespace
{

//==============================================================================
bool runningUnderWine()
{
   #if JUCE_WINDOWS
    // Wine's ntdll exports its version; Windows' own never does.
    if (auto* ntdll = GetModuleHandleW (L"ntdll.dll"))
        return GetProcAddress (ntdll, "wine_get_version") != nullptr;
   #endif

    return false;
}

/** Paints the window's pending regions at the display's usual rate. Held in
    the window's properties, so it is deleted together with the window.
*/
class RepaintPump final : public juce::ReferenceCountedObject,
                          private juce::Timer
{
public:
    explicit RepaintPump (juce::Component& windowToPump)
        : window (&windowToPump)
    {
        startTimerHz (60);
    }

    ~RepaintPump() override
    {
        stopTimer();
    }

private:
    void timerCallback() override
    {
        if (window == nullptr)
            return;

        if (auto* peer = window->getPeer())
            peer->performAnyPendingRepaintsNow();
    }

    juce::Component::SafePointer<juce::Component> window;
};

const juce::Identifier pumpProperty { "dorvelWineRepaintPump" };

} // namespace

//==============================================================================
void keepRepaintingUnderWine (juce::Component& window)
{
    if (! runningUnderWine() || window.getProperties().contains (pumpProperty))
        return;

    window.getProperties().set (pumpProperty, juce::var (new RepaintPump (window)));
}

} // namespace dorvel
