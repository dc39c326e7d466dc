// The update engine's download, cross-built for the Wine suite, which looks
// at what a process keeps after it (threads, handles, memory).
//
//   download_probe download <url> <size> <target> [cancelAfterMs]
//       one download, cancelled after cancelAfterMs when given; prints the
//       outcome ("ok" or "failed: " and the message), then "took <ms>" from
//       the start, or from the cancel when there is one
//   download_probe cancels <url> <count> <cancelAfterMs> <target> <settleMs>
//       one download cancelled after cancelAfterMs, then after settleMs
//       "before <threads> <handles> <private bytes>"; then count downloads,
//       each cancelled likewise, with its outcome and "took <ms>" from the
//       cancel; then after settleMs "after <threads> <handles> <bytes>"

#include "Updater.h"

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <iostream>

namespace
{
    using namespace dorvel::updater;

    int threadCount()
    {
        const auto snapshot = CreateToolhelp32Snapshot (TH32CS_SNAPTHREAD, 0);
        THREADENTRY32 entry {};
        entry.dwSize = sizeof (entry);
        int count = 0;

        for (auto more = Thread32First (snapshot, &entry); more; more = Thread32Next (snapshot, &entry))
            if (entry.th32OwnerProcessID == GetCurrentProcessId())
                ++count;

        CloseHandle (snapshot);
        return count;
    }

    juce::String usage()
    {
        DWORD handles = 0;
        GetProcessHandleCount (GetCurrentProcess(), &handles);

        PROCESS_MEMORY_COUNTERS_EX memory {};
        GetProcessMemoryInfo (GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*> (&memory), sizeof (memory));

        return juce::String (threadCount()) + " " + juce::String ((int) handles) + " " + juce::String ((juce::int64) memory.PrivateUsage);
    }

    /** One download; cancelled once cancelAfterMs have passed, when 0 or more. */
    juce::Result download (const juce::String& url, juce::int64 size, const juce::File& target,
                           int cancelAfterMs, juce::uint32& cancelledAt)
    {
        Release release;
        release.assetName = "Dorvel-1.0-Windows.zip";
        release.downloadUrl = url;
        release.size = size;

        const auto started = juce::Time::getMillisecondCounter();
        cancelledAt = 0;

        return downloadAsset (release, target, [&] (double)
        {
            if (cancelAfterMs < 0 || juce::Time::getMillisecondCounter() - started < (juce::uint32) cancelAfterMs)
                return true;

            if (cancelledAt == 0)
                cancelledAt = juce::Time::getMillisecondCounter();

            return false;
        });
    }

    juce::String outcome (const juce::Result& result)
    {
        return result.wasOk() ? juce::String ("ok") : "failed: " + result.getErrorMessage();
    }
}

int main (int argc, char* argv[])
{
    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    if (args[0] == "download" && (args.size() == 4 || args.size() == 5))
    {
        const auto started = juce::Time::getMillisecondCounter();
        juce::uint32 cancelledAt = 0;
        const auto result = download (args[1], args[2].getLargeIntValue(), juce::File (args[3]),
                                      args.size() == 5 ? args[4].getIntValue() : -1, cancelledAt);
        const auto ended = juce::Time::getMillisecondCounter();

        std::cout << outcome (result) << "\n"
                  << "took " << (ended - (cancelledAt != 0 ? cancelledAt : started)) << std::endl;
        return 0;
    }

    if (args[0] == "cancels" && args.size() == 6)
    {
        const auto cancelAfterMs = args[3].getIntValue();
        const auto settleMs = args[5].getIntValue();
        juce::uint32 cancelledAt = 0;

        // What the system starts at its first download and keeps (WinINet's
        // own threads) is counted in the start.
        const auto first = download (args[1], 0, juce::File (args[4]), cancelAfterMs, cancelledAt);
        juce::Thread::sleep (settleMs);
        std::cout << outcome (first) << "\n" << "before " << usage() << std::endl;

        for (int i = 0; i < args[2].getIntValue(); ++i)
        {
            const auto result = download (args[1], 0, juce::File (args[4]), cancelAfterMs, cancelledAt);
            std::cout << outcome (result) << "\n"
                      << "took " << (juce::Time::getMillisecondCounter() - cancelledAt) << std::endl;
        }

        juce::Thread::sleep (settleMs);
        std::cout << "after " << usage() << std::endl;
        return 0;
    }

    std::cerr << "usage: download_probe download <url> <size> <target> [cancelAfterMs]"
                 " | cancels <url> <count> <cancelAfterMs> <target> <settleMs>\n";
    return 2;
}
