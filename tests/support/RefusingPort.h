#pragma once

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dorvel::test
{

/** A port on 127.0.0.1 that is taken but not listening, for as long as this
    object lives: every connection to it is refused at once. A port freed by a
    server that has gone would do the same only until a test running in
    parallel happened to listen on it.
*/
class RefusingPort final
{
public:
    RefusingPort()
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        socklen_t length = sizeof (address);

        if (handle < 0
            || ::bind (handle, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0
            || ::getsockname (handle, reinterpret_cast<sockaddr*> (&address), &length) != 0)
        {
            ADD_FAILURE() << "Couldn't take a port on 127.0.0.1";
            return;
        }

        port = ntohs (address.sin_port);
    }

    ~RefusingPort()
    {
        if (handle >= 0)
            ::close (handle);
    }

    int getPort() const noexcept                                  { return port; }

    /** "http://127.0.0.1:PORT" followed by the path, which should start with "/". */
    juce::String urlFor (const juce::String& path) const          { return "http://127.0.0.1:" + juce::String (port) + path; }

private:
    const int handle = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;

    JUCE_DECLARE_NON_COPYABLE (RefusingPort)
};

} // namespace dorvel::test
