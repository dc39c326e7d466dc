#pragma once

#include <juce_core/juce_core.h>

namespace dorvel::updater
{

/** Deletes an item that the program made or took charge of (the staging
    folder, an unpacked tree, a backup, a leftover, a new item in a rollback),
    with everything in it; a symbolic link is removed as a link. When that
    fails, the item's folders are given their owner's permission to be
    emptied (on Windows, read-only attributes are cleared) and the deletion is
    tried once more. Nothing a link points to is changed. True when the item
    is gone.
*/
bool removeOwned (const juce::File& item);

} // namespace dorvel::updater
