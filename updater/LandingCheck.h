#pragma once

#include "Updater.h"

// What an install is about to move into place, checked where it stands on
// disk. Internal to the engine.
namespace dorvel::updater
{

/** The checks made while unpacking judge an archive's entries as the engine
    reads them, and from the folder they are unpacked into; this judges what
    was really made, from the folder that is installed. Walks the tree below
    newRoot without following links, and fails, naming the first item refused
    by its path relative to newRoot, when newRoot itself is a link, or when an
    item is something other than a file, a folder or a symbolic link, is a file
    with the setuid or setgid bit, or is a link whose target, followed from
    where the link stands and through the links it meets, may lie outside
    newRoot. Takes time in proportion to the size of the tree and the length
    of the link targets.
*/
juce::Result checkWhatLands (const juce::File& newRoot);

} // namespace dorvel::updater
