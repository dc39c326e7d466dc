#pragma once

// A program run as a child process with piped standard input, output and
// error, for tests that drive the real programs. POSIX only, header-only and
// free of JUCE, so that tests linking either JUCE library can use it.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace dorvel::test
{

/** One running child process. Reading never blocks past the time-out given,
    and output and error are drained together, so a chatty child can't stall
    on a full pipe while the test waits for something else.
*/
class Process final
{
public:
    using Environment = std::vector<std::pair<std::string, std::string>>;

    /** Starts arguments[0] (looked up on PATH when it holds no '/'), with the
        environment of this process changed by overrides.
    */
    explicit Process (const std::vector<std::string>& arguments, const Environment& overrides = {})
    {
        // Writing to a child that has gone must fail the write, not end the test.
        std::signal (SIGPIPE, SIG_IGN);

        int in[2], out[2], err[2];

        if (::pipe2 (in, O_CLOEXEC) != 0)
            return;

        if (::pipe2 (out, O_CLOEXEC) != 0)
        {
            closeAll ({ in[0], in[1] });
            return;
        }

        if (::pipe2 (err, O_CLOEXEC) != 0)
        {
            closeAll ({ in[0], in[1], out[0], out[1] });
            return;
        }

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2 (&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2 (&actions, err[1], STDERR_FILENO);

        auto argv = pointersTo (arguments);
        const auto environment = environmentWith (overrides);
        auto envp = pointersTo (environment);

        // The child starts with SIGPIPE as a program normally has it, whatever this process does with it.
        posix_spawnattr_t attributes;
        posix_spawnattr_init (&attributes);
        sigset_t defaults;
        sigemptyset (&defaults);
        sigaddset (&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault (&attributes, &defaults);
        posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGDEF);

        if (::posix_spawnp (&pid, arguments.front().c_str(), &actions, &attributes, argv.data(), envp.data()) != 0)
            pid = -1;

        posix_spawnattr_destroy (&attributes);
        posix_spawn_file_actions_destroy (&actions);
        closeAll ({ in[0], out[1], err[1] });

        inputFd = in[1];
        outputFd = out[0];
        errorFd = err[0];
        ::fcntl (inputFd, F_SETFL, ::fcntl (inputFd, F_GETFL) | O_NONBLOCK);

        if (pid < 0)
        {
            closeFd (inputFd);
            closeFd (outputFd);
            closeFd (errorFd);
        }
    }

    ~Process()
    {
        if (pid > 0 && ! exitCode.has_value())
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, nullptr, 0);
        }

        closeAll ({ inputFd, outputFd, errorFd });
    }

    Process (const Process&) = delete;
    Process& operator= (const Process&) = delete;

    bool started() const    { return pid > 0; }

    /** Sends bytes to the child's standard input; false when it took not all of them in time. */
    bool write (const std::string& bytes, int timeoutMs = 30000)
    {
        pendingInput += bytes;
        const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

        while (! pendingInput.empty() && inputFd >= 0 && Clock::now() < deadline)
            pump (remainingMs (deadline));

        return pendingInput.empty();
    }

    /** Ends the child's standard input, after what was written so far. */
    void closeInput (int timeoutMs = 30000)
    {
        write ({}, timeoutMs);
        closeFd (inputFd);
        pendingInput.clear();
    }

    /** Stops reading the child's standard output, as a client that hangs up does. */
    void closeOutput()
    {
        closeFd (outputFd);
    }

    /** The next line of standard output without its "\n"; nothing when the
        output ended or the time-out passed first.
    */
    std::optional<std::string> readLine (int timeoutMs = 30000)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

        for (;;)
        {
            const auto end = outputText.find ('\n');

            if (end != std::string::npos)
            {
                auto line = outputText.substr (0, end);
                outputText.erase (0, end + 1);
                return line;
            }

            if (outputFd < 0 || Clock::now() >= deadline)
                return {};

            pump (remainingMs (deadline));
        }
    }

    /** Closes standard input, reads output and error to their ends and waits
        for the exit. Gives the exit code, or nothing when the child neither
        exited nor was ended by a signal in time (it is killed then).
    */
    std::optional<int> finish (int timeoutMs = 30000)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);
        closeInput (timeoutMs);

        while ((outputFd >= 0 || errorFd >= 0) && Clock::now() < deadline)
            pump (remainingMs (deadline));

        while (pid > 0 && ! exitCode.has_value())
        {
            int status = 0;
            const auto result = ::waitpid (pid, &status, WNOHANG);

            if (result == pid)
                exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
            else if (result < 0 || Clock::now() >= deadline)
                break;
            else
                ::usleep (2000);
        }

        return exitCode;
    }

    /** Standard output not yet taken by readLine. */
    const std::string& output() const   { return outputText; }

    /** Standard error read so far. */
    const std::string& error() const    { return errorText; }

    /** Reads whatever standard error holds now, waiting at most timeoutMs for something. */
    const std::string& readError (int timeoutMs)
    {
        pump (timeoutMs);
        return errorText;
    }

