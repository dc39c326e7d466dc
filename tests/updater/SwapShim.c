/* Preloaded into a child process by the removal tests (LD_PRELOAD), to swap a
   folder for a link at a chosen moment of a deletion, as another user could:

   - DORVEL_SWAP_WHEN: "delete:<name>" (right after an item of that name is
     deleted: unlink, unlinkat, remove, rmdir) or "open:<name>" (right after a
     folder of that name is opened: openat, opendir);
   - then, once, the folder DORVEL_SWAP_FOLDER is renamed to DORVEL_SWAP_AWAY
     and a link to DORVEL_SWAP_LINK is put in its place.
*/
#define _GNU_SOURCE

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int swapped;

static void swapAfter (const char* event, const char* path)
{
    const char* when = getenv ("DORVEL_SWAP_WHEN");
    const size_t eventLength = strlen (event);

    if (swapped || when == NULL || strncmp (when, event, eventLength) != 0 || when[eventLength] != ':')
        return;

    const char* slash = strrchr (path, '/');
    const char* name = slash != NULL ? slash + 1 : path;

    if (strcmp (name, when + eventLength + 1) != 0)
        return;

    swapped = 1;
    const char* folder = getenv ("DORVEL_SWAP_FOLDER");
    const char* away = getenv ("DORVEL_SWAP_AWAY");
    const char* target = getenv ("DORVEL_SWAP_LINK");

    if (folder == NULL || away == NULL || target == NULL
        || rename (folder, away) != 0 || symlink (target, folder) != 0)
    {
        perror ("swap shim");
        _exit (3);
    }
}

static void* real (const char* name)
{
    return dlsym (RTLD_NEXT, name);
}

int unlink (const char* path)
{
    const int result = ((int (*) (const char*)) real ("unlink")) (path);
    swapAfter ("delete", path);
    return result;
}

int unlinkat (int folder, const char* path, int flags)
{
    const int result = ((int (*) (int, const char*, int)) real ("unlinkat")) (folder, path, flags);
    swapAfter ("delete", path);
    return result;
}

int remove (const char* path)
{
    const int result = ((int (*) (const char*)) real ("remove")) (path);
    swapAfter ("delete", path);
    return result;
}

int rmdir (const char* path)
{
    const int result = ((int (*) (const char*)) real ("rmdir")) (path);
    swapAfter ("delete", path);
    return result;
}

static int openAt (const char* name, int folder, const char* path, int flags, va_list arguments)
{
    const mode_t mode = (flags & O_CREAT) != 0 ? (mode_t) va_arg (arguments, int) : 0;
    const int result = ((int (*) (int, const char*, int, ...)) real (name)) (folder, path, flags, mode);

    if (result >= 0 && (flags & O_DIRECTORY) != 0)
        swapAfter ("open", path);

    return result;
}

int openat (int folder, const char* path, int flags, ...)
{
    va_list arguments;
    va_start (arguments, flags);
    const int result = openAt ("openat", folder, path, flags, arguments);
    va_end (arguments);
    return result;
}

int openat64 (int folder, const char* path, int flags, ...)
{
    va_list arguments;
    va_start (arguments, flags);
    const int result = openAt ("openat64", folder, path, flags, arguments);
    va_end (arguments);
    return result;
}

DIR* opendir (const char* path)
{
    DIR* const result = ((DIR* (*) (const char*)) real ("opendir")) (path);

    if (result != NULL)
        swapAfter ("open", path);

    return result;
}
