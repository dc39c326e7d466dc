#include "PosixProcess.h"
#include "FileDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace dorvel::updater
{

namespace
{

using Clock = std::chrono::steady_clock;

/** How long the wait sleeps between looks at whether the child has ended. */
constexpr int lookIntervalMs = 10;

/** How long a killed child is waited for before a thread of its own takes over. */
constexpr auto killedChildWait = std::chrono::seconds (2);

int millisecondsUntil (Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
    return left > 0 ? (int) left : 0;   // the deadline lies at most an int's worth of milliseconds ahead
}

//==============================================================================
/** The pipe for the child's standard error. Both ends close on exec, so that
    no other program started meanwhile by another thread holds the pipe open;
    the child gets its own copy of the write end as its standard error.
*/
struct ErrorPipe
{
    FileDescriptor readEnd, writeEnd;

    bool open()
    {
        int ends[2] = { -1, -1 };

       #if JUCE_MAC
        if (::pipe (ends) != 0)
            return false;

        readEnd = FileDescriptor (ends[0]);
        writeEnd = FileDescriptor (ends[1]);

        if (::fcntl (ends[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl (ends[1], F_SETFD, FD_CLOEXEC) != 0)
            return false;
       #else
        if (::pipe2 (ends, O_CLOEXEC) != 0)
            return false;

        readEnd = FileDescriptor (ends[0]);
        writeEnd = FileDescriptor (ends[1]);
       #endif

        // In a process whose own standard streams are closed, the write end
        // may itself be one of 0 to 2. Copied onto standard error it could
        // then keep its close-on-exec mark, or be replaced by /dev/null, so
        // it is moved above them.
        if (writeEnd.get() <= STDERR_FILENO)
        {
            writeEnd = FileDescriptor (::fcntl (writeEnd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));

            if (! writeEnd.isOpen())
                return false;
        }

        // Only this side reads without blocking: the child's writes wait for
        // room in the pipe as usual.
        const auto flags = ::fcntl (readEnd.get(), F_GETFL);
        return flags >= 0 && ::fcntl (readEnd.get(), F_SETFL, flags | O_NONBLOCK) == 0;
    }
};

//==============================================================================
/** A process started with SIGCHLD ignored keeps that setting across exec, and
    the system then reaps its children by itself: waitpid finds no status, and
    a tool that ran well would count as one whose end is unknown. So the
    default comes back before every start, here rather than at a program's
    start-up, so that it holds for every program that runs tools. A handler
    that someone installed is theirs and stays; SA_NOCLDWAIT with the default
    action reaps in the same way, so that goes too.
*/
void letChildrenBeWaitedFor()
{
    struct sigaction current {};

    if (::sigaction (SIGCHLD, nullptr, &current) != 0)
        return;

    const auto reapedBySystem = current.sa_handler == SIG_IGN
                             || (current.sa_handler == SIG_DFL && (current.sa_flags & SA_NOCLDWAIT) != 0);

    if (! reapedBySystem)
        return;

    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset (&byDefault.sa_mask);
    ::sigaction (SIGCHLD, &byDefault, nullptr);
}

/** This process's environment without the variables named in leftOut. */
std::vector<char*> environmentWithout (const juce::StringArray& leftOut)
{
    std::vector<char*> kept;

    // Compared as bytes: an entry may hold bytes that aren't UTF-8, which
    // JUCE can't make a string of safely.
    for (auto** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    {
        const std::string_view text (*entry);
        const auto name = text.substr (0, text.find ('='));
        const auto isLeftOut = std::any_of (leftOut.begin(), leftOut.end(), [name] (const juce::String& variable)
        {
            return name == variable.toRawUTF8();
        });

        if (! isLeftOut)
            kept.push_back (*entry);
    }

    kept.push_back (nullptr);
    return kept;
}

/** Starts the program with its standard error into errorWriteEnd, its
    standard output to /dev/null (as juce::ChildProcess does when asked for
    the error output only) and no other descriptor of this process. Gives the
    child's id, or -1 when the program couldn't be started, including when it
    was found but couldn't be executed.
*/
pid_t spawn (const juce::StringArray& args, int errorWriteEnd, const juce::StringArray& variablesLeftOut)
{
    std::vector<std::string> texts;

    for (const auto& argument : args)
        texts.push_back (argument.toStdString());

    std::vector<char*> argv;

    for (auto& text : texts)
        argv.push_back (text.data());

    argv.push_back (nullptr);

    const auto program = args[0].unquoted().toStdString();

    posix_spawn_file_actions_t actions;

    if (::posix_spawn_file_actions_init (&actions) != 0)
        return -1;

    const juce::ScopeGuard destroyActions { [&] { ::posix_spawn_file_actions_destroy (&actions); } };

    posix_spawnattr_t attributes;

    if (::posix_spawnattr_init (&attributes) != 0)
        return -1;

    const juce::ScopeGuard destroyAttributes { [&] { ::posix_spawnattr_destroy (&attributes); } };

    if (::posix_spawn_file_actions_adddup2 (&actions, errorWriteEnd, STDERR_FILENO) != 0
        || ::posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) != 0)
        return -1;

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;

    // The child gets its standard streams and nothing else. This process
    // holds sockets, its single-instance lock file and whatever its own
    // starter left open without close-on-exec; a tool that hung, or outlived
    // us, would keep them all. The closing comes after the copies above, so
    // the error pipe lives on as the child's standard error. (A failed exec is
    // reported by posix_spawn itself, through no descriptor of the child's.)
   #if JUCE_MAC
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
   #else
    if (::posix_spawn_file_actions_addclosefrom_np (&actions, STDERR_FILENO + 1) != 0)
        return -1;
   #endif

    // The program starts as programs expect to: no signal blocked, whatever
    // the starting thread blocks, and every signal at its default. A signal
    // that this process ignores, or that whatever started it ignored (a
    // terminal's nohup, a service manager), would stay ignored across exec,
    // and a tool that ignores SIGTERM or SIGPIPE can't be stopped as usual.
    sigset_t noSignals, atTheirDefaults;
    sigemptyset (&noSignals);
    sigfillset (&atTheirDefaults);

    if (::posix_spawnattr_setsigmask (&attributes, &noSignals) != 0
        || ::posix_spawnattr_setsigdefault (&attributes, &atTheirDefaults) != 0
        || ::posix_spawnattr_setflags (&attributes, flags) != 0)
        return -1;

    pid_t pid = -1;

    // A program that is found but can't be executed (a script whose
    // interpreter is missing, a file that is no program) fails here too.
    auto environment = environmentWithout (variablesLeftOut);

    if (::posix_spawnp (&pid, program.c_str(), &actions, &attributes, argv.data(), environment.data()) != 0)
        return -1;

    return pid;
}

//==============================================================================
/** A started child, reaped on every path: one that is still running when this
    goes is killed first.
*/
class Child final
{
public:
    explicit Child (pid_t id) noexcept : pid (id) {}

    ~Child()
    {
        if (! reaped)
            killAndReap();
    }

    /** Takes the child's status if it has ended, without waiting. */
    bool hasEnded()
    {
        if (! reaped)
        {
            int result;

            do
                result = ::waitpid (pid, &status, WNOHANG);
            while (result < 0 && errno == EINTR);

            // Someone else may have reaped it (a SIGCHLD handler of someone
            // else's, say): it has ended, but how is unknown.
            if (result == pid || result < 0)
            {
                reaped = true;
                statusKnown = result == pid;
            }
        }

        return reaped;
    }

    bool exitedWithZero() const noexcept
    {
        return statusKnown && WIFEXITED (status) && WEXITSTATUS (status) == 0;
    }

    /** The signal that ended it, or 0. */
    int endingSignal() const noexcept
    {
        return statusKnown && WIFSIGNALED (status) ? WTERMSIG (status) : 0;
    }

private:
    void killAndReap()
    {
        ::kill (pid, SIGKILL);
        const auto giveUp = Clock::now() + killedChildWait;

        while (! hasEnded())
        {
            if (Clock::now() >= giveUp)
            {
                // A killed child ends once the system lets it (one stuck in a
                // file system, say); a thread of its own reaps it then, and
                // the call goes on.
                juce::Thread::launch ([id = pid]
                {
                    while (::waitpid (id, nullptr, 0) < 0 && errno == EINTR) {}
                });

                return;
            }

            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    }

    const pid_t pid;
    int status = 0;
    bool reaped = false, statusKnown = false;

    JUCE_DECLARE_NON_COPYABLE (Child)
};

//==============================================================================
/** Collects the child's standard error: the first bytes up to a limit are
    kept, the rest read and dropped, so the child never waits on a full pipe.
*/
class ErrorReader final
{
public:
    ErrorReader (FileDescriptor& pipeReadEnd, juce::MemoryBlock& keptOutput, size_t mostKept)
        : readEnd (pipeReadEnd), kept (keptOutput), limit (mostKept) {}

    bool isOpen() const noexcept    { return readEnd.isOpen(); }

    /** Waits up to timeoutMs for output and takes a chunk of it. */
    void readFor (int timeoutMs)
    {
        pollfd request { readEnd.get(), POLLIN, 0 };

        // EINTR too comes back as nothing read: the caller looks at the clock and asks again.
        if (::poll (&request, 1, timeoutMs) > 0)
            readChunk();
    }

    /** Takes what the pipe holds now, up to its end. Something that the child
        started may go on writing, so this stops once as much as is kept has
        been read, and at the deadline.
    */
    void readAvailable (Clock::time_point deadline)
    {
        while (readChunk() && kept.getSize() < limit && Clock::now() < deadline) {}
    }

private:
    /** Reads one chunk; false once the pipe holds nothing more for now, or has ended. */
    bool readChunk()
    {
        char chunk[65536];

        for (;;)
        {
            if (! readEnd.isOpen())
                return false;

            const auto bytesRead = ::read (readEnd.get(), chunk, sizeof (chunk));

            if (bytesRead > 0)
            {
                kept.append (chunk, juce::jmin ((size_t) bytesRead, limit - juce::jmin (limit, kept.getSize())));
                return true;
            }

            if (bytesRead < 0 && errno == EINTR)
                continue;

            if (bytesRead < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return false;

            // The end of the output: all that held the pipe have closed it.
            readEnd.reset();
            return false;
        }
    }

    FileDescriptor& readEnd;
    juce::MemoryBlock& kept;
    const size_t limit;
};

} // namespace

//==============================================================================
ChildRun runChildProcess (const juce::StringArray& args, int timeoutMs, size_t mostErrorOutputKept,
                          const juce::StringArray& variablesLeftOut, const std::function<bool()>& keepGoing)
{
    ChildRun run;

    if (args.isEmpty())
        return run;

    ErrorPipe pipe;

    if (! pipe.open())
        return run;

    letChildrenBeWaitedFor();
    const auto pid = spawn (args, pipe.writeEnd.get(), variablesLeftOut);

    // Only the child writes to the pipe now, so its end (and that of
    // whatever it starts) closes the pipe.
    pipe.writeEnd.reset();

    if (pid <= 0)
        return run;

    Child child (pid);
    ErrorReader errorOutput (pipe.readEnd, run.errorOutput, mostErrorOutputKept);
    const auto deadline = Clock::now() + std::chrono::milliseconds (juce::jmax (0, timeoutMs));

    for (;;)
    {
        if (child.hasEnded())
        {
            // All that the child wrote is in the pipe by now. Whatever it
            // started may hold the pipe open and write on; that isn't waited for.
            errorOutput.readAvailable (deadline);
            run.outcome = ChildRun::Outcome::ended;
            run.exitedWithZero = child.exitedWithZero();
            run.endingSignal = child.endingSignal();
            return run;
        }

        const auto left = millisecondsUntil (deadline);

        if (left == 0)
        {
            run.outcome = ChildRun::Outcome::tookTooLong;
            return run;     // the child is killed and reaped as it goes
        }

        if (keepGoing && ! keepGoing())
        {
            run.outcome = ChildRun::Outcome::stopped;
            return run;     // killed and reaped in the same way
        }

        const auto wait = juce::jmin (left, lookIntervalMs);

        if (errorOutput.isOpen())
            errorOutput.readFor (wait);
        else
            std::this_thread::sleep_for (std::chrono::milliseconds (wait));
    }
}

} // namespace dorvel::updater
