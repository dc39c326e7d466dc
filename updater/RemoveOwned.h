#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace dorvel::updater
{

/** Deletes an item that the program made or took charge of (the staging
    folder, an unpacked tree, a backup, a leftover, a new item in a rollback),
    with everything in it, however deep. A symbolic link (on Windows, any
    reparse point), met at the top or anywhere inside, also one swapped in
    for a folder while this runs, is removed as a link and never entered:
    nothing outside the item is changed or deleted. Nor is anything mounted
    there: an item that is the root of a mount, or a folder inside that is
    one (a bind mount of the same file system too), is left with what it
    holds, and so are the folders above it. Folders inside are given their
    owner's permission to be emptied (on Windows, read-only attributes are
    cleared). What can't be deleted stays. True when the item is gone.
*/
bool removeOwned (const juce::File& item);

/** The same for the item named name directly in folder, the name given as a
    listing reads it (ListedItem::name), so that an item whose name JUCE can't
    hold is removed all the same.
*/
bool removeOwnedIn (const juce::File& folder, const std::string& name);

} // namespace dorvel::updater
