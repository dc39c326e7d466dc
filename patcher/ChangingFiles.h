#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

namespace
{

//==============================================================================
/** Marks an update job that is changing the installation's files.

    Quitting while files are being moved would leave a half-replaced
    installation. A job takes one of these only once its download is done, and
    quitting, after the window has gone, waits until no job holds one. A job
    whose download ends only after quitting began must change nothing: it
    notes quitsSoFar() when it is made and compares once it holds its mark.

    The job counts itself in before it asks about quitting, and quitting counts
    itself in before it asks about jobs; with sequentially consistent counters
    at least one of the two sees the other. Quits are counted rather than
    flagged so that a job made after one (a new window in the same process)
    may still go ahead.
*/
class ChangingFiles final
{
public:
    ChangingFiles()  { ++jobsChanging(); }
    ~ChangingFiles() { --jobsChanging(); }

    /** Marks an update job from its start to its end, its clean-up included. */
    struct JobRunning
    {
        JobRunning()  { ++jobsRunning(); }
        ~JobRunning() { --jobsRunning(); }

        JUCE_DECLARE_NON_COPYABLE (JobRunning)
    };

    static int quitsSoFar()
    {
        return quits().load();
    }

    /** Counts a quit, then returns once no job is changing files, and once
        every other job has ended too, or a few seconds have passed: a cancelled
        download ends at its next chunk and then deletes what it downloaded.
    */
    static void waitForJobsAtQuit()
    {
        ++quits();

        while (jobsChanging().load() > 0)
            juce::Thread::sleep (5);

        const auto giveUp = juce::Time::getMillisecondCounter() + 5000;

        while (jobsRunning().load() > 0 && juce::Time::getMillisecondCounter() < giveUp)
            juce::Thread::sleep (5);
    }

private:
    static std::atomic<int>& jobsChanging()
    {
        static std::atomic<int> count { 0 };
        return count;
    }

    static std::atomic<int>& jobsRunning()
    {
        static std::atomic<int> count { 0 };
        return count;
    }

    static std::atomic<int>& quits()
    {
        static std::atomic<int> count { 0 };
        return count;
    }

    JUCE_DECLARE_NON_COPYABLE (ChangingFiles)
};

} // namespace
