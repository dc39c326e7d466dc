// The update engine's benchmark driver, run by bench/engine-benchmark.sh.
//
//   engine_bench serve <folder>
//       serves every file in folder at "/<name>" on 127.0.0.1, prints the
//       base address, and serves until standard input ends
//   engine_bench fetch <url> <size> <sha256> <target>
//       downloadAsset then verifyDownload
//   engine_bench unpack <archive> <folder>
//       unpackArchive
//   engine_bench measure <program> [arguments...]
//       runs a program (the tools the engine is compared with)
//
// Every measuring command prints "name=value" lines: the milliseconds of each
// step, "ok=1" or the failure, and the peak resident memory in KiB ("peak_kib",
// of this process; for measure, of the largest process the program ran).

#include "FixtureServer.h"
#include "Updater.h"

#include <chrono>
#include <iostream>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using Clock = std::chrono::steady_clock;

long long millisecondsSince (Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - start).count();
}

long peakKibOf (int who)
{
    rusage usage {};
    ::getrusage (who, &usage);
    return usage.ru_maxrss;
}

bool report (const juce::String& step, const juce::Result& result, Clock::time_point start)
{
    std::cout << step << "_ms=" << millisecondsSince (start) << "\n";

    if (result.failed())
        std::cout << "error=" << step << ": " << result.getErrorMessage() << "\n";

    return result.wasOk();
}

int serve (const juce::File& folder)
{
    dorvel::test::FixtureServer server;

    for (const auto& file : folder.findChildFiles (juce::File::findFiles, false))
        server.setRoute ("/" + file.getFileName(), dorvel::test::FixtureServer::Route::fromFile (file));

    std::cout << server.getBaseUrl() << std::endl;

    for (std::string line; std::getline (std::cin, line);)
    {
    }

    return 0;
}

int fetch (const juce::StringArray& args)
{
    dorvel::updater::Release release;
    release.downloadUrl = args[0];
    release.assetName = juce::URL (args[0]).getFileName();
    release.size = args[1].getLargeIntValue();
    release.sha256 = args[2];
    const juce::File target (args[3]);

    auto start = Clock::now();
    auto ok = report ("download", dorvel::updater::downloadAsset (release, target, [] (double) { return true; }), start);

    start = Clock::now();
    ok = ok && report ("verify", dorvel::updater::verifyDownload (release, target), start);

    std::cout << "ok=" << (ok ? 1 : 0) << "\npeak_kib=" << peakKibOf (RUSAGE_SELF) << std::endl;
    return ok ? 0 : 1;
}

int unpack (const juce::StringArray& args)
{
    const auto start = Clock::now();
    const auto ok = report ("unpack", dorvel::updater::unpackArchive (juce::File (args[0]), juce::File (args[1])), start);

    std::cout << "ok=" << (ok ? 1 : 0) << "\npeak_kib=" << peakKibOf (RUSAGE_SELF) << std::endl;
    return ok ? 0 : 1;
}

int measure (char* arguments[])
{
    const auto start = Clock::now();
    const auto child = ::fork();

    if (child == 0)
    {
        ::execvp (arguments[0], arguments);
        ::_exit (127);
    }

    int status = 0;
    ::waitpid (child, &status, 0);
    const auto ok = WIFEXITED (status) && WEXITSTATUS (status) == 0;

    std::cout << "run_ms=" << millisecondsSince (start) << "\nok=" << (ok ? 1 : 0)
              << "\npeak_kib=" << peakKibOf (RUSAGE_CHILDREN) << std::endl;
    return ok ? 0 : 1;
}

} // namespace

int main (int argc, char* argv[])
{
    const juce::StringArray args (argv + 1, argc - 1);
    const auto command = args[0];
    const juce::StringArray rest (argv + (argc > 1 ? 2 : 1), juce::jmax (0, argc - 2));

    if (command == "serve" && rest.size() == 1)    return serve (juce::File (rest[0]));
    if (command == "fetch" && rest.size() == 4)    return fetch (rest);
    if (command == "unpack" && rest.size() == 2)   return unpack (rest);
    if (command == "measure" && rest.size() >= 1)  return measure (argv + 2);

    std::cerr << "usage: engine_bench serve <folder> | fetch <url> <size> <sha256> <target>"
                 " | unpack <archive> <folder> | measure <program> [arguments...]\n";
    return 2;
}
