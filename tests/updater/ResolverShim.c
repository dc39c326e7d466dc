/* Preloaded into a child process by the tests (LD_PRELOAD) to make a slow
   name lookup: looking up a host whose name ends in "slow-lookup.test" waits
   DORVEL_LOOKUP_DELAY_MS milliseconds, then gives the loopback address.
   Every other name is looked up as usual.
*/
#define _GNU_SOURCE

#include <dlfcn.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int endsWith (const char* text, const char* ending)
{
    const size_t textLength = strlen (text), endingLength = strlen (ending);
    return textLength >= endingLength && strcmp (text + textLength - endingLength, ending) == 0;
}

int getaddrinfo (const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** result)
{
    static int (*realGetaddrinfo) (const char*, const char*, const struct addrinfo*, struct addrinfo**);

    if (realGetaddrinfo == NULL)
        realGetaddrinfo = (int (*) (const char*, const char*, const struct addrinfo*, struct addrinfo**))
                              dlsym (RTLD_NEXT, "getaddrinfo");

    if (node != NULL && endsWith (node, "slow-lookup.test"))
    {
        const char* delay = getenv ("DORVEL_LOOKUP_DELAY_MS");
        const long milliseconds = delay != NULL ? atol (delay) : 15000;
        struct timespec left = { milliseconds / 1000, (milliseconds % 1000) * 1000000L };

        while (nanosleep (&left, &left) != 0) {}

        node = "127.0.0.1";
    }

    return realGetaddrinfo (node, service, hints, result);
}