private:
    using Clock = std::chrono::steady_clock;

    static void closeFd (int& fd)
    {
        if (fd >= 0)
            ::close (fd);

        fd = -1;
    }

    static void closeAll (std::initializer_list<int> fds)
    {
        for (auto fd : fds)
            if (fd >= 0)
                ::close (fd);
    }

    static int remainingMs (Clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
        return left > 0 ? (int) left : 0;
    }

    static std::vector<std::string> environmentWith (const Environment& overrides)
    {
        std::vector<std::string> result;

        for (auto** entry = environ; *entry != nullptr; ++entry)
        {
            const std::string text (*entry);
            const auto name = text.substr (0, text.find ('='));
            auto overridden = false;

            for (const auto& pair : overrides)
                overridden = overridden || pair.first == name;

            if (! overridden)
                result.push_back (text);
        }

        for (const auto& [name, value] : overrides)
            result.push_back (name + "=" + value);

        return result;
    }

    static std::vector<char*> pointersTo (const std::vector<std::string>& texts)
    {
        std::vector<char*> pointers;

        for (const auto& text : texts)
            pointers.push_back (const_cast<char*> (text.c_str()));

        pointers.push_back (nullptr);
        return pointers;
    }

    /** One round of waiting: sends pending input, takes what output and error hold. */
    void pump (int timeoutMs)
    {
        pollfd fds[3];
        int count = 0;

        const auto add = [&] (int fd, short events)
        {
            if (fd >= 0)
                fds[count++] = { fd, events, 0 };
        };

        add (outputFd, POLLIN);
        add (errorFd, POLLIN);

        if (! pendingInput.empty())
            add (inputFd, POLLOUT);

        if (count == 0 || ::poll (fds, (nfds_t) count, timeoutMs) <= 0)
            return;

        for (int i = 0; i < count; ++i)
        {
            if (fds[i].revents == 0)
                continue;

            if (fds[i].fd == inputFd)
                sendPending();
            else if (fds[i].fd == outputFd)
                take (outputFd, outputText);
            else
                take (errorFd, errorText);
        }
    }

    void sendPending()
    {
        const auto written = ::write (inputFd, pendingInput.data(), pendingInput.size());

        if (written > 0)
            pendingInput.erase (0, (size_t) written);
        else if (written < 0 && errno != EAGAIN && errno != EINTR)
        {
            pendingInput.clear();
            closeFd (inputFd);
        }
    }

    static void take (int& fd, std::string& target)
    {
        char chunk[65536];
        const auto bytesRead = ::read (fd, chunk, sizeof (chunk));

        if (bytesRead > 0)
            target.append (chunk, (size_t) bytesRead);
        else if (bytesRead == 0 || (errno != EAGAIN && errno != EINTR))
            closeFd (fd);
    }

    pid_t pid = -1;
    int inputFd = -1, outputFd = -1, errorFd = -1;
    std::string pendingInput, outputText, errorText;
    std::optional<int> exitCode;
};

//==============================================================================
/** What a finished child left behind. */
struct ProcessResult
{
    std::optional<int> exitCode;  // nothing: it did not end in time
    std::string output;
    std::string error;
};

/** Runs a program to its end with the given standard input. */
inline ProcessResult runProcess (const std::vector<std::string>& arguments,
                                 const std::string& input,
                                 const Process::Environment& overrides = {},
                                 int timeoutMs = 30000)
{
    Process process (arguments, overrides);

    if (! process.started())
        return {};

    process.write (input, timeoutMs);
    const auto exitCode = process.finish (timeoutMs);
    return { exitCode, process.output(), process.error() };
}

/** Whether a program of that name is on the search path. */
inline bool isInstalled (const std::string& program)
{
    return runProcess ({ "sh", "-c", "command -v \"$1\"", "sh", program }, {}).exitCode == std::optional<int> (0);
}

} // namespace dorvel::test
