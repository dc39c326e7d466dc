#include "Updater.h"

#if JUCE_WINDOWS
 #include <windows.h>

 #include <chrono>
 #include <condition_variable>
 #include <memory>
 #include <mutex>
 #include <thread>
#else
 #include "PosixProcess.h"

 #include <unistd.h>
#endif

namespace dorvel::updater
{

namespace
{

constexpr size_t mostErrorOutputKept = 65536;

/** How often a run asks whether it should stop, in milliseconds. */
[[maybe_unused]] constexpr int lookIntervalMs = 20;

/** Variables through which a user's own settings would change how tar reads
    an archive, which must be as the entry checks read it: GNU tar takes
    TAR_OPTIONS as options before its arguments ("--ignore-zeros" reads on
    past the end that the checks stopped at, "--absolute-names" keeps a
    leading "/"); bsdtar, the tar of Windows and macOS, takes reader options
    from TAR_READER_OPTIONS (TAR_WRITER_OPTIONS goes with it); and gzip,
    which tar starts for "-z", takes options from GZIP.
*/
const juce::StringArray& variablesLeftOut()
{
    static const juce::StringArray names { "TAR_OPTIONS", "TAR_READER_OPTIONS", "TAR_WRITER_OPTIONS", "GZIP" };
    return names;
}

/** A program that can't be found is looked for here first, the way the
    child's start-up would look for it: a system may report a failed start
    only through the child's exit code (POSIX lets posix_spawn end the child
    with code 127), which would read as a run that failed.
*/
bool canStart (const juce::String& program)
{
   #if JUCE_WINDOWS
    return program.isNotEmpty();    // the system itself refuses a program it can't find
   #else
    const auto isRunnable = [] (const juce::File& file)
    {
        return file.existsAsFile() && ::access (file.getFullPathName().toRawUTF8(), X_OK) == 0;
    };

    if (program.isEmpty())
        return false;

    if (program.containsChar ('/'))
        return isRunnable (juce::File::getCurrentWorkingDirectory().getChildFile (program));

    const auto searchPath = juce::SystemStats::getEnvironmentVariable ("PATH", "/bin:/usr/bin");

    for (const auto& folder : juce::StringArray::fromTokens (searchPath, ":", {}))
    {
        const auto base = folder.isEmpty() ? juce::File::getCurrentWorkingDirectory()
                                           : juce::File::getCurrentWorkingDirectory().getChildFile (folder);

        if (isRunnable (base.getChildFile (program)))
            return true;
    }

    return false;
   #endif
}

#if JUCE_WINDOWS
/** A started child and what it has written to its standard error. A thread of
    its own drains the pipe, so the child never waits for it to be read; the
    thread shares ownership so that it may outlive the call that started it.
*/
struct ToolRun
{
    juce::ChildProcess process;
    std::mutex lock;
    std::condition_variable drained;
    bool finished = false;
    juce::MemoryBlock errorOutput;

    void drain()
    {
        char chunk[4096];

        for (;;)
        {
            const auto bytesRead = process.readProcessOutput (chunk, (int) sizeof (chunk));

            if (bytesRead <= 0)
                break;

            const std::lock_guard<std::mutex> guard (lock);
            const auto room = mostErrorOutputKept - juce::jmin (mostErrorOutputKept, errorOutput.getSize());
            errorOutput.append (chunk, juce::jmin ((size_t) bytesRead, room));
        }

        const std::lock_guard<std::mutex> guard (lock);
        finished = true;
        drained.notify_all();
    }

