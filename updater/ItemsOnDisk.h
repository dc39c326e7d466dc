#pragma once

#include <juce_core/juce_core.h>

#include <vector>

// Items as they stand on disk, for the install's own steps: a link is the link
// itself, dangling or not, and is never followed, so that looking at an item
// costs a few system calls whatever its target. Internal to the engine.
namespace dorvel::updater
{

enum class ItemKind { missing, file, folder, link, other };

/** What stands at item, without following a link there. */
ItemKind kindOf (const juce::File& item);

/** Whether anything stands at item, a dangling link included. */
inline bool isTaken (const juce::File& item)    { return kindOf (item) != ItemKind::missing; }

struct ListedItem
{
    juce::File file;
    ItemKind kind;
};

/** The items directly in folder, in the system's listing order, "." and ".."
    left out; every other name is listed, one made only of dots too. An item
    whose name the system gives in bytes that aren't that name's UTF-8 can't be
    reached through a juce::File, and is listed as other.
*/
std::vector<ListedItem> listItems (const juce::File& folder);

/** The item named name directly in folder. Unlike getChildFile, nothing in
    the name is read as a path: a leading "~" is not the home folder, and a
    separator or ".." stays part of the name.
*/
juce::File childNamed (const juce::File& folder, const juce::String& name);

/** The name base + ending in folder, or for number 2 and up, base + the
    number + ending, with an underscore before the number when base ends in
    a digit (as juce::File::getNonexistentSibling numbers names).
*/
juce::File numberedName (const juce::File& folder, const juce::String& base, const juce::String& ending, int number);

/** The first numbered name at which nothing stands, a dangling link counting
    as something.
*/
juce::File freeName (const juce::File& folder, const juce::String& base, const juce::String& ending);

/** Moves as juce::File::moveFileTo does (the same path succeeds at once; a
    different item at to, when it is a file, a link or an empty folder, is
    removed first; a file that can't be renamed is copied and then deleted),
    but a link is moved as the link itself, dangling or not.
*/
bool moveItem (const juce::File& from, const juce::File& to);

/** Copies item to copy, where nothing may stand yet: a folder with everything
    in it, a link as a link, a file with its permissions, a fifo, socket or
    device as what it is. True only when the copy is whole: every write is
    checked and each file flushed to disk, and a folder that can't be listed,
    a file that can't be read or an item that can't be made anew fails the
    copy. Nothing of a copy that fails is left.
*/
bool copyItem (const juce::File& item, const juce::File& copy);

} // namespace dorvel::updater
