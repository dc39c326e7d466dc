#pragma once

#include <juce_core/juce_core.h>

#include <filesystem>
#include <system_error>

namespace dorvel::test
{

/** A new, empty folder under the system's temporary folder, deleted with
    everything in it when this object goes. Its name starts with a random
    64-bit number, and a name already taken gets a number added, so tests
    running in parallel never share one.
*/
class TemporaryFolder final
{
public:
    TemporaryFolder()
    {
        const auto prefix = "dorvel-test-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64());

        folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                     .getNonexistentChildFile (prefix, {}, false);
        folder.createDirectory();
    }

    ~TemporaryFolder()
    {
        // Links that a test made inside are removed as links, never followed;
        // names are taken as bytes, since JUCE can't hold a name that isn't
        // UTF-8, and some tests make such names.
        std::error_code ignored;
        std::filesystem::remove_all (folder.getFullPathName().toStdString(), ignored);
    }

    const juce::File& getFile() const noexcept                        { return folder; }

    /** The path of an item inside the folder (nothing is created). */
    juce::File getChildFile (const juce::String& relativePath) const  { return folder.getChildFile (relativePath); }
    juce::File operator/ (const juce::String& relativePath) const      { return getChildFile (relativePath); }

private:
    juce::File folder;

    JUCE_DECLARE_NON_COPYABLE (TemporaryFolder)
};

} // namespace dorvel::test
