#include "ZipArchive.h"
#include "ShownName.h"

#include <algorithm>
#include <utility>

#if ! JUCE_WINDOWS
 #include "FileDescriptor.h"

 #include <fcntl.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

namespace dorvel::updater
{

namespace
{

juce::Result fail (const juce::String& problem)
{
    return juce::Result::fail ("Couldn't unpack: " + problem);
}

bool hasLinkBetween (const juce::File& root, const juce::File& item)
{
    for (auto folder = item; folder != root; folder = folder.getParentDirectory())
        if (folder.isSymbolicLink())
            return true;

    return false;
}

//==============================================================================
/** Asks keepGoing between entries and, within an entry, once for every
    64 MiB it inflates, so that one very large file doesn't hold a cancel
    back for long.
*/
class CancelGate final
{
public:
    explicit CancelGate (const std::function<bool()>& keepGoingToUse) : keepGoing (keepGoingToUse) {}

    /** Before an entry: false once keepGoing has said false. */
    bool beforeEntry()
    {
        bytesSinceAsked = 0;
        return ask();
    }

    /** After size more bytes of an entry: false once keepGoing has said false. */
    bool after (size_t size)
    {
        bytesSinceAsked += size;

        if (bytesSinceAsked < bytesBetweenQuestions)
            return true;

        bytesSinceAsked = 0;
        return ask();
    }

    bool wasCancelled() const noexcept      { return stopped; }

private:
    bool ask()
    {
        stopped = stopped || ! keepGoing();
        return ! stopped;
    }

    static constexpr size_t bytesBetweenQuestions = 64 * 1024 * 1024;

    const std::function<bool()>& keepGoing;
    size_t bytesSinceAsked = 0;
    bool stopped = false;
};

//==============================================================================
/** Writes one file's data. Where the system has Unix modes, the file is
    created with the entry's own read, write and execute bits, which the
    system reduces by the user's umask as it creates it (the descriptor stays
    writable whatever the bits); an entry without them gets 0666, so the
    umask alone decides, as it does for every file a program makes.
*/
juce::Result writeFile (juce::InputStream& archive, const juce::File& target, const ArchiveEntry& entry, const ZipData& data,
                        CancelGate& gate)
{
    const auto cantWrite = fail ("Failed to write to target file: " + shownPath (target));
    auto read = ZipDataRead::notWritten;

   #if JUCE_WINDOWS
    {
        juce::FileOutputStream out (target);

        if (out.failedToOpen())
            return cantWrite;

        read = readZipData (archive, data, [&out, &gate] (const void* bytes, size_t size)
        {
            return out.write (bytes, size) && gate.after (size);
        });
        out.flush();

        if (read == ZipDataRead::whole && out.getStatus().failed())
            return cantWrite;
    }
   #else
    {
        const auto mode = (mode_t) data.unixPermissions.value_or (0666);
        const auto fd = ::open (target.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);

        if (fd < 0)
            return cantWrite;

        read = readZipData (archive, data, [fd, &gate] (const void* bytes, size_t size)
        {
            return gate.after (size) && writeAll (fd, bytes, size);
        });

        if (::close (fd) != 0 && read == ZipDataRead::whole)
            return cantWrite;
    }
   #endif

    if (gate.wasCancelled())
        return juce::Result::fail (cancelledMessage());

    if (read == ZipDataRead::damaged)
        return refuseEntry (entry.name, "is damaged");

    if (read == ZipDataRead::notWritten)
        return cantWrite;

    target.setCreationTime (data.modified);
    target.setLastModificationTime (data.modified);
    target.setLastAccessTime (data.modified);
    return juce::Result::ok();
}

/** A folder's own mode is set once everything in it is written, deepest
    first, so that a folder without write or search permission for its owner
    is still filled.
*/
class FolderModes final
{
public:
    void add (const juce::File& folder, const ZipData& data)
    {
       #if JUCE_WINDOWS
        juce::ignoreUnused (folder, data);
       #else
        struct stat info {};

        // Every folder below the unpack folder was made here, with all bits
        // but those of the user's umask, so its mode now is the mask to
        // apply, as the system applies it to files.
        if (data.unixPermissions.has_value() && ::lstat (folder.getFullPathName().toRawUTF8(), &info) == 0
             && S_ISDIR (info.st_mode))
            folders.emplace_back (folder.getFullPathName(), (mode_t) *data.unixPermissions & (info.st_mode & 0777));
       #endif
    }

