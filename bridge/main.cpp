/*
 * Prints the version or help text and exits when asked; otherwise it prepares the standard streams
 * and serves lines from standard input until runLineLoop returns.
 */
#include "Bridge.h"

#include <iostream>
#include <string_view>

int main (int argc, char* argv[])
{
    using namespace dorvel::bridge;

    prepareProcess();

    const auto print = [] (const juce::String& text)
    {
        writeUtf8 (std::cout, text);
        return 0;
    };

    // The first argument that names an option decides; the others are ignored.
    for (int i = 1; i < argc; ++i)
    {
        const std::string_view argument (argv[i]);

        if (argument == "--version")
            return print (versionText());

        if (argument == "--help" || argument == "-h")
            return print (helpText());
    }

    // Only reached when no option was found, so printing the version or help skips this stream
    // setup.
    prepareStandardStreams();
    runLineLoop (std::cin);
    return 0;
}
