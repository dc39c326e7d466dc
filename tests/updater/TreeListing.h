#pragma once

#include <juce_core/juce_core.h>

#include <ostream>

namespace juce
{
    /** Lists of paths shown whole in failure messages. */
    inline void PrintTo (const StringArray& strings, std::ostream* out)
    {
        *out << "{ " << strings.joinIntoString (", ") << " }";
    }
}

namespace dorvel::test
{

/** The relative paths of everything below folder, sorted, links not followed. */
inline juce::StringArray listing (const juce::File& folder)
{
    juce::StringArray paths;

    for (const auto& item : folder.findChildFiles (juce::File::findFilesAndDirectories, true, "*",
                                                   juce::File::FollowSymlinks::no))
        paths.add (item.getRelativePathFrom (folder));

    paths.sort (false);
    return paths;
}

} // namespace dorvel::test
