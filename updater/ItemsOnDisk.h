#pragma once

#include <juce_core/juce_core.h>

#include <string>
#include <string_view>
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

/** An item as a listing finds it. Names are read as the system gives them
    and never decoded by JUCE, which would overflow the string it makes from
    bytes that aren't strict UTF-8.
*/
struct ListedItem
{
    juce::File file;        // an empty File when the name isn't UTF-8
    ItemKind kind;          // other when the name isn't UTF-8
    std::string name;       // the name's bytes; on Windows its UTF-16 in UTF-8,
                            // a lone surrogate encoded as any other character
    bool isUtf8 = true;     // whether name is strict UTF-8
};

/** The items directly in folder, in the system's listing order, "." and ".."
    left out; every other name is listed, one made only of dots too. An item
    whose name isn't strict UTF-8 (on Windows, well-formed UTF-16) can't be
    reached through a juce::File: it is listed as other, with its name's bytes
    alone.
*/
std::vector<ListedItem> listItems (const juce::File& folder);

/** Whether the name ends in ".old", ignoring case, read as bytes. */
bool endsInOld (std::string_view name);

/** Whether the item that the system finds at item's path, when it finds one,
    bears that path's last name, ignoring case. Windows also finds an item by
    its short 8.3 name ("USER-N~1.TXT" for "user-notes.txt"), so a name that a
    release chose may reach another item than its own; elsewhere a name is
    the item's own.
*/
bool bearsItsName (const juce::File& item);

#if JUCE_WINDOWS
 /** A Windows name as ListedItem holds it, and back. */
 std::string bytesOfName (const std::wstring& name);
 std::wstring nameOfBytes (std::string_view bytes);

 /** A path in the "\\?\" form, which takes long paths and every name as it is. */
 std::wstring longPath (const juce::String& path);
#endif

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
