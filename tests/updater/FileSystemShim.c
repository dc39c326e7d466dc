/* Preloaded into a child process by the tests (LD_PRELOAD) to make real
   failures that root would otherwise never meet, and to record the order of
   the moves that an install makes:

   - write() to a file whose path ends in ".diskfull" fails with ENOSPC;
   - every rename() is appended to the file named by DORVEL_FS_LOG, one line
     "<from> -> <to> ok|failed";
   - the renames whose numbers (counting from 1, in the order the process
     makes them) DORVEL_FS_FAIL_RENAMES lists, separated by commas, fail with
     EACCES; so does creating anything at the destination of such a rename
     (a file, a folder, a link, a fifo or a device, by path or relative to an
     open folder), which is how JUCE tries to move a file once renaming it
     has failed, and where a copy made instead would go first;
   - every rename first waits DORVEL_FS_RENAME_DELAY_MS milliseconds, so that
     an install is slow enough to be watched.
*/
#define _GNU_SOURCE

#include <dlfcn.h>
#include <stdarg.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static ssize_t callRealWrite (int fd, const void* data, size_t size)
{
    static ssize_t (*realWrite) (int, const void*, size_t);

    if (realWrite == NULL)
        realWrite = (ssize_t (*) (int, const void*, size_t)) dlsym (RTLD_NEXT, "write");

    return realWrite (fd, data, size);
}

static int endsWith (const char* text, const char* ending)
{
    const size_t textLength = strlen (text), endingLength = strlen (ending);
    return textLength >= endingLength && strcmp (text + textLength - endingLength, ending) == 0;
}

