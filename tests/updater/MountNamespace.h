#pragma once

#include "Process.h"

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

#include <unistd.h>

namespace dorvel::test
{

/** A private mount namespace, held by a sleeping child process, for tests
    that mount: a small tmpfs to fill up, a bind mount inside an installation.
    Whatever is mounted in it stays in it and goes when this object goes, so
    nothing reaches the machine's own mounts. The test sees the namespace's
    view of a path through /proc/<pid>/root, and runs commands in it through
    nsenter.
*/
class MountNamespace final
{
public:
    MountNamespace()
        : holder ({ "unshare", "--mount", "--propagation", "private", "sh", "-c", "echo $$; exec sleep 3600" })
    {
        if (const auto line = holder.readLine (10000); line.has_value())
            pid = *line;
    }

    /** Why no namespace can be made here, or an empty text. */
    juce::String whyUnavailable()
    {
        if (::geteuid() != 0)
            return "mounting needs root";

        if (pid.empty())
            return "unshare --mount couldn't make a mount namespace: " + juce::String (holder.readError (1000));

        if (const auto probe = run ("mount -t tmpfs -o size=64k tmpfs /mnt && umount /mnt"); probe.isNotEmpty())
            return "no tmpfs can be mounted in a mount namespace: " + probe;

        return {};
    }

    /** The command that runs what follows it inside the namespace. */
    std::vector<std::string> enter() const
    {
        return { "nsenter", "--target", pid, "--mount", "--" };
    }

    /** Runs a shell command inside, as root; gives its error output when it
        fails, else an empty text.
    */
    juce::String run (const juce::String& shellCommand) const
    {
        auto command = enter();
        command.insert (command.end(), { "sh", "-c", shellCommand.toStdString() });
        const auto result = runProcess (command, {}, {}, 60000);

        if (result.exitCode.has_value() && *result.exitCode == 0)
            return {};

        return "\"" + shellCommand + "\" failed: " + juce::String (result.error).trim();
    }

    /** Where the test reaches path as the namespace sees it. */
    juce::File seen (const juce::File& path) const
    {
        return juce::File ("/proc/" + juce::String (pid) + "/root" + path.getFullPathName());
    }

private:
    Process holder;
    std::string pid;

    JUCE_DECLARE_NON_COPYABLE (MountNamespace)
};

} // namespace dorvel::test
