#pragma once

#include <juce_core/juce_core.h>

#include <string_view>

// Names as messages show them. Internal to the engine.
namespace dorvel::updater
{

/** UTF-8 in its one strict form: no overlong form, no UTF-16 surrogate,
    nothing above U+10FFFF, no sequence cut short. Only such bytes may become
    a juce::String: JUCE sizes a string by decoding its bytes and then copies
    them all, so bytes that decode short overflow the string it makes.
*/
bool isStrictUtf8 (std::string_view bytes);

/** A name from a release or the disk as a message shows it, so that no name
    can pass for more of the message: control characters (C0, DEL, C1), the
    line and paragraph separators and the marks and overrides that change the
    direction of text are shown escaped ("\n", "\x1b", "\u202e"), and a name
    longer than shownNameLength characters keeps its start and its end, with
    "…" between them. Bytes that aren't strict UTF-8 are never decoded: then
    every byte outside printable ASCII is shown as "?", since JUCE would read
    those bytes as other characters, a slash among them.
*/
juce::String shownName (std::string_view bytes);

/** A name as shownName shows it. */
juce::String shownName (const juce::String& name);
inline juce::String shownName (const char* bytes)    { return shownName (std::string_view (bytes)); }
inline juce::String shownName (const std::string& bytes)    { return shownName (std::string_view (bytes)); }

/** A path as a message shows it: escaped as names are, but whole, since the
    user may have to find what lies there, and the window shows a message in
    full at any length.
*/
juce::String shownPath (const juce::File& item);

constexpr int shownNameLength = 120;

} // namespace dorvel::updater