ssize_t write (int fd, const void* data, size_t size)
{
    char link[64], path[4096];
    snprintf (link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink (link, path, sizeof path - 1);

    if (length > 0)
    {
        path[length] = 0;

        if (endsWith (path, ".diskfull"))
        {
            errno = ENOSPC;
            return -1;
        }
    }

    return callRealWrite (fd, data, size);
}

//==============================================================================
static int renamesSoFar;
static char failedDestinations[16][4096];
static int failedDestinationCount;

static int isRenameToFail (int number)
{
    const char* list = getenv ("DORVEL_FS_FAIL_RENAMES");

    while (list != NULL && *list != 0)
    {
        char* end = NULL;
        const long listed = strtol (list, &end, 10);

        if (end == list)
            return 0;

        if (listed == number)
            return 1;

        list = *end == ',' ? end + 1 : end;
    }

    return 0;
}

static int isFailedDestination (const char* path)
{
    for (int i = 0; i < failedDestinationCount; ++i)
        if (strcmp (failedDestinations[i], path) == 0)
            return 1;

    return 0;
}

static int openWith (const char* name, const char* path, int flags, va_list arguments)
{
    const mode_t mode = (flags & O_CREAT) != 0 ? (mode_t) va_arg (arguments, int) : 0;

    if ((flags & O_CREAT) != 0 && isFailedDestination (path))
    {
        errno = EACCES;
        return -1;
    }

    int (*realOpen) (const char*, int, ...) = (int (*) (const char*, int, ...)) dlsym (RTLD_NEXT, name);
    return realOpen (path, flags, mode);
}

int open (const char* path, int flags, ...)
{
    va_list arguments;
    va_start (arguments, flags);
    const int result = openWith ("open", path, flags, arguments);
    va_end (arguments);
    return result;
}

int open64 (const char* path, int flags, ...)
{
    va_list arguments;
    va_start (arguments, flags);
    const int result = openWith ("open64", path, flags, arguments);
    va_end (arguments);
    return result;
}

/* The path that name relative to the open folder folder stands for. */
static void pathAt (int folder, const char* name, char* path, size_t size)
{
    if (name[0] == '/' || folder == AT_FDCWD)
    {
        snprintf (path, size, "%s", name);
        return;
    }

    char link[64], folderPath[4096];
    snprintf (link, sizeof link, "/proc/self/fd/%d", folder);
    const ssize_t length = readlink (link, folderPath, sizeof folderPath - 1);
    folderPath[length > 0 ? length : 0] = 0;
    snprintf (path, size, "%s/%s", folderPath, name);
}

static int isFailedDestinationAt (int folder, const char* name)
{
    char path[8192];
    pathAt (folder, name, path, sizeof path);

    if (! isFailedDestination (path))
        return 0;

    errno = EACCES;
    return 1;
}

static int openAtWith (const char* function, int folder, const char* name, int flags, va_list arguments)
{
    const mode_t mode = (flags & O_CREAT) != 0 ? (mode_t) va_arg (arguments, int) : 0;

    if ((flags & O_CREAT) != 0 && isFailedDestinationAt (folder, name))
        return -1;

    int (*realOpenAt) (int, const char*, int, ...) = (int (*) (int, const char*, int, ...)) dlsym (RTLD_NEXT, function);
    return realOpenAt (folder, name, flags, mode);
}

int openat (int folder, const char* name, int flags, ...)
{
    va_list arguments;
    va_start (arguments, flags);
    const int result = openAtWith ("openat", folder, name, flags, arguments);
    va_end (arguments);
    return result;
}

int openat64 (int folder, const char* name, int flags, ...)
{
    va_list arguments;
    va_start (arguments, flags);
    const int result = openAtWith ("openat64", folder, name, flags, arguments);
    va_end (arguments);
    return result;
}

int mkdirat (int folder, const char* name, mode_t mode)
{
    if (isFailedDestinationAt (folder, name))
        return -1;

    int (*real) (int, const char*, mode_t) = (int (*) (int, const char*, mode_t)) dlsym (RTLD_NEXT, "mkdirat");
    return real (folder, name, mode);
}

int mknodat (int folder, const char* name, mode_t mode, dev_t device)
{
    if (isFailedDestinationAt (folder, name))
        return -1;

    int (*real) (int, const char*, mode_t, dev_t) = (int (*) (int, const char*, mode_t, dev_t)) dlsym (RTLD_NEXT, "mknodat");
    return real (folder, name, mode, device);
}

int mkfifoat (int folder, const char* name, mode_t mode)
{
    if (isFailedDestinationAt (folder, name))
        return -1;

    int (*real) (int, const char*, mode_t) = (int (*) (int, const char*, mode_t)) dlsym (RTLD_NEXT, "mkfifoat");
    return real (folder, name, mode);
}

int symlinkat (const char* target, int folder, const char* name)
{
    if (isFailedDestinationAt (folder, name))
        return -1;

    int (*real) (const char*, int, const char*) = (int (*) (const char*, int, const char*)) dlsym (RTLD_NEXT, "symlinkat");
    return real (target, folder, name);
}

int rename (const char* from, const char* to)
{
    static int (*realRename) (const char*, const char*);

    if (realRename == NULL)
        realRename = (int (*) (const char*, const char*)) dlsym (RTLD_NEXT, "rename");

    const char* delay = getenv ("DORVEL_FS_RENAME_DELAY_MS");

    if (delay != NULL && atoi (delay) > 0)
        usleep ((useconds_t) atoi (delay) * 1000u);

    int result;

    if (isRenameToFail (++renamesSoFar))
    {
        if (failedDestinationCount < 16 && strlen (to) < sizeof failedDestinations[0])
            strcpy (failedDestinations[failedDestinationCount++], to);

        errno = EACCES;
        result = -1;
    }
    else
    {
        result = realRename (from, to);
    }

    const int savedErrno = errno;
    const char* logPath = getenv ("DORVEL_FS_LOG");

    if (logPath != NULL)
    {
        char line[8192];
        const int length = snprintf (line, sizeof line, "%s -> %s %s\n", from, to, result == 0 ? "ok" : "failed");
        const int logFd = open (logPath, O_WRONLY | O_APPEND | O_CREAT, 0666);

        if (logFd >= 0 && length > 0)
        {
            callRealWrite (logFd, line, (size_t) length);
            close (logFd);
        }
    }

    errno = savedErrno;
    return result;
}
