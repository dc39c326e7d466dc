#pragma once

#include <juce_core/juce_core.h>

#include <cerrno>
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

/** Writes all of data to fd; false as soon as a write fails. A write that a
    signal cuts short, or that takes only part, is followed by the rest.
*/
inline bool writeAll (int fd, const void* data, size_t size)
{
    for (const auto* next = static_cast<const char*> (data); size > 0;)
    {
        const auto written = ::write (fd, next, size);

        if (written < 0 && errno == EINTR)
            continue;

        if (written <= 0)
            return false;

        next += written;
        size -= (size_t) written;
    }

    return true;
}

} // namespace dorvel::updater
