#include "Updater.h"

#include <limits>

namespace dorvel::updater
{

namespace
{
    /** The parts of a normalised version text, read one after the other where
        they stand: a tag comes from outside and may be megabytes long. Every
        "." and every "-" ends a part, so a separator at either end or two in a
        row give an empty part, and an empty text has no parts.
    */
    class VersionParts final
    {
    public:
        explicit VersionParts (const juce::String& normalised)
            : next (normalised.getCharPointer()),
              partsLeft (normalised.isNotEmpty())
        {
        }

        bool hasMore() const noexcept   { return partsLeft; }

        /** The next part's leading decimal number, 0 when it has none or when no
            part is left: white space before it is skipped, a plus sign before
            it is taken, and a number beyond the 32-bit range reads as the
            largest 32-bit value, so that a larger number never reads as a
            smaller one. Read here because juce::String::getIntValue stops at a
            plus sign and wraps a large number round (1.4294967296 would read
            as 1.0, older than 1.5).
        */
        int readNumber() noexcept
        {
            if (! partsLeft)
                return 0;

            while (next.isWhitespace())
                ++next;

            if (*next == '+')
                ++next;

            while (*next == '0')
                ++next;

            // Ten significant digits or fewer fit in 64 bits with room to spare.
            constexpr auto largest = std::numeric_limits<int>::max();
            juce::int64 number = 0;
            auto numDigits = 0;

            // Decimal digits only: the platform's idea of a digit may take in others.
            for (; *next >= '0' && *next <= '9'; ++next)
                if (++numDigits <= 10)
                    number = number * 10 + (*next - '0');

            while (! next.isEmpty() && *next != '.' && *next != '-')
                ++next;

            if (next.isEmpty())
                partsLeft = false;
            else
                ++next;

            return numDigits > 10 ? largest : (int) juce::jmin ((juce::int64) largest, number);
        }

    private:
        juce::String::CharPointerType next;
        bool partsLeft;
    };
}

//==============================================================================
int compareVersions (const juce::String& a, const juce::String& b)
{
    const auto normalisedA = normaliseVersion (a);
    const auto normalisedB = normaliseVersion (b);
    VersionParts partsOfA (normalisedA), partsOfB (normalisedB);

    // A part that one text lacks reads as 0: 1.2 equals 1.2.0.
    while (partsOfA.hasMore() || partsOfB.hasMore())
    {
        const auto partOfA = partsOfA.readNumber();
        const auto partOfB = partsOfB.readNumber();

        if (partOfA != partOfB)
            return partOfA < partOfB ? -1 : 1;
    }

    return 0;
}

} // namespace dorvel::updater
