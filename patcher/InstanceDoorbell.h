#pragma once

#include <juce_events/juce_events.h>

#include <functional>

#if JUCE_LINUX || JUCE_BSD
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

namespace
{

//==============================================================================
/** How a second start reaches the running patcher, so that its window comes
    to the front.

    On Windows JUCE hands a second start's command line to the running
    instance itself. On Linux its hand-over does nothing, so there the running
    instance listens on a pipe in the file system (a FIFO of its user's own),
    and a second start writes a byte into it. Elsewhere neither does anything.
*/
class InstanceDoorbell final : private juce::Timer
{
public:
    /** Listens for rings; onRing runs on the message thread. */
    explicit InstanceDoorbell (std::function<void()> onRing)
        : whenRung (std::move (onRing))
    {
       #if JUCE_LINUX || JUCE_BSD
        const auto path = doorbellPath();
        ::mkfifo (path.toRawUTF8(), 0600);

        // One left by a patcher that was killed is used again, but only when it
        // is this user's own pipe: the folder may be shared with other users.
        fd = ::open (path.toRawUTF8(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);

        if (fd >= 0 && ! isOwnPipe (fd))
        {
            ::close (fd);
            fd = -1;
        }

        if (fd >= 0)
        {
            ownsPath = true;
            startTimer (100);
        }
       #endif
    }

    ~InstanceDoorbell() override
    {
       #if JUCE_LINUX || JUCE_BSD
        if (fd >= 0)
            ::close (fd);

        if (ownsPath)
            ::unlink (doorbellPath().toRawUTF8());
       #endif
    }

    /** Tells the running instance that it was started again. */
    static void ring()
    {
       #if JUCE_LINUX || JUCE_BSD
        // Without a reader the open fails at once, and nothing is rung.
        const auto bell = ::open (doorbellPath().toRawUTF8(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);

        if (bell < 0)
            return;

        if (isOwnPipe (bell))
        {
            const char byte = 1;
            [[maybe_unused]] const auto written = ::write (bell, &byte, 1);
        }

        ::close (bell);
       #endif
    }

private:
   #if JUCE_LINUX || JUCE_BSD
    static juce::String doorbellPath()
    {
        const auto runtimeFolder = juce::SystemStats::getEnvironmentVariable ("XDG_RUNTIME_DIR", {});
        const auto folder = juce::File::isAbsolutePath (runtimeFolder) ? runtimeFolder : juce::String ("/tmp");

        return folder + "/dorvel-patcher-" + juce::String ((int) ::getuid()) + ".doorbell";
    }

    static bool isOwnPipe (int descriptor)
    {
        struct stat status {};
        return ::fstat (descriptor, &status) == 0 && S_ISFIFO (status.st_mode) && status.st_uid == ::getuid();
    }
   #endif

    void timerCallback() override
    {
       #if JUCE_LINUX || JUCE_BSD
        char bytes[64];
        auto rung = false;

        while (::read (fd, bytes, sizeof (bytes)) > 0)
            rung = true;

        if (rung && whenRung)
            whenRung();
       #endif
    }

    std::function<void()> whenRung;
    [[maybe_unused]] int fd = -1;
    [[maybe_unused]] bool ownsPath = false;

    JUCE_DECLARE_NON_COPYABLE (InstanceDoorbell)
};

} // namespace
