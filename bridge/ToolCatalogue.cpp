/*
 * Builds JSON values from name and value pairs, and from them the fixed list of tools offered to
 * clients. makeObject turns a list of pairs into a dynamic object. propertySchema and objectSchema
 * build the input schemas on top of it, and toolEntry wraps a tool's name, title, description and
 * schema with behaviour hints. buildToolCatalogue lists the six tools: three that only read the
 * session and three that drive the transport. toolCatalogue keeps the list from its first call
 * onwards.
 */
#include "Bridge.h"

namespace dorvel::bridge
{

juce::var makeObject (NamedValues pairs)
{
    auto* object = new juce::DynamicObject();
    // The var takes reference-counted ownership of the object before any property is set, so the
    // object is freed with the last var that refers to it.
    const juce::var result (object);

    // A repeated name keeps the value that comes last.
    for (const auto& [name, value] : pairs)
        object->setProperty (name, value);

    return result;
}

juce::var propertySchema (const char* type, const char* description)
{
    return makeObject ({ { "type", type }, { "description", description } });
}

juce::var objectSchema (NamedValues properties, juce::StringArray required)
{
    auto schema = makeObject ({ { "type", "object" }, { "properties", makeObject (properties) } });

    // With no required names the key is left out altogether, rather than given as an empty array.
    if (! required.isEmpty())
    {
        juce::Array<juce::var> names;

        for (const auto& name : required)
            names.add (name);

        schema.getDynamicObject()->setProperty ("required", names);
    }

    return schema;
}

juce::var toolEntry (const char* name, const char* title, const char* description,
                     juce::var inputSchema, bool readOnly)
{
    // readOnly sets both readOnlyHint and idempotentHint, so a transport tool such as play is
    // marked neither; destructiveHint and openWorldHint are false for every tool.
    auto hints = makeObject ({ { "readOnlyHint", readOnly },
                               { "destructiveHint", false },
                               { "idempotentHint", readOnly },
                               { "openWorldHint", false } });

    return makeObject ({ { "name", name },
                         { "title", title },
                         { "description", description },
                         { "inputSchema", std::move (inputSchema) },
                         { "annotations", std::move (hints) } });
}

//==============================================================================
namespace
{

juce::var buildToolCatalogue()
{
    juce::Array<juce::var> tools;

    // This takes no arguments: an object schema with no properties and no required list.
    tools.add (toolEntry ("describe_session", "Describe the session",
        "Overview of the project open in Dorvel: tempo, time signature, transport (playing, recording, position), "
        "every track with its kind, input, output, monitoring, arm/mute/solo, volume and pan, plug-ins in signal "
        "order (and which ones generate notes), number of clips, the returns and the master. Also lists likely "
        "reasons a track can't be heard. Start here.",
        objectSchema ({}, {}),
        true));

    // The track is the only argument and is required; a name or a numeric id both travel as a
    // string.
    tools.add (toolEntry ("describe_track", "Describe a track",
        "Everything about one track (or a return, or \"Master\"): input, output, monitoring, plug-ins in signal "
        "order, sends, EQ, and every clip with its id, position in bars and length (MIDI clips: note count and "
        "pitch range; audio clips: file and gain).",
        objectSchema ({ { "track", propertySchema ("string", "Track name (as shown in Dorvel) or numeric id") } },
                      { "track" }),
        true));

    // Only track is required; clip, from_bar and to_bar narrow the notes returned.
    tools.add (toolEntry ("get_notes", "Get MIDI notes",
        "The notes in a MIDI track's clips, in time order: pitch (MIDI number and name, middle C = C3 as in "
        "Dorvel), start as a song position in bars (1-based; 3.5 is halfway through bar 3) and in beats from the "
        "song start, length in beats, and velocity 1-127. Optionally one clip, or only notes between two bars. "
        "Returns at most 2000 notes.",
        objectSchema ({ { "track", propertySchema ("string", "MIDI track name or id") },
                        { "clip", propertySchema ("integer", "Only this clip (id from describe_track)") },
                        { "from_bar", propertySchema ("number", "Only notes starting at or after this bar (1-based)") },
                        { "to_bar", propertySchema ("number", "Only notes starting before this bar (1-based)") } },
                      { "track" }),
        true));

    // Every argument is optional, and the description explains how from_bar, to_bar and loop_times
    // combine.
    tools.add (toolEntry ("play", "Play",
        "Starts playback, from the given bar or from Dorvel's insert marker. With to_bar, Dorvel stops by itself "
        "exactly when the playhead gets there. With loop_times, it plays the loop that many times and stops at the "
        "loop end (the loop must be on: see set_loop). When it stops, the playhead goes back to the insert marker, "
        "as with Stop. Without from_bar or to_bar it does nothing if Dorvel is already playing; from_bar jumps "
        "there, to_bar alone sets where the current playback stops.",
        objectSchema ({ { "from_bar", propertySchema ("number", "Bar to start from (1-based)") },
                        { "to_bar", propertySchema ("number", "Stop when the playhead reaches this bar (1-based; 5 = the start of bar 5)") },
                        { "loop_times", propertySchema ("integer", "Play the loop this many times, then stop at its end. "
                                                                   "Starts at the loop start unless from_bar is inside the loop") } },
                      {}),
        false));

    // No argument is required; on defaults to true, as its description states.
    tools.add (toolEntry ("set_loop", "Set the loop",
        "Sets the loop region and turns looping on, or turns it off. The loop is saved with the project, like "
        "moving the loop brackets in Dorvel. Bars are 1-based: from_bar 1 to_bar 5 loops the first four bars.",
        objectSchema ({ { "from_bar", propertySchema ("number", "Loop start (1-based)") },
                        { "to_bar", propertySchema ("number", "Loop end: the bar it jumps back from") },
                        { "on", propertySchema ("boolean", "false turns the loop off (the region is kept). Default true") } },
                      {}),
        false));

    // Not read-only: during recording it also finishes the take.
    tools.add (toolEntry ("stop", "Stop",
        "Stops playback, like pressing Stop. If Dorvel is recording, this finishes the recording and keeps the "
        "take, exactly as the Stop button does.",
        objectSchema ({}, {}),
        false));

    return tools;
}

} // namespace

/** Built once: it never changes, and answers only read it. */
juce::var toolCatalogue()
{
    // The static is initialised on the first call only, and C++ makes that initialisation safe
    // when two threads call at once.
    static const auto catalogue = buildToolCatalogue();
    return catalogue;
}

} // namespace dorvel::bridge
