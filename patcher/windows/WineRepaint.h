#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace dorvel
{

/** Keeps a top-level window repainting when the program runs under Wine.

    JUCE 7's Windows peer only paints what is pending after a successful
    IDXGIOutput::WaitForVBlank, which Wine leaves unimplemented, so a window
    shows its first paint and never changes again. Under Wine this attaches a
    60 Hz timer to the window that paints what is pending; it lives exactly as
    long as the window. Elsewhere it does nothing.

    Call it on the message thread once the window is on the desktop.
*/
void keepRepaintingUnderWine (juce::Component& window);

} // namespace dorvel
