#pragma once

#include <juce_core/juce_core.h>

namespace
{

/** Download progress reaches the window at most once per this many
    milliseconds, however fast the chunks arrive.
*/
constexpr juce::uint32 progressPostIntervalMs = 80;

/** Whether a download progress post is due, given two readings of the
    millisecond counter: now and the one taken at the last post. The difference
    is taken unsigned, so it stays right when the counter wraps round.
*/
constexpr bool isProgressPostDue (juce::uint32 now, juce::uint32 lastPost) noexcept
{
    return static_cast<juce::uint32> (now - lastPost) > progressPostIntervalMs;
}

} // namespace
