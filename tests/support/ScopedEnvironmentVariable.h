#pragma once

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace dorvel::test
{

/** Sets an environment variable of this process (or removes it, given no
    value) for as long as this object lives, then puts back what was there
    before: the old value, or no variable at all.
*/
class ScopedEnvironmentVariable final
{
public:
    ScopedEnvironmentVariable (const juce::String& variableName, std::optional<juce::String> value)
        : name (variableName.toStdString())
    {
        if (const auto* old = std::getenv (name.c_str()))
            previous = std::string (old);

        if (value.has_value())
            ::setenv (name.c_str(), value->toRawUTF8(), 1);
        else
            ::unsetenv (name.c_str());
    }

    ~ScopedEnvironmentVariable()
    {
        if (previous.has_value())
            ::setenv (name.c_str(), previous->c_str(), 1);
        else
            ::unsetenv (name.c_str());
    }

private:
    std::string name;
    std::optional<std::string> previous;

    JUCE_DECLARE_NON_COPYABLE (ScopedEnvironmentVariable)
};

} // namespace dorvel::test
