#pragma once

#include <juce_core/juce_core.h>

#include <utility>

#include <unistd.h>

// POSIX systems only. Internal to the engine.
namespace dorvel::updater
{

/** One open file descriptor, closed when this goes. */
class FileDescriptor final
{
public:
    FileDescriptor() = default;
    explicit FileDescriptor (int fd) noexcept : handle (fd) {}
    ~FileDescriptor()   { reset(); }

    FileDescriptor (FileDescriptor&& other) noexcept : handle (std::exchange (other.handle, -1)) {}

    FileDescriptor& operator= (FileDescriptor&& other) noexcept
    {
        if (this != &other)
        {
            reset();
            handle = std::exchange (other.handle, -1);
        }

        return *this;
    }

    int get() const noexcept        { return handle; }
    bool isOpen() const noexcept    { return handle >= 0; }

    /** Gives up the descriptor without closing it, for a caller that must
        know whether closing it worked.
    */
    int release() noexcept          { return std::exchange (handle, -1); }

    void reset() noexcept
    {
        // Not retried on EINTR: the descriptor is gone whatever close says.
        if (handle >= 0)
            ::close (handle);

        handle = -1;
    }

private:
    int handle = -1;

    JUCE_DECLARE_NON_COPYABLE (FileDescriptor)
};

} // namespace dorvel::updater