    void apply()
    {
       #if ! JUCE_WINDOWS
        std::sort (folders.begin(), folders.end(), [] (const auto& a, const auto& b) { return a.first > b.first; });

        for (const auto& [path, mode] : folders)
            ::chmod (path.toRawUTF8(), mode);
       #endif
    }

private:
   #if ! JUCE_WINDOWS
    std::vector<std::pair<juce::String, mode_t>> folders;
   #endif
};

juce::Result unpackEntry (juce::InputStream& archive, const juce::File& destDir, const ArchiveEntry& entry,
                          const ZipData& data, FolderModes& folderModes, CancelGate& gate)
{
   #if JUCE_WINDOWS
    const auto path = entry.name;
   #else
    const auto path = entry.name.replaceCharacter ('\\', '/');
   #endif

    const auto target = destDir.getChildFile (path);

    // "./", which some writers store for the folder they packed, is the
    // unpack folder itself.
    if (entry.kind == EntryKind::folder && target == destDir)
        return juce::Result::ok();

    if (! target.isAChildOf (destDir))
        return refuseEntry (path, "is outside the target directory");

    if (hasLinkBetween (destDir, target.getParentDirectory()))
        return fail ("Parent directory leads through symlink for target file: " + shownPath (target));

    if (entry.kind == EntryKind::folder)
    {
        if (const auto created = target.createDirectory(); created.failed())
            return fail (created.getErrorMessage());

        folderModes.add (target, data);
        return juce::Result::ok();
    }

    if ((target.exists() || target.isSymbolicLink()) && ! target.deleteFile())
        return fail ("Failed to write to target file: " + shownPath (target));

    if (! target.getParentDirectory().createDirectory())
        return fail ("Failed to create target folder: " + shownPath (target.getParentDirectory()));

    if (entry.kind == EntryKind::symbolicLink)
    {
        const auto linkTarget = entry.linkTarget.replaceCharacter ('/', juce::File::getSeparatorChar());

        if (! juce::File::createSymbolicLink (target, linkTarget, true))
            return fail ("Failed to create symbolic link: " + shownName (linkTarget));

        return juce::Result::ok();
    }

    return writeFile (archive, target, entry, data, gate);
}

/** Nothing past an entry's stated size is ever read or written, so what the
    entries state bounds what the unpack writes, and what it inflates to
    check them first. A zip that states more than the disk has free can't be
    unpacked there: it would fill the disk, which the user's other programs
    need too, and fail only then, after inflating all of it. The system
    tells nothing (0) for some disks; a disk that is really full fails at
    the first write anyway.
*/
juce::Result checkFitsOnDisk (const ZipContents& contents, const juce::File& destDir)
{
    const auto free = destDir.getBytesFreeOnVolume();

    if (free <= 0)
        return juce::Result::ok();

    // Each size is below 2^63, so the sum can't wrap before it passes the free space.
    juce::uint64 total = 0;

    for (const auto& data : contents.data)
        if ((total += (juce::uint64) data.size) > (juce::uint64) free)
            break;

    if (total > (juce::uint64) free)
        return fail ("The zip file unpacks to more than the " + juce::File::descriptionOfSizeInBytes (free)
                     + " free on the disk of " + shownPath (destDir));

    return juce::Result::ok();
}

} // namespace

//==============================================================================
juce::Result unpackZip (const juce::File& archive, const juce::File& destDir, const std::function<bool()>& keepGoing)
{
    ZipContents contents;

    if (const auto read = readZipContents (archive, contents); read.failed())
        return read;

    if (const auto checked = checkEntries (contents.entries); checked.failed())
        return checked;

    // The checks refuse every list that stopped early.
    if (! contents.whole)
    {
        jassertfalse;
        return juce::Result::fail (damagedZipList);
    }

    if (const auto fits = checkFitsOnDisk (contents, destDir); fits.failed())
        return fits;

    juce::FileInputStream in (archive);

    if (in.failedToOpen())
        return juce::Result::fail (notAZip);

    // Every entry's data is read once before anything is written, so that a
    // damaged archive leaves nothing behind.
    CancelGate gate (keepGoing);

    for (size_t i = 0; i < contents.entries.size(); ++i)
    {
        if (! gate.beforeEntry())
            return juce::Result::fail (cancelledMessage());

        const auto read = readZipData (in, contents.data[i], [&gate] (const void*, size_t size) { return gate.after (size); });

        if (gate.wasCancelled())
            return juce::Result::fail (cancelledMessage());

        if (read != ZipDataRead::whole)
            return refuseEntry (contents.entries[i].name, "is damaged");
    }

    FolderModes folderModes;

    for (size_t i = 0; i < contents.entries.size(); ++i)
    {
        if (! gate.beforeEntry())
            return juce::Result::fail (cancelledMessage());

        if (const auto unpacked = unpackEntry (in, destDir, contents.entries[i], contents.data[i], folderModes, gate); unpacked.failed())
            return unpacked;
    }

    folderModes.apply();
    return juce::Result::ok();
}

} // namespace dorvel::updater
