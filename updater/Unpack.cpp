/*
 * Unpacks a downloaded release archive into a freshly emptied destination folder, choosing the
 * method by the archive's file name. A gzip-compressed tar has its headers read and its entries
 * checked here before the system's tar runs; a zip goes to unpackZip. The overload without
 * keepGoing passes a callback that always continues. Cancellation is checked before the folder is
 * cleared, and for tar again after the checks, just before tar starts.
 */
#include "ArchiveEntries.h"
#include "RemoveOwned.h"
#include "ShownName.h"
#include "ZipArchive.h"

namespace dorvel::updater
{

namespace
{

juce::Result cancelled()
{
    return juce::Result::fail (cancelledMessage());
}

//==============================================================================
// Gzip-compressed tar: the system's tar unpacks it, after its headers have
// been read here and its entries checked.

juce::Result unpackTar (const juce::File& archive, const juce::File& destDir, const std::function<bool()>& keepGoing)
{
    const auto entries = readTarEntries (archive);

    if (! entries.has_value())
        return juce::Result::fail ("Couldn't unpack: The archive is damaged or not a gzip-compressed tar archive");

    // A failed entry check is returned as is, before tar touches destDir.
    if (const auto checked = checkEntries (*entries); checked.failed())
        return checked;

    if (! keepGoing())
        return cancelled();

    // tar gets at most 300000 ms, five minutes; runTool also stops it once keepGoing says false.
    return runTool ({ "tar", "-xzf", archive.getFullPathName(), "-C", destDir.getFullPathName() }, 300000, keepGoing);
}

} // namespace

//==============================================================================
juce::Result unpackArchive (const juce::File& archive, const juce::File& destDir)
{
    return unpackArchive (archive, destDir, [] { return true; });
}

juce::Result unpackArchive (const juce::File& archive, const juce::File& destDir, const std::function<bool()>& keepGoing)
{
    if (! keepGoing())
        return cancelled();

    // What an earlier run unpacked may hold read-only folders.
    removeOwned (destDir);

    if (destDir.createDirectory().failed())
        return juce::Result::fail ("Couldn't create " + destDir.getFullPathName());

    const auto name = archive.getFileName();

    // Suffixes match ignoring case, so "Build.TGZ" counts as tar. A name with none of the three
    // suffixes fails below, after destDir has already been emptied and recreated.
    if (name.endsWithIgnoreCase (".tar.gz") || name.endsWithIgnoreCase (".tgz"))
        return unpackTar (archive, destDir, keepGoing);

    if (name.endsWithIgnoreCase (".zip"))
        return unpackZip (archive, destDir, keepGoing);

    return juce::Result::fail ("Unknown archive type: " + shownName (name));
}

} // namespace dorvel::updater
