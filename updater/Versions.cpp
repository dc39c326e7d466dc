#include "Updater.h"

#include <limits>

namespace dorvel::updater
{

namespace
{
    /** The part's leading decimal number, 0 when it has none: white space
        before it is skipped, a plus sign before it is taken, and a number
        beyond the 32-bit range reads as the largest 32-bit value, so that a
        larger number never reads as a smaller one. Read here because
        juce::String::getIntValue stops at a plus sign and wraps a large
        number round (1.4294967296 would read as 1.0, older than 1.5).
    */
    int leadingNumber (const juce::String& part)
    {
        auto text = part.trimStart();

        if (text.startsWithChar ('+'))
            text = text.substring (1);

        const auto digits = text.initialSectionContainingOnly ("0123456789").trimCharactersAtStart ("0");
        constexpr auto largest = std::numeric_limits<int>::max();

        // Ten significant digits or fewer fit in 64 bits with room to spare.
        if (digits.length() > 10)
            return largest;

        return (int) juce::jmin ((juce::int64) largest, digits.getLargeIntValue());
    }
}

//==============================================================================
int compareVersions (const juce::String& a, const juce::String& b)
{
    const auto partsOfA = juce::StringArray::fromTokens (normaliseVersion (a), ".-", {});
    const auto partsOfB = juce::StringArray::fromTokens (normaliseVersion (b), ".-", {});

    // A part that one text lacks reads as the empty text, so as 0: 1.2 equals 1.2.0.
    for (int i = 0; i < juce::jmax (partsOfA.size(), partsOfB.size()); ++i)
    {
        const auto partOfA = leadingNumber (partsOfA[i]);
        const auto partOfB = leadingNumber (partsOfB[i]);

        if (partOfA != partOfB)
            return partOfA < partOfB ? -1 : 1;
    }

    return 0;
}

} // namespace dorvel::updater
