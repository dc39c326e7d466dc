#pragma once

#include "Updater.h"

#include <optional>
#include <vector>

// What unpacking reads from an archive before anything is written: its
// entries, checked as a whole. Internal to the engine.
namespace dorvel::updater
{

enum class EntryKind
{
    file,
    folder,
    symbolicLink,
    hardLink,
    other
};

struct ArchiveEntry
{
    juce::String name;
    EntryKind kind = EntryKind::file;
    juce::String linkTarget;
};

using Entries = std::vector<ArchiveEntry>;

//==============================================================================
/** An archive comes from the network, so before anything is unpacked every
    entry is checked: no entry may land outside the unpack folder, go through
    a link that the archive itself makes, point a link out of the folder, or
    appear twice (the second copy would replace what the first one made).
    Fails with the message that names the first entry refused.
*/
juce::Result checkEntries (const Entries& entries);

/** Every entry of a gzip-compressed tar, read in the same order and with the
    same sizes that tar uses; nothing when it can't be read to its
    end-of-archive block or holds something that can't be checked.
*/
std::optional<Entries> readTarEntries (const juce::File& archive);

} // namespace dorvel::updater
