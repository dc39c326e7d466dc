#pragma once

#include "Updater.h"
#include "ShownName.h"

#include <string_view>

// What an install is about to move into place, checked where it stands on
// disk. Internal to the engine.
namespace dorvel::updater
{

/** Whether JUCE, and so the install, reads this name of one item in a folder
    as that same item: the name is UTF-8 in its one strict form, as JUCE
    decodes it (JUCE reads an overlong form of "/" as a slash), is not made
    only of dots (JUCE's listing skips such a name), and doesn't start with
    "~" (JUCE takes a path that does for a home folder). In the Windows build
    the name is also none that windowsReadsOtherwise tells, since the system
    reads such a name as another item. The bytes are taken as they stand.
*/
bool isUsableName (std::string_view name);

/** Whether Windows reads this name of one item as something else: a name
    that ends in a dot or a blank (the system drops them), that holds a
    colon (a stream or a drive), one of <>"|?* or a control character, or
    that names a device (CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9 with
    the superscript digits ¹²³ too, CONIN$, CONOUT$), with or without an
    extension. isUsableName applies it in the Windows build.
*/
bool windowsReadsOtherwise (std::string_view name);

/** Whether a name is that of the staging folder, compared ignoring case and
    the dots and blanks at its end, as Windows compares names (a folder on
    another system may compare names that way too).
*/
bool isStagingFolderName (std::string_view name);

/** The checks made while unpacking judge an archive's entries as the engine
    reads them, and from the folder they are unpacked into; this judges what
    was really made, from the folder that is installed. Walks the tree below
    newRoot without following links, and fails, naming the first item refused
    by its path relative to newRoot, when newRoot itself is a link, or when an
    item is something other than a file, a folder or a symbolic link, is a file
    with the setuid or setgid bit, has a name that isUsableName refuses, is
    named like the staging folder at the top of newRoot, or is a link whose
    target may lie outside newRoot. A target may go up with ".." only before
    its first name, no higher than newRoot, and from there only down: through
    folders, through links that themselves land inside, or past a name that
    newRoot lacks; it may not go into a folder named like the staging folder
    at the top of newRoot, where the install puts that folder's siblings. Each
    name in a target must be usable too. Takes time in proportion to the size
    of the tree and the length of the link targets.
*/
juce::Result checkWhatLands (const juce::File& newRoot);

} // namespace dorvel::updater
