#include "ArchiveEntries.h"
#include "RemoveOwned.h"

#include <memory>

namespace dorvel::updater
{

namespace
{

juce::Result cancelled()
{
    return juce::Result::fail ("Cancelled.");
}

//==============================================================================
// Zip

Entries listZipEntries (juce::ZipFile& zip)
{
    Entries entries;
    size_t listedBytes = 0;

    // Link targets are compressed, so a small zip may hold many long ones;
    // the checks refuse the entry that makes the list too large.
    for (int i = 0; i < zip.getNumEntries() && listedBytes <= largestEntryList; ++i)
    {
        const auto& zipEntry = *zip.getEntry (i);
        ArchiveEntry entry { zipEntry.filename, EntryKind::file, {} };

        if (zipEntry.isSymbolicLink)
        {
            entry.kind = EntryKind::symbolicLink;

            // A target that is longer than any path, or that says it is shorter
            // than it is, is left empty, and so refused. The text is decoded
            // the way JUCE decodes it when it makes the link, which honours
            // byte order marks and UTF-16, and reads bytes that aren't UTF-8
            // as Windows-1252.
            if (std::unique_ptr<juce::InputStream> in { zip.createStreamForEntry (i) })
            {
                juce::MemoryBlock target;

                if (in->readIntoMemoryBlock (target, (juce::int64) longestPath + 1) <= longestPath)
                    entry.linkTarget = juce::String::createStringFromData (target.getData(), (int) target.getSize());
            }
        }
        else if (zipEntry.filename.endsWithChar ('/') || zipEntry.filename.endsWithChar ('\\'))
        {
            entry.kind = EntryKind::folder;
        }

        // JUCE skips entries without a name.
        if (entry.name.isNotEmpty())
        {
            listedBytes += listedBytesOf (entry);
            entries.push_back (entry);
        }
    }

    return entries;
}

juce::Result unpackZip (const juce::File& archive, const juce::File& destDir)
{
    juce::ZipFile zip (archive);

    if (zip.getNumEntries() == 0)
        return juce::Result::fail ("The download isn't a readable zip file.");

    if (const auto checked = checkEntries (listZipEntries (zip)); checked.failed())
        return checked;

    if (const auto unpacked = zip.uncompressTo (destDir, true); unpacked.failed())
        return juce::Result::fail ("Couldn't unpack: " + unpacked.getErrorMessage());

    return juce::Result::ok();
}

//==============================================================================
// Gzip-compressed tar: the system's tar unpacks it, after its headers have
// been read here and its entries checked.

juce::Result unpackTar (const juce::File& archive, const juce::File& destDir, const std::function<bool()>& keepGoing)
{
    const auto entries = readTarEntries (archive);

    if (! entries.has_value())
        return juce::Result::fail ("Couldn't unpack: The archive is damaged or not a gzip-compressed tar archive");

    if (const auto checked = checkEntries (*entries); checked.failed())
        return checked;

    if (! keepGoing())
        return cancelled();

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

    if (name.endsWithIgnoreCase (".tar.gz") || name.endsWithIgnoreCase (".tgz"))
        return unpackTar (archive, destDir, keepGoing);

    if (name.endsWithIgnoreCase (".zip"))
    {
        const auto unpacked = unpackZip (archive, destDir);
        return keepGoing() ? unpacked : cancelled();
    }

    return juce::Result::fail ("Unknown archive type: " + name);
}

} // namespace dorvel::updater
