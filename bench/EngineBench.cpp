// The update engine's benchmark driver, run by bench/engine-benchmark.sh.
//
//   engine_bench serve <folder>
//       serves every file in folder at "/<name>" on 127.0.0.1, prints the
//       base address, and serves until standard input ends
//   engine_bench fetch <url> <size> <sha256> <target>
//       downloadAsset then verifyDownload
//   engine_bench endless <size> <target>
//       downloadAsset of a body without end and without a length, from a
//       server of its own, with size announced by the release; prints the
//       most bytes written before the download ended ("written") and whether
//       the file is gone
//   engine_bench unpack <archive> <folder>
//       unpackArchive
//   engine_bench measure <program> [arguments...]
//       runs a program (the tools the engine is compared with)
//   engine_bench versions <bytes>
//       compareVersions on a tag of "1." repeated to about bytes, against
//       "0.8.0" and against a copy that differs only in its last part
//   engine_bench deep <zip|tar> <bytes> <count> <folder>
//       makes in folder an archive of count files whose names of about bytes
//       are folders nested as deep as that takes (in a tar, each name in an
//       extended header), reads and checks its entries, then unpackArchive
//       into folder/unpacked
//   engine_bench land <unpacked> <installDir>
//       what installUpdate does with an unpacked folder, step by step: finding
//       the new root, checkWhatLands on it, then installUpdate as a whole
//       (which finds and checks again) into installDir
//
// Every measuring command prints "name=value" lines: the milliseconds of each
// step, "ok=1" or the failure, and the peak resident memory in KiB ("peak_kib",
// of this process; for measure, of the largest process the program ran).

#include "ArchiveEntries.h"
#include "ArchiveMaker.h"
#include "FixtureServer.h"
#include "LandingCheck.h"
#include "Updater.h"
#include "ZipArchive.h"

#include <chrono>
#include <cmath>
#include <limits>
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

