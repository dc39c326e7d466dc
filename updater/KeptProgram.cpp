#include "Updater.h"
#include "ItemsOnDisk.h"

#include <utility>

namespace dorvel::updater
{

juce::File findKeptProgram (const juce::File& installDir, bool windowsLayout)
{
    if (installDir == juce::File() || looksLikeInstall (installDir, windowsLayout))
        return {};

    // A failed install keeps the user's item under the first free numbered
    // name, so the last one taken is the one kept most recently.
    const auto folder = windowsLayout ? installDir : installDir.getParentDirectory();
    const auto name = windowsLayout ? programFileName() : installDir.getFileName();

    if (windowsLayout && ! folder.isDirectory())
        return {};

    // A copy kept aside wins; else the backup that nothing could move, which
    // the next start leaves alone while the program is missing.
    for (const auto& [base, ending] : { std::pair { name, juce::String (".kept") },
                                        std::pair { windowsLayout ? name : "." + name, juce::String (".old") } })
    {
        juce::File kept;

        for (int number = 1; number < 100; ++number)
        {
            const auto candidate = numberedName (folder, base, ending, number);

            if (windowsLayout ? kindOf (candidate) == ItemKind::file
                              : looksLikeInstall (candidate, false))
                kept = candidate;
        }

        if (kept != juce::File())
            return kept;
    }

    return {};
}

} // namespace dorvel::updater
