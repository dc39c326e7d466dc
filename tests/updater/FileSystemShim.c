/* Preloaded into a child process by the tests (LD_PRELOAD) to make real
   failures that root would otherwise never meet, and to record the order of
   the moves that an install makes:

   - write() to a file whose path ends in ".diskfull" fails with ENOSPC;
   - every rename() is appended to the file named by DORVEL_FS_LOG, one line
     "<from> -> <to> ok|failed";
   - the renames whose numbers (counting from 1, in the order the process
     makes them) DORVEL_FS_FAIL_RENAMES lists, separated by commas, fail with
     EACCES; so does creating a file at the destination of such a rename,
     which is how JUCE tries to move a file once renaming it has failed;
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
