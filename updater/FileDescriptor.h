#pragma once

#include <juce_core/juce_core.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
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

/** A folder opened to be listed and worked in, never through a link. */
constexpr auto folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/** A folder opened only to work in by name: one that may be searched but not
    read is enough, where the system allows.
*/
#ifdef O_PATH
 constexpr auto holderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
 constexpr auto holderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

/** Adds the names in the opened folder to names, "." and ".." left out;
    false when it can't be read to the end.
*/
inline bool namesIn (int folder, std::vector<std::string>& names)
{
    // fdopendir takes the descriptor it is given, and the caller keeps its own.
    const auto copy = ::fcntl (folder, F_DUPFD_CLOEXEC, 0);

    if (copy < 0)
        return false;

    auto* listing = ::fdopendir (copy);

    if (listing == nullptr)
    {
        ::close (copy);
        return false;
    }

    for (;;)
    {
        errno = 0;
        const auto* entry = ::readdir (listing);

        if (entry == nullptr)
            break;

        const std::string name (entry->d_name);

        if (name != "." && name != "..")
            names.push_back (name);
    }

    const auto listedToTheEnd = errno == 0;
    ::closedir (listing);
    return listedToTheEnd;
}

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
