// Runs one update-engine operation and prints its outcome, so that a test can
// run it in a child process: as an unprivileged user, or with a library
// preloaded that makes one system call fail.
//
//   updater_probe install <unpackedRoot> <installTarget> windows|bundle
//   updater_probe download <url> <size> <target>
//   updater_probe download-cancelled <url> <size> <target> <cancelAfterMs>
//   updater_probe unpack <archive> <destDir>
//   updater_probe remove-leftovers <installDir> windows|bundle
//   updater_probe install-folder
//   updater_probe move <from> <to>
//
// Prints "ok" or "failed: " and the message (install-folder: what
// findInstallFolder gives the probe, where it lies), and exits 0; 2 on bad usage.
// After a failed install, one line more for each change it couldn't undo:
// "kept <name> as <path>" or "left <path>".

#include "ItemsOnDisk.h"
#include "Updater.h"

#include <iostream>

int main (int argc, char* argv[])
{
    using namespace dorvel::updater;

    // Paths come as the system passes them, in UTF-8.
    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    const auto operation = args[0];
    auto result = juce::Result::fail ("usage");
    ChangesLeft changesLeft;

    if (operation == "install" && args.size() == 4)
    {
        result = installUpdate (juce::File (args[1]), juce::File (args[2]), args[3] == "windows", changesLeft);
    }
    else if (operation == "download" && args.size() == 4)
    {
        Release release;
        release.assetName = "Dorvel-1.0-Windows.zip";
        release.downloadUrl = args[1];
        release.size = args[2].getLargeIntValue();
        result = downloadAsset (release, juce::File (args[3]), {});
    }
    else if (operation == "download-cancelled" && args.size() == 5)
    {
        // Cancelled once the given time has passed; the time from the cancel
        // to the end of the download follows the outcome.
        Release release;
        release.assetName = "Dorvel-1.0-Windows.zip";
        release.downloadUrl = args[1];
        release.size = args[2].getLargeIntValue();

        const auto started = juce::Time::getMillisecondCounter();
        const auto cancelAfterMs = (juce::uint32) args[4].getIntValue();
        juce::uint32 cancelledAt = 0;

        result = downloadAsset (release, juce::File (args[3]), [&] (double)
        {
            const auto now = juce::Time::getMillisecondCounter();

            if (cancelledAt == 0 && now - started >= cancelAfterMs)
                cancelledAt = now;

            return cancelledAt == 0;
        });

        std::cout << (result.wasOk() ? juce::String ("ok") : "failed: " + result.getErrorMessage()) << "\n"
                  << "took " << (juce::Time::getMillisecondCounter() - (cancelledAt != 0 ? cancelledAt : started))
                  << std::endl;
        return 0;
    }
    else if (operation == "unpack" && args.size() == 3)
    {
        result = unpackArchive (juce::File (args[1]), juce::File (args[2]));
    }
    else if (operation == "remove-leftovers" && args.size() == 3)
    {
        removeLeftovers (juce::File (args[1]), args[2] == "windows");
        result = juce::Result::ok();
    }
    else if (operation == "move" && args.size() == 3)
    {
        result = moveItem (juce::File (args[1]), juce::File (args[2])) ? juce::Result::ok() : juce::Result::fail ("not moved");
    }
    else if (operation == "install-folder" && args.size() == 1)
    {
        std::cout << findInstallFolder().getFullPathName() << std::endl;
        return 0;
    }
    else
    {
        std::cerr << "usage: updater_probe install <unpacked> <target> windows|bundle"
                     " | download <url> <size> <target> | download-cancelled <url> <size> <target> <cancelAfterMs> | unpack <archive> <destDir>"
                     " | remove-leftovers <installDir> windows|bundle | install-folder | move <from> <to>\n";
        return 2;
    }

    std::cout << (result.wasOk() ? juce::String ("ok") : "failed: " + result.getErrorMessage()) << "\n";

    for (const auto& item : changesLeft.keptAside)
        std::cout << "kept " << item.name << " as " << item.keptAs.getFullPathName() << "\n";

    for (const auto& item : changesLeft.newItemsLeft)
        std::cout << "left " << item.leftAs.getFullPathName() << "\n";

    std::cout << std::flush;
    return 0;
}
