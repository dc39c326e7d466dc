#pragma once

#include "Updater.h"

namespace dorvel::updater
{

/** The most that a download whose size neither the release nor the server
    tells may bring: far beyond any release, yet short of filling a disk.
*/
constexpr juce::int64 unknownSizeDownloadLimit = (juce::int64) 8 << 30;

/** downloadAsset, stopping a download of unknown size once more than
    limitWhenSizeUnknown bytes have come; the tests give a small bound, so
    that reaching it writes no gigabytes.
*/
juce::Result downloadAsset (const Release& release, const juce::File& target,
                            const ProgressCallback& onProgress, juce::int64 limitWhenSizeUnknown);

} // namespace dorvel::updater
