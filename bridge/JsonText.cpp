#include "Bridge.h"

#include <cmath>

namespace dorvel::bridge
{
namespace
{

constexpr int maxDecimalPlaces = 15;
constexpr int indentSize = 2;

bool isHighSurrogate (juce::juce_wchar c)  { return c >= 0xd800 && c <= 0xdbff; }
bool isLowSurrogate (juce::juce_wchar c)   { return c >= 0xdc00 && c <= 0xdfff; }

void writeEscape (juce::MemoryOutputStream& out, juce::juce_wchar c)
{
    out << "\\u" << juce::String::toHexString ((int) c).paddedLeft ('0', 4);
}

void writeString (juce::MemoryOutputStream& out, const juce::String& text)
{
    out << '"';

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        auto c = p.getAndAdvance();

        switch (c)
        {
            case '"':   out << "\\\""; continue;
            case '\\':  out << "\\\\"; continue;
            case '\b':  out << "\\b";  continue;
            case '\f':  out << "\\f";  continue;
            case '\t':  out << "\\t";  continue;
            case '\r':  out << "\\r";  continue;
            case '\n':  out << "\\n";  continue;
            default:    break;
        }

        if (c < 0x20 || c == 0x7f)
        {
            writeEscape (out, c);
            continue;
        }

        if (c < 0x7f)
        {
            out << (char) c;
            continue;
        }

        // JUCE's parser keeps the two halves of an escaped surrogate pair as two
        // characters; together they are one character with a proper UTF-8 form.
        // A lone half has none, so it stays escaped.
        if (isHighSurrogate (c) && isLowSurrogate (*p))
            c = 0x10000 + ((c - 0xd800) << 10) + (p.getAndAdvance() - 0xdc00);
        else if (isHighSurrogate (c) || isLowSurrogate (c))
        {
            writeEscape (out, c);
            continue;
        }

        out.appendUTF8Char (c);
    }

    out << '"';
}

juce::String numberText (double number)
{
    if (! std::isfinite (number))
        return "null";

    // JUCE's own form is the shortest that reads back the same, but it can
    // carry up to twenty decimal places for numbers below one.
    const auto shortest = juce::var (number).toString();
    const auto point = shortest.indexOfChar ('.');

    if (point < 0 || shortest.containsAnyOf ("eE") || shortest.length() - point - 1 <= maxDecimalPlaces)
        return shortest;

    const auto rounded = juce::String (number, maxDecimalPlaces).trimCharactersAtEnd ("0");
    return rounded.endsWithChar ('.') ? rounded + "0" : rounded;
}

void writeValue (juce::MemoryOutputStream& out, const juce::var& value, int indent, bool allOnOneLine);

void startItem (juce::MemoryOutputStream& out, int index, int indent, bool allOnOneLine)
{
    if (allOnOneLine)
    {
        if (index > 0)
            out << ", ";

        return;
    }

    out << (index > 0 ? ",\r\n" : "\r\n");
    out.writeRepeatedByte (' ', (size_t) indent);
}

void endItems (juce::MemoryOutputStream& out, int count, int indent, bool allOnOneLine)
{
    if (allOnOneLine || count == 0)
        return;

    out << "\r\n";
    out.writeRepeatedByte (' ', (size_t) indent);
}

void writeArray (juce::MemoryOutputStream& out, const juce::Array<juce::var>& array, int indent, bool allOnOneLine)
{
    out << '[';

    for (int i = 0; i < array.size(); ++i)
    {
        startItem (out, i, indent + indentSize, allOnOneLine);
        writeValue (out, array.getReference (i), indent + indentSize, allOnOneLine);
    }

    endItems (out, array.size(), indent, allOnOneLine);
    out << ']';
}

void writeObject (juce::MemoryOutputStream& out, const juce::NamedValueSet& properties, int indent, bool allOnOneLine)
{
    out << '{';

    for (int i = 0; i < properties.size(); ++i)
    {
        startItem (out, i, indent + indentSize, allOnOneLine);
        writeString (out, properties.getName (i).toString());
        out << ": ";
        writeValue (out, properties.getValueAt (i), indent + indentSize, allOnOneLine);
    }

    endItems (out, properties.size(), indent, allOnOneLine);
    out << '}';
}

void writeValue (juce::MemoryOutputStream& out, const juce::var& value, int indent, bool allOnOneLine)
{
    if (value.isString())
        writeString (out, value.toString());
    else if (value.isBool())
        out << (static_cast<bool> (value) ? "true" : "false");
    else if (value.isInt() || value.isInt64())
        out << value.toString();
    else if (value.isDouble())
        out << numberText (static_cast<double> (value));
    else if (const auto* array = value.getArray())
        writeArray (out, *array, indent, allOnOneLine);
    else if (auto* object = value.getDynamicObject())
        writeObject (out, object->getProperties(), indent, allOnOneLine);
    else
        out << "null";
}

} // namespace

//==============================================================================
juce::String toJsonText (const juce::var& value, bool allOnOneLine)
{
    juce::MemoryOutputStream out;
    writeValue (out, value, 0, allOnOneLine);
    return out.toUTF8();
}

} // namespace dorvel::bridge
