#include "Bridge.h"

#include <iostream>

#if JUCE_WINDOWS
 #include <fcntl.h>
 #include <io.h>
 #include <cstdio>
#else
 #include <csignal>
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <unistd.h>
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

bool createOwnerOnly (const juce::File& file)
{
   #if JUCE_WINDOWS
    // The roaming profile that holds the file is private to its user already.
    return file.existsAsFile() || file.create().wasOk();
   #else
    // A new file is owner-only from its first moment, so that nobody else can
    // open it before the token is in it; an existing one is made so.
    const auto handle = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);

    if (handle < 0)
        return false;

    const auto ownerOnly = ::fchmod (handle, S_IRUSR | S_IWUSR) == 0;
    ::close (handle);
    return ownerOnly;
   #endif
}

} // namespace dorvel::bridge
