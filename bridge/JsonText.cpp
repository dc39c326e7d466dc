#include "Bridge.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

namespace dorvel::bridge
{
namespace
{

constexpr int maxDecimalPlaces = 15;
constexpr int indentSize = 2;

//==============================================================================
void writeEscape (std::string& out, int codeUnit)
{
    constexpr auto hexDigits = "0123456789abcdef";
    const char escape[] = { '\\', 'u', hexDigits[(codeUnit >> 12) & 15], hexDigits[(codeUnit >> 8) & 15],
                            hexDigits[(codeUnit >> 4) & 15], hexDigits[codeUnit & 15] };
    out.append (escape, sizeof (escape));
}

void writeEscapedCharacter (std::string& out, juce::uint8 c)
{
    switch (c)
    {
        case '"':   out += "\\\""; return;
        case '\\':  out += "\\\\"; return;
        case '\b':  out += "\\b";  return;
        case '\f':  out += "\\f";  return;
        case '\t':  out += "\\t";  return;
        case '\r':  out += "\\r";  return;
        case '\n':  out += "\\n";  return;
        default:    writeEscape (out, c); return;
    }
}

/** The byte 0xed starts the three-byte forms of U+D000 to U+DFFF, among them
    the halves of surrogate pairs, which JUCE's parser keeps as two characters
    when a pair comes escaped.
*/
constexpr juce::uint8 surrogateRangeLead = 0xed;

/** Bytes that go out as they are: all but the quote, the backslash, control
    characters, and the lead byte of the range that holds the surrogates.
*/
constexpr auto plainBytes = []
{
    std::array<bool, 256> plain {};

    for (int c = 0x20; c < 256; ++c)
        plain[(size_t) c] = c != '"' && c != '\\' && c != surrogateRangeLead;

    return plain;
}();

bool isPlain (char byte)
{
    return plainBytes[static_cast<juce::uint8> (byte)];
}

/** The code unit of the three-byte form at bytes, or -1 when there is none. */
int threeByteUnit (const char* bytes)
{
    const auto* b = reinterpret_cast<const juce::uint8*> (bytes);

    if ((b[0] & 0xf0) != 0xe0 || (b[1] & 0xc0) != 0x80 || (b[2] & 0xc0) != 0x80)
        return -1;

    return ((b[0] & 0x0f) << 12) | ((b[1] & 0x3f) << 6) | (b[2] & 0x3f);
}

bool isHighSurrogate (int unit)  { return unit >= 0xd800 && unit <= 0xdbff; }
bool isLowSurrogate (int unit)   { return unit >= 0xdc00 && unit <= 0xdfff; }

void appendUtf8 (std::string& out, juce::juce_wchar c)
{
    char bytes[8];
    const auto size = juce::CharPointer_UTF8 (bytes).getBytesRequiredFor (c);
    juce::CharPointer_UTF8 (bytes).write (c);
    out.append (bytes, size);
}

/** Writes what starts at the byte 0xed and returns where the rest starts. The
    two halves of a pair are one character with a proper UTF-8 form; a lone
    half has none, so it stays escaped.
*/
const char* writeFromSurrogateRange (std::string& out, const char* bytes)
{
    const auto unit = threeByteUnit (bytes);

    if (isHighSurrogate (unit) && isLowSurrogate (threeByteUnit (bytes + 3)))
    {
        appendUtf8 (out, (juce::juce_wchar) (0x10000 + ((unit - 0xd800) << 10) + (threeByteUnit (bytes + 3) - 0xdc00)));
        return bytes + 6;
    }

    if (isHighSurrogate (unit) || isLowSurrogate (unit))
    {
        writeEscape (out, unit);
        return bytes + 3;
    }

    // An ordinary character: its other bytes are plain.
    out += *bytes;
    return bytes + 1;
}

void writeString (std::string& out, const juce::String& text)
{
    out += '"';

    // JUCE keeps its text as UTF-8, so runs of plain bytes are copied at once.
    for (auto* p = text.toRawUTF8();;)
    {
        const auto* run = p;

        while (isPlain (*p))
            ++p;

        out.append (run, (size_t) (p - run));

        if (*p == 0)
            break;

        if (static_cast<juce::uint8> (*p) == surrogateRangeLead)
            p = writeFromSurrogateRange (out, p);
        else
            writeEscapedCharacter (out, static_cast<juce::uint8> (*p++));
    }

    out += '"';
}

//==============================================================================
/** Writes a number the way Dorvel's JSON library does: 15 decimal places in
    fixed notation, or in scientific notation for magnitudes of a million or
    more and of 0.00001 or less (zero too), then trailing zeros dropped but
    one digit kept after the point. With fewer digits, a number that the
    client sent could reach Dorvel as a different one.
*/
void writeNumber (std::string& out, double number)
{
    if (! std::isfinite (number))
    {
        out += "null";
        return;
    }

    const auto magnitude = std::abs (number);
    const auto scientific = magnitude >= 1.0e6 || magnitude <= 1.0e-5;

    char text[64];
    const auto written = std::to_chars (text, text + sizeof (text), number,
                                        scientific ? std::chars_format::scientific : std::chars_format::fixed,
                                        maxDecimalPlaces);
    const std::string_view all (text, (size_t) (written.ptr - text));
    const auto exponentStart = std::min (all.find ('e'), all.size());

    // Trailing zeros go, but one digit stays after the point.
    const auto mantissa = all.substr (0, exponentStart);
    const auto lastKept = std::max (mantissa.find_last_not_of ('0'), mantissa.find ('.') + 1);
    out.append (mantissa.data(), lastKept + 1);

    if (exponentStart == all.size())
        return;

    // The exponent without its plus sign and leading zeros, and none at all when it is 0.
    auto exponentText = all.substr (exponentStart + 1);

    if (exponentText.front() == '+')
        exponentText.remove_prefix (1);

    int exponent = 0;
    std::from_chars (exponentText.data(), exponentText.data() + exponentText.size(), exponent);

    if (exponent != 0)
        out += 'e' + std::to_string (exponent);
}

//==============================================================================
void writeValue (std::string& out, const juce::var& value, int indent, bool allOnOneLine);

void startItem (std::string& out, int index, int indent, bool allOnOneLine)
{
    if (allOnOneLine)
    {
        if (index > 0)
            out += ", ";

        return;
    }

    out += (index > 0 ? ",\r\n" : "\r\n");
    out.append ((size_t) indent, ' ');
}

void endItems (std::string& out, int count, int indent, bool allOnOneLine)
{
    if (allOnOneLine || count == 0)
        return;

    out += "\r\n";
    out.append ((size_t) indent, ' ');
}

void writeArray (std::string& out, const juce::Array<juce::var>& array, int indent, bool allOnOneLine)
{
    out += '[';

    for (int i = 0; i < array.size(); ++i)
    {
        startItem (out, i, indent + indentSize, allOnOneLine);
        writeValue (out, array.getReference (i), indent + indentSize, allOnOneLine);
    }

    endItems (out, array.size(), indent, allOnOneLine);
    out += ']';
}

void writeObject (std::string& out, const juce::NamedValueSet& properties, int indent, bool allOnOneLine)
{
    out += '{';

    for (int i = 0; i < properties.size(); ++i)
    {
        startItem (out, i, indent + indentSize, allOnOneLine);
        writeString (out, properties.getName (i).toString());
        out += ": ";
        writeValue (out, properties.getValueAt (i), indent + indentSize, allOnOneLine);
    }

    endItems (out, properties.size(), indent, allOnOneLine);
    out += '}';
}

void writeValue (std::string& out, const juce::var& value, int indent, bool allOnOneLine)
{
    if (value.isString())
        writeString (out, value.toString());
    else if (value.isBool())
        out += (static_cast<bool> (value) ? "true" : "false");
    else if (value.isInt() || value.isInt64())
        out += std::to_string (static_cast<juce::int64> (value));
    else if (value.isDouble())
        writeNumber (out, static_cast<double> (value));
    else if (const auto* array = value.getArray())
        writeArray (out, *array, indent, allOnOneLine);
    else if (auto* object = value.getDynamicObject())
        writeObject (out, object->getProperties(), indent, allOnOneLine);
    else
        out += "null";
}

} // namespace

//==============================================================================
void appendJsonText (std::string& target, const juce::var& value, bool allOnOneLine)
{
    writeValue (target, value, 0, allOnOneLine);
}

juce::String toJsonText (const juce::var& value, bool allOnOneLine)
{
    std::string text;
    appendJsonText (text, value, allOnOneLine);
    return juce::String::fromUTF8 (text.data(), (int) text.size());
}

} // namespace dorvel::bridge
