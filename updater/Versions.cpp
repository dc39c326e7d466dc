#include "Updater.h"

namespace dorvel::updater
{

namespace
{
    /** The part's leading decimal number, 0 when it has none. White space
        before it is skipped and a plus sign before it is taken; the plus sign
        is read here because juce::String::getIntValue stops at it.
    */
    int leadingNumber (const juce::String& part)
    {
        auto text = part.trimStart();

        if (text.startsWithChar ('+'))
            text = text.substring (1);

        return juce::CharacterFunctions::isDigit (text[0]) ? text.getIntValue() : 0;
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
