#include "Updater.h"
#include "ItemsOnDisk.h"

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

    juce::File kept;

    for (int number = 1; number < 100; ++number)
    {
        const auto candidate = numberedName (folder, name, ".kept", number);

        if (windowsLayout ? kindOf (candidate) == ItemKind::file
                          : looksLikeInstall (candidate, false))
            kept = candidate;
    }

    return kept;
}

} // namespace dorvel::updater
