#include "Bridge.h"

#include <iostream>

#if JUCE_WINDOWS
 #include <fcntl.h>
 #include <io.h>
 #include <cstdio>
#else
 #include <csignal>
 #include <sys/stat.h>
#endif

namespace dorvel::bridge
{

void prepareProcess()
{
   #if ! JUCE_WINDOWS
    // A peer that closes its end (Dorvel dropping a connection, the AI app
    // closing our output) must fail that write, not end the program.
    std::signal (SIGPIPE, SIG_IGN);
   #endif
}

void prepareStandardStreams()
{
   #if JUCE_WINDOWS
    // Text mode: a written "\n" leaves as CR LF, a CR LF read arrives as "\n".
    _setmode (_fileno (stdin), _O_TEXT);
    _setmode (_fileno (stdout), _O_TEXT);
    _setmode (_fileno (stderr), _O_TEXT);
   #endif

    std::ios::sync_with_stdio (false);
    std::cin.tie (nullptr);
}

bool makeOwnerOnly (const juce::File& file)
{
   #if JUCE_WINDOWS
    // The roaming profile that holds the file is private to its user already.
    juce::ignoreUnused (file);
    return true;
   #else
    return ::chmod (file.getFullPathName().toRawUTF8(), S_IRUSR | S_IWUSR) == 0;
   #endif
}

} // namespace dorvel::bridge