int endless (const juce::StringArray& args)
{
    dorvel::test::FixtureServer server;
    server.setRoute ("/endless.zip", dorvel::test::FixtureServer::Route::generated (std::numeric_limits<juce::int64>::max(), false));

    dorvel::updater::Release release;
    release.downloadUrl = server.urlFor ("/endless.zip");
    release.assetName = "endless.zip";
    release.size = args[0].getLargeIntValue();
    const juce::File target (args[1]);

    // The bytes written so far, as the engine reports them after every chunk.
    juce::int64 written = 0;
    const auto start = Clock::now();
    const auto result = dorvel::updater::downloadAsset (release, target, [&] (double fraction)
    {
        written = juce::jmax (written, (juce::int64) std::llround (fraction * (double) release.size));
        return true;
    });

    report ("download", result, start);
    std::cout << "announced=" << release.size << "\nwritten=" << written
              << "\nfile_left=" << (target.exists() ? 1 : 0) << "\npeak_kib=" << peakKibOf (RUSAGE_SELF) << std::endl;
    return 0;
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

int versions (const juce::StringArray& args)
{
    const auto bytes = juce::jmax (2, args[0].getIntValue());
    const auto tag = "v" + juce::String::repeatedString ("1.", bytes / 2);
    const auto almostTheSame = tag.dropLastCharacters (1) + "2";
    const auto texts_kib = peakKibOf (RUSAGE_SELF);

    auto start = Clock::now();
    const auto againstInstalled = dorvel::updater::compareVersions (tag, "0.8.0");
    std::cout << "against_installed_ms=" << millisecondsSince (start) << "\n";

    start = Clock::now();
    const auto againstLast = dorvel::updater::compareVersions (tag, almostTheSame);
    std::cout << "against_last_part_ms=" << millisecondsSince (start) << "\n";

    const auto ok = againstInstalled == 1 && againstLast == -1;
    std::cout << "results=" << againstInstalled << "," << againstLast << "\nok=" << (ok ? 1 : 0)
              << "\ntexts_kib=" << texts_kib << "\npeak_kib=" << peakKibOf (RUSAGE_SELF) << std::endl;
    return ok ? 0 : 1;
}

/** A failure's message cut short: it may quote a name of a megabyte. */
juce::String shortened (const juce::String& message)
{
    return message.length() <= 160 ? message : message.substring (0, 160) + "... (" + juce::String (message.length()) + " characters)";
}

int deep (const juce::StringArray& args)
{
    using dorvel::test::ArchiveItem;

    const auto tar = args[0] == "tar";
    const auto bytes = juce::jmax (16, args[1].getIntValue());
    const auto count = juce::jmax (1, args[2].getIntValue());
    const juce::File folder (args[3]);

    // Every name is the same folders and a file name of 10 characters.
    const auto nested = juce::String::repeatedString ("d/", (bytes - 10) / 2);
    const auto archive = folder.getChildFile (tar ? "Dorvel-deep-Windows.tar.gz" : "Dorvel-deep-Windows.zip");
    dorvel::test::ArchiveItems items;

    for (int i = 0; i < count; ++i)
        items.push_back (ArchiveItem::file (nested + "f" + juce::String (i).paddedLeft ('0', 9), "data"));

    if (tar)
        dorvel::test::writeTarGz (archive, dorvel::test::inTarForm (items));
    else
        dorvel::test::writeZip (archive, items);

    const auto made_kib = peakKibOf (RUSAGE_SELF);

    // The entry checks alone, on the entries as the engine reads them.
    auto start = Clock::now();
    const auto entries = [&]
    {
        if (tar)
            return dorvel::updater::readTarEntries (archive).value_or (dorvel::updater::Entries {});

        dorvel::updater::ZipContents contents;
        dorvel::updater::readZipContents (archive, contents);
        return contents.entries;
    }();
    const auto checked = dorvel::updater::checkEntries (entries);
    std::cout << "entries=" << entries.size() << "\nlongest_name=" << (entries.empty() ? 0 : entries.front().name.length())
              << "\nread_and_check_ms=" << millisecondsSince (start)
              << "\ncheck=" << (checked.wasOk() ? juce::String ("ok") : shortened (checked.getErrorMessage())) << "\n";

    start = Clock::now();
    const auto unpacked = dorvel::updater::unpackArchive (archive, folder.getChildFile ("unpacked"));
    std::cout << "unpack_ms=" << millisecondsSince (start) << "\n";

    if (unpacked.failed())
        std::cout << "error=unpack: " << shortened (unpacked.getErrorMessage()) << "\n";

    // Either outcome is an answer; what is measured is how soon it comes.
    std::cout << "ok=1\nmade_kib=" << made_kib << "\npeak_kib=" << peakKibOf (RUSAGE_SELF) << std::endl;
    return 0;
}

int land (const juce::StringArray& args)
{
    const juce::File unpacked (args[0]), installDir (args[1]);

    auto start = Clock::now();
    const auto program = dorvel::updater::findShallowest (unpacked, juce::File::findFiles, dorvel::updater::programFileName());
    std::cout << "find_ms=" << millisecondsSince (start) << "\n";

    start = Clock::now();
    const auto checked = dorvel::updater::checkWhatLands (program.getParentDirectory());
    std::cout << "check_ms=" << millisecondsSince (start)
              << "\ncheck=" << (checked.wasOk() ? juce::String ("ok") : shortened (checked.getErrorMessage())) << "\n";

    start = Clock::now();
    const auto ok = report ("install", dorvel::updater::installUpdate (unpacked, installDir, true), start);

    std::cout << "ok=" << (ok ? 1 : 0) << "\npeak_kib=" << peakKibOf (RUSAGE_SELF) << std::endl;
    return 0;
}

} // namespace

int main (int argc, char* argv[])
{
    const juce::StringArray args (argv + 1, argc - 1);
    const auto command = args[0];
    const juce::StringArray rest (argv + (argc > 1 ? 2 : 1), juce::jmax (0, argc - 2));

    if (command == "serve" && rest.size() == 1)    return serve (juce::File (rest[0]));
    if (command == "fetch" && rest.size() == 4)    return fetch (rest);
    if (command == "endless" && rest.size() == 2)  return endless (rest);
    if (command == "unpack" && rest.size() == 2)   return unpack (rest);
    if (command == "measure" && rest.size() >= 1)  return measure (argv + 2);
    if (command == "versions" && rest.size() == 1) return versions (rest);
    if (command == "deep" && rest.size() == 4)     return deep (rest);
    if (command == "land" && rest.size() == 2)     return land (rest);

    std::cerr << "usage: engine_bench serve <folder> | fetch <url> <size> <sha256> <target> | endless <size> <target>"
                 " | unpack <archive> <folder> | measure <program> [arguments...]"
                 " | versions <bytes> | deep <zip|tar> <bytes> <count> <folder>"
                 " | land <unpacked> <installDir>\n";
    return 2;
}
