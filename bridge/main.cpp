#include "Bridge.h"

#include <cstring>
#include <iostream>

int main (int argc, char* argv[])
{
    using namespace dorvel::bridge;

    prepareProcess();

    for (int i = 1; i < argc; ++i)
    {
        const auto* argument = argv[i];
        const auto isHelp = std::strcmp (argument, "--help") == 0 || std::strcmp (argument, "-h") == 0;

        if (std::strcmp (argument, "--version") == 0 || isHelp)
        {
            const auto text = std::strcmp (argument, "--version") == 0 ? versionText() : helpText();
            std::cout.write (text.toRawUTF8(), (std::streamsize) text.getNumBytesAsUTF8());
            std::cout.flush();
            return 0;
        }
    }

    prepareStandardStreams();
    runLineLoop (std::cin);
    return 0;
}
