#pragma once

#include <juce_core/juce_core.h>

#include <string>

// Internal to the engine: the install's messages and removeLeftovers must
// agree on which backups a later start removes.
namespace dorvel::updater
{

/** Whether removeLeftovers, run now, would remove item, a backup beside what
    it backs up: in the Windows layout a name ending in ".old" (plain, or
    numbered as freeName numbers it), in the bundle layout "." followed by the
    bundle's name and ".old". A backup is a leftover only while an item
    stands again under the name it was made from. Where none does, the
    backup may be all there is of the user's item after an install that
    couldn't put it back, and it stays.
*/
bool isLeftover (const juce::File& item, bool windowsLayout);

/** The same for the item whose name, as its bytes, is name in folder, for a
    name that a juce::File can't hold.
*/
bool isLeftover (const juce::File& folder, const std::string& name, bool windowsLayout);

} // namespace dorvel::updater
