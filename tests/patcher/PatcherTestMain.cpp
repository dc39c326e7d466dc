#include "XServer.h"

#include <PatcherInternals.h>

#include <gtest/gtest.h>

#include <thread>

// The tests run on their own thread while this, the main thread, runs JUCE's
// message loop: the components, their jobs' completions and their timers all
// work as they do in the program.
int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);

    if (GTEST_FLAG_GET (list_tests))
        return RUN_ALL_TESTS();

    const dorvel::test::XServer xServer;
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;

    const auto look = dorvel::patcher::createLook();
    juce::LookAndFeel::setDefaultLookAndFeel (look.get());

    auto result = 1;

    std::thread tests ([&result]
    {
        result = RUN_ALL_TESTS();
        juce::MessageManager::callAsync ([] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
    });

    juce::MessageManager::getInstance()->runDispatchLoop();
    tests.join();

    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    return result;
}
