#pragma once

// A private X server (Xvfb) for one test process, so that tests running in
// parallel never share a display. Xvfb picks a free display number itself and
// reports it through a pipe (-displayfd), which avoids the race of choosing a
// number first.

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace dorvel::test
{

class XServer final
{
public:
    /** Starts Xvfb with one screen of the given size; DISPLAY names it from
        then on. isRunning() says whether it came up.
    */
    explicit XServer (const char* screenSize = "1280x800x24")
    {
        int pipeEnds[2];

        if (::pipe2 (pipeEnds, O_CLOEXEC) != 0)
            return;

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, pipeEnds[1], 3);
        posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

        const char* argv[] = { "Xvfb", "-displayfd", "3", "-screen", "0", screenSize, "-nolisten", "tcp", nullptr };

        if (::posix_spawnp (&pid, "Xvfb", &actions, nullptr, const_cast<char**> (argv), environ) != 0)
            pid = -1;

        posix_spawn_file_actions_destroy (&actions);
        ::close (pipeEnds[1]);

        if (pid > 0)
            display = readDisplayNumber (pipeEnds[0]);

        ::close (pipeEnds[0]);

        if (! display.empty())
            ::setenv ("DISPLAY", display.c_str(), 1);
    }

    ~XServer()
    {
        if (pid > 0)
        {
            ::kill (pid, SIGTERM);
            ::waitpid (pid, nullptr, 0);
        }
    }

    bool isRunning() const              { return ! display.empty(); }
    const std::string& name() const     { return display; }

private:
    static std::string readDisplayNumber (int fd)
    {
        std::string number;

        for (;;)
        {
            pollfd ready { fd, POLLIN, 0 };

            if (::poll (&ready, 1, 15000) <= 0)
                return {};

            char c = 0;

            if (::read (fd, &c, 1) != 1)
                return {};

            if (c == '\n')
                return number.empty() ? std::string() : ":" + number;

            number += c;
        }
    }

    pid_t pid = -1;
    std::string display;

    XServer (const XServer&) = delete;
    XServer& operator= (const XServer&) = delete;
};

} // namespace dorvel::test
