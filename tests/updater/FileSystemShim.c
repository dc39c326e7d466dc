/* Preloaded into a child process by the tests (LD_PRELOAD) to make real
   failures that root would otherwise never meet, and to record the order of
   the moves that an install makes:

   - write() to a file whose path ends in ".diskfull" fails with ENOSPC;
   - every rename() is appended to the file named by DORVEL_FS_LOG, one line
     "<from> -> <to> ok|failed".
*/
#define _GNU_SOURCE

#include <dlfcn.h>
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

int rename (const char* from, const char* to)
{
    static int (*realRename) (const char*, const char*);

    if (realRename == NULL)
        realRename = (int (*) (const char*, const char*)) dlsym (RTLD_NEXT, "rename");

    const int result = realRename (from, to);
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
