#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

namespace
{

//==============================================================================
/** Marks an update job that has begun to change the installation's files.

    Quitting while files are being moved would leave a half-replaced
    installation, so the program waits at shutdown until no job holds one of
    these. A job takes it only once its download is done, and then goes on
    only while its cancel flag is clear: the component's destructor raises that
    flag before shutdown waits, and the sequentially consistent count and flag
    make sure that either the job sees the flag and stops, or shutdown sees the
    job and waits for it.
*/
class ChangingFiles final
{
public:
    ChangingFiles()  { ++count(); }
    ~ChangingFiles() { --count(); }

    static void waitUntilNone()
    {
        while (count().load() > 0)
            juce::Thread::sleep (5);
    }

private:
    static std::atomic<int>& count()
    {
        static std::atomic<int> jobs { 0 };
        return jobs;
    }

    JUCE_DECLARE_NON_COPYABLE (ChangingFiles)
};

} // namespace
