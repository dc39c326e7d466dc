#pragma once

// The patcher's tests run on a thread of their own while the process's main
// thread runs JUCE's message loop, as the program does. Everything that
// touches a component goes through onMessageThread.

#include <juce_events/juce_events.h>

#include <optional>
#include <type_traits>

namespace dorvel::test
{

/** Runs fn on the message thread, waits for it and gives back what it returns. */
template <typename Fn>
auto onMessageThread (Fn&& fn) -> decltype (fn())
{
    using Result = decltype (fn());
    juce::WaitableEvent done;

    if constexpr (std::is_void_v<Result>)
    {
        juce::MessageManager::callAsync ([&] { fn(); done.signal(); });
        done.wait();
    }
    else
    {
        std::optional<Result> result;
        juce::MessageManager::callAsync ([&] { result.emplace (fn()); done.signal(); });
        done.wait();
        return std::move (*result);
    }
}

/** Asks condition on the message thread until it holds; false when timeoutMs passed first. */
template <typename Condition>
bool waitUntil (Condition&& condition, int timeoutMs = 20000)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    for (;;)
    {
        if (onMessageThread (condition))
            return true;

        if (juce::Time::getMillisecondCounter() > deadline)
            return false;

        juce::Thread::sleep (10);
    }
}

} // namespace dorvel::test
