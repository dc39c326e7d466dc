#pragma once

#include <juce_core/juce_core.h>

#include <functional>

/** The tool runner's child process on POSIX systems. juce::ChildProcess can't
    serve there: it reaps a child that a signal ended without keeping its
    status, and then reports exit code 0, so a tar killed half-way would count
    as a tar that finished.
*/
namespace dorvel::updater
{

/** How a program started by runChildProcess came to its end. */
struct ChildRun
{
    enum class Outcome
    {
        notStarted,     // it couldn't be started
        ended,          // it ended in time, by an exit or a signal
        tookTooLong,    // it still ran at the time-out, and was killed
        stopped         // keepGoing said to stop while it ran, and it was killed
    };

    Outcome outcome = Outcome::notStarted;
    bool exitedWithZero = false;    // ended by exiting with code 0; an end by a signal never is
    int endingSignal = 0;           // the signal that ended it; 0 when it exited, or how it ended is unknown
    juce::MemoryBlock errorOutput;  // the start of what it wrote to its standard error
};

/** Runs args[0] (looked for on the search path when it holds no '/') with the
    further elements as its arguments, and waits for its end, at most timeoutMs
    from its start. Its standard error is read all the while, of which the
    first mostErrorOutputKept bytes are kept; its standard output goes to
    /dev/null, and it holds no other descriptor of this process. It starts
    with no signal blocked or ignored, and without the variables named by
    variablesLeftOut in its environment. SIGCHLD is set back to its default
    first when this process ignores it, since its children's statuses are
    lost otherwise. When this returns, the child has ended or been killed
    (one that the system is slow to end after the kill is
    reaped when it does), and nothing that this opened stays open. What the
    child started is neither killed nor waited for. keepGoing, when given, is
    asked every few milliseconds while the child runs; once it says false the
    child is killed as at the time-out.
*/
ChildRun runChildProcess (const juce::StringArray& args, int timeoutMs, size_t mostErrorOutputKept,
                          const juce::StringArray& variablesLeftOut = {},
                          const std::function<bool()>& keepGoing = {});

} // namespace dorvel::updater