    bool waitUntilDrained (std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock<std::mutex> guard (lock);
        return drained.wait_until (guard, deadline, [this] { return finished; });
    }
};

int millisecondsUntil (std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now());
    return (int) juce::jmax ((decltype (left.count())) 0, left.count());
}

/** Windows gives juce::ChildProcess the child's real exit code. */
juce::Result runWithChildProcess (const juce::StringArray& args, int timeoutMs, const std::function<bool()>& keepGoing)
{
    const auto program = args[0];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (juce::jmax (0, timeoutMs));
    auto run = std::make_shared<ToolRun>();

    // juce::ChildProcess hands the child this process's environment, and
    // nothing here reads these variables, so they go from this process.
    for (const auto& name : variablesLeftOut())
        ::SetEnvironmentVariableW (name.toWideCharPointer(), nullptr);

    if (! run->process.start (args, juce::ChildProcess::wantStdErr))
        return juce::Result::fail ("Couldn't run " + program);

    std::thread reader ([run] { run->drain(); });

    // The wait is cut into slices, so that a request to stop is seen soon.
    auto stopped = false;

    const auto drainedInTime = [&]
    {
        for (;;)
        {
            const auto sliceEnd = juce::jmin (deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds (lookIntervalMs));

            if (run->waitUntilDrained (sliceEnd))
                return true;

            if (std::chrono::steady_clock::now() >= deadline)
                return false;

            if (! keepGoing())
            {
                stopped = true;
                return false;
            }
        }
    }();

    const auto endedInTime = drainedInTime && run->process.waitForProcessToFinish (millisecondsUntil (deadline));

    if (! endedInTime)
    {
        run->process.kill();
        run->process.waitForProcessToFinish (2000);

        // Something the child started may still hold its error output open;
        // the reader then finishes by itself later, and keeps the run alive.
        if (run->waitUntilDrained (std::chrono::steady_clock::now() + std::chrono::seconds (2)))
            reader.join();
        else
            reader.detach();

        return juce::Result::fail (stopped ? cancelledMessage() : program + " took too long.");
    }

    reader.join();

    if (run->process.getExitCode() != 0)
        return juce::Result::fail (program + " failed: " + run->errorOutput.toString().trim());

    return juce::Result::ok();
}

#else
/** Elsewhere the project's own runner, which tells an exit from an end by a
    signal, while juce::ChildProcess takes both for exit code 0.
*/
juce::Result runWithPosixProcess (const juce::StringArray& args, int timeoutMs, const std::function<bool()>& keepGoing)
{
    const auto program = args[0];
    const auto run = runChildProcess (args, timeoutMs, mostErrorOutputKept, variablesLeftOut(), keepGoing);

    switch (run.outcome)
    {
        case ChildRun::Outcome::notStarted:     return juce::Result::fail ("Couldn't run " + program);
        case ChildRun::Outcome::tookTooLong:    return juce::Result::fail (program + " took too long.");
        case ChildRun::Outcome::stopped:        return juce::Result::fail (cancelledMessage());
        case ChildRun::Outcome::ended:          break;
    }

    const auto errorOutput = run.errorOutput.toString().trim();

    // Killed, by the system for want of memory, say, or by a user: the tool
    // didn't fail at its work, and may have written nothing to say so. The
    // user is told what it means for them; the signal is for whoever helps.
    if (run.endingSignal != 0)
        return juce::Result::fail ("Unpacking was stopped before it finished (" + program + " was ended by signal "
                                   + juce::String (run.endingSignal) + ")."
                                   + (errorOutput.isEmpty() ? juce::String() : " " + errorOutput));

    if (! run.exitedWithZero)
        return juce::Result::fail (program + " failed: " + errorOutput);

    return juce::Result::ok();
}
#endif

} // namespace

//==============================================================================
juce::Result runTool (const juce::StringArray& args, int timeoutMs)
{
    return runTool (args, timeoutMs, [] { return true; });
}

juce::Result runTool (const juce::StringArray& args, int timeoutMs, const std::function<bool()>& keepGoing)
{
    if (! canStart (args[0].unquoted()))
        return juce::Result::fail ("Couldn't run " + args[0]);

   #if JUCE_WINDOWS
    return runWithChildProcess (args, timeoutMs, keepGoing);
   #else
    return runWithPosixProcess (args, timeoutMs, keepGoing);
   #endif
}

} // namespace dorvel::updater
