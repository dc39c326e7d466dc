#include "PatcherInternals.h"

// JUCE's start-up for this platform (WinMain on Windows, main elsewhere):
// it makes the application through our factory, runs it and deletes it.
extern "C" JUCE_MAIN_FUNCTION
{
    juce::JUCEApplicationBase::createInstance = &dorvel::patcher::createPatcherApplication;
    return juce::JUCEApplicationBase::main (JUCE_MAIN_FUNCTION_ARGS);
}
