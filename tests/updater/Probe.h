#pragma once

#include "Nobody.h"
#include "Process.h"

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

/** Runs updater_probe, one engine operation in a child process: for the
    failures that root never meets, as the user "nobody", whom permissions do
    stop, and/or with the file-system shim preloaded (see FileSystemShim.c);
    and for what depends on where the running program lies.
*/
namespace dorvel::test
{

struct ProbeOptions
{
    bool asNobody = false;
    bool withShim = false;
    juce::File moveLog;             // with the shim: where it records every move
    juce::String failRenames;       // with the shim: the numbers of the renames that fail, as "4,5"
    std::vector<std::string> enter; // a command that runs the rest in another setting, such as a mount namespace
    bool underValgrind = false;     // an invalid read or write, or a leak, fails the run
    int slowLookupMs = -1;          // 0 or more: the resolver shim makes looking up *slow-lookup.test take this long
};

/** What the runs under valgrind need; an empty text when it is there. */
inline juce::String whyValgrindIsUnavailable()
{
    for (const auto* folder : { "/usr/bin", "/bin", "/usr/local/bin" })
        if (juce::File (folder).getChildFile ("valgrind").existsAsFile())
            return {};

    return "valgrind is not installed (scripts/setup installs it)";
}

class Probe final
{
public:
    /** Copies the probe and the shim into folder, which every user can read,
        since the build folder may lie where "nobody" can't reach. (A copy,
        not a link: JUCE resolves a link to the running program.)
    */
    explicit Probe (const juce::File& folder)
        : program (folder.getChildFile ("updater_probe")),
          shim (folder.getChildFile ("fs_shim.so")),
          resolverShim (folder.getChildFile ("resolver_shim.so"))
    {
        folder.createDirectory();
        juce::File (DORVEL_UPDATER_PROBE).copyFileTo (program);
        juce::File (DORVEL_FS_SHIM).copyFileTo (shim);
        program.setExecutePermission (true);
    }

    /** Why the tests that switch users can't run here, or an empty text. */
    static juce::String whyNobodyIsUnavailable()
    {
        if (::geteuid() != 0)
            return "these failures are made by switching to the user nobody, which needs root";

        if (! juce::File ("/usr/bin/setpriv").existsAsFile() && ! juce::File ("/bin/setpriv").existsAsFile())
            return "setpriv (util-linux) is not installed";

        if (::getpwnam ("nobody") == nullptr)
            return "there is no user nobody";

        return {};
    }

    /** The probe's one line of output: "ok" or "failed: " and the message. */
    juce::String run (const juce::StringArray& arguments, const ProbeOptions& options = {}) const
    {
        auto command = options.enter;

        if (options.asNobody)
            command.insert (command.end(), { "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups" });

        // Memory errors that a normal run may survive by chance, such as a
        // string written past its end, make valgrind fail the run.
        if (options.underValgrind)
            for (const auto* argument : { "valgrind", "--quiet", "--error-exitcode=99", "--leak-check=no" })
                command.push_back (argument);

        command.push_back (program.getFullPathName().toStdString());

        for (const auto& argument : arguments)
            command.push_back (argument.toStdString());

        Process::Environment environment;

        if (options.withShim)
            environment.emplace_back ("LD_PRELOAD", shim.getFullPathName().toStdString());

        // Copied only for the run that needs it: tests compare the folder's
        // contents with what they expect.
        if (options.slowLookupMs >= 0 && juce::File (DORVEL_RESOLVER_SHIM).copyFileTo (resolverShim))
        {
            environment.emplace_back ("LD_PRELOAD", resolverShim.getFullPathName().toStdString());
            environment.emplace_back ("DORVEL_LOOKUP_DELAY_MS", std::to_string (options.slowLookupMs));
        }

        if (options.moveLog != juce::File())
            environment.emplace_back ("DORVEL_FS_LOG", options.moveLog.getFullPathName().toStdString());

        if (options.failRenames.isNotEmpty())
            environment.emplace_back ("DORVEL_FS_FAIL_RENAMES", options.failRenames.toStdString());

        const auto result = runProcess (command, {}, environment, options.underValgrind ? 180000 : 60000);

        if (! result.exitCode.has_value() || *result.exitCode != 0)
            return "probe did not run: " + juce::String (result.error).substring (0, 4000);

        return juce::String (result.output).trim();
    }

private:
    juce::File program, shim, resolverShim;
};

} // namespace dorvel::test
