#include "Updater.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#if ! JUCE_WINDOWS
 #include <unistd.h>
#endif

namespace dorvel::updater
{

namespace
{
//==============================================================================
// An archive comes from the network, so before anything is unpacked every
// entry is checked: no entry may land outside the unpack folder, go through a
// link that the archive itself makes, point a link out of the folder, or
// appear twice (the second copy would replace what the first one made).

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

/** The path's folder names, with empty and "." parts dropped; both slashes
    separate, as they do in the Windows build.
*/
juce::StringArray pathParts (const juce::String& path)
{
    auto parts = juce::StringArray::fromTokens (path.replaceCharacter ('\\', '/'), "/", {});
    parts.removeEmptyStrings (false);
    parts.removeString (".");
    return parts;
}

bool isAbsolute (const juce::String& path)
{
    return path.startsWithChar ('/') || path.startsWithChar ('\\')
        || (path.length() >= 2 && juce::CharacterFunctions::isLetter (path[0]) && path[1] == ':');
}

/** ".." or a name that Windows may read as one: it drops dots and blanks at
    the end of a name, so "..." and ".. " are not taken as names either.
*/
bool leadsUp (const juce::String& part)
{
    return part.trimCharactersAtEnd (". ").isEmpty();
}

bool leavesFolder (const juce::String& path)
{
    const auto parts = pathParts (path);
    return isAbsolute (path) || std::any_of (parts.begin(), parts.end(), leadsUp);
}

/** The key under which an entry's place is compared: Windows, where the
    update lands, doesn't tell names apart by case.
*/
juce::String placeKey (const juce::StringArray& parts)
{
    return parts.joinIntoString ("/").toLowerCase();
}

juce::Result refuse (const ArchiveEntry& entry, const juce::String& problem)
{
    return juce::Result::fail ("Couldn't unpack: Entry " + entry.name + " " + problem);
}

bool goesThroughLink (const juce::StringArray& parts, int numParts, const std::set<juce::String>& links)
{
    juce::StringArray prefix;

    for (int i = 0; i < numParts; ++i)
    {
        prefix.add (parts[i]);

        if (links.count (placeKey (prefix)) > 0)
            return true;
    }

    return false;
}

/** Whether a symbolic link at linkParts that points at target stays inside the
    folder. The target is followed from the link's folder: through the
    archive's own folders its place is known by name, and ".." may go back up
    as far as the top; but a link of the archive may point anywhere inside, so
    past one the target may only go down.
*/
bool pointsInside (const juce::StringArray& linkParts, const juce::String& target, const std::set<juce::String>& links)
{
    if (target.trim().isEmpty() || isAbsolute (target))
        return false;

    auto place = linkParts;
    place.remove (place.size() - 1);
    auto pastALink = false;

    for (const auto& part : pathParts (target))
    {
        if (leadsUp (part))
        {
            if (part != ".." || pastALink || place.isEmpty())
                return false;

            place.remove (place.size() - 1);
        }
        else
        {
            place.add (part);
            pastALink = pastALink || links.count (placeKey (place)) > 0;
        }
    }

    return true;
}

std::set<juce::String> symbolicLinkPlaces (const Entries& entries)
{
    std::set<juce::String> links;

    for (const auto& entry : entries)
        if (const auto parts = pathParts (entry.name); entry.kind == EntryKind::symbolicLink && ! parts.isEmpty())
            links.insert (placeKey (parts));

    return links;
}

juce::Result checkEntries (const Entries& entries)
{
    const auto links = symbolicLinkPlaces (entries);
    std::map<juce::String, EntryKind> places;

    for (const auto& entry : entries)
    {
        const auto parts = pathParts (entry.name);

        if (leavesFolder (entry.name) || (parts.isEmpty() && entry.kind != EntryKind::folder))
            return refuse (entry, "is outside the target directory");

        if (entry.kind == EntryKind::other)
            return refuse (entry, "is not a file or folder");

        // A hard link's target is named from the top of the archive.
        const auto targetParts = pathParts (entry.linkTarget);
        const auto isHardLink = entry.kind == EntryKind::hardLink;

        if ((entry.kind == EntryKind::symbolicLink && ! pointsInside (parts, entry.linkTarget, links))
             || (isHardLink && (entry.linkTarget.trim().isEmpty() || leavesFolder (entry.linkTarget))))
            return refuse (entry, "links outside the target directory");

        if (goesThroughLink (parts, parts.size() - 1, links)
             || (isHardLink && goesThroughLink (targetParts, targetParts.size(), links)))
            return refuse (entry, "goes through a link");

        if (parts.isEmpty())
            continue;

        const auto key = placeKey (parts);
        const auto earlier = places.find (key);

        if (earlier != places.end() && ! (earlier->second == EntryKind::folder && entry.kind == EntryKind::folder))
            return refuse (entry, "appears more than once");

        places[key] = entry.kind;
    }

    return juce::Result::ok();
}

//==============================================================================
// Zip

constexpr juce::int64 longestLinkTarget = 4096;

Entries listZipEntries (juce::ZipFile& zip)
{
    Entries entries;

    for (int i = 0; i < zip.getNumEntries(); ++i)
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

                if (in->readIntoMemoryBlock (target, longestLinkTarget + 1) <= (size_t) longestLinkTarget)
                    entry.linkTarget = juce::String::createStringFromData (target.getData(), (int) target.getSize());
            }
        }
        else if (zipEntry.filename.endsWithChar ('/') || zipEntry.filename.endsWithChar ('\\'))
        {
            entry.kind = EntryKind::folder;
        }

        // JUCE skips entries without a name.
        if (entry.name.isNotEmpty())
            entries.push_back (entry);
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
// been read here, in the same order and with the same sizes that tar uses.

constexpr int tarBlockSize = 512;
constexpr juce::int64 largestExtendedHeader = 1 << 20;

class TarHeaderReader final
{
public:
    explicit TarHeaderReader (const juce::File& archive)
        : file (archive),
          gzip (&file, false, juce::GZIPDecompressorInputStream::gzipFormat)
    {
    }

    /** Every entry of the archive, or nothing when it can't be read to its
        end-of-archive block or holds something that can't be checked.
    */
    std::optional<Entries> readEntries()
    {
        if (file.failedToOpen())
            return {};

        Entries entries;
        Pending pending;
        char header[tarBlockSize];

        for (;;)
        {
            // tar stops at the first zero block, and so does this.
            if (! readBlock (header))
                return {};

            if (isZeroBlock (header))
                return entries;

            if (! checksumMatches (header))
                return {};

            const auto type = header[156];
            const auto headerSize = numberField (header + 124, 12);

            if (headerSize < 0)
                return {};

            if (type == 'L' || type == 'K' || type == 'x' || type == 'g')
            {
                if (! readExtendedHeader (type, headerSize, pending))
                    return {};

                continue;
            }

            const auto kind = kindOf (type);

            if (! kind.has_value())
                return {};

            const auto size = pending.paxSize >= 0 ? pending.paxSize : headerSize;

            // Links and folders carry no data; one that says it does is read
            // differently by different tars.
            if (size > 0 && *kind != EntryKind::file && type != 'D')
                return {};

            // Tars differ on which name counts when both kinds of extended
            // header give one.
            if ((pending.paxName.isNotEmpty() && pending.longName.isNotEmpty())
                 || (pending.paxLink.isNotEmpty() && pending.longLink.isNotEmpty()))
                return {};

            entries.push_back ({ pending.paxName.isNotEmpty() ? pending.paxName
                                   : pending.longName.isNotEmpty() ? pending.longName
                                   : nameOf (header),
                                 *kind,
                                 pending.paxLink.isNotEmpty() ? pending.paxLink
                                   : pending.longLink.isNotEmpty() ? pending.longLink
                                   : textField (header + 157, 100) });
            pending = {};

            if (! skip (paddedSize (size)))
                return {};
        }
    }

private:
    /** What the extended headers before an entry say about it. */
    struct Pending
    {
        juce::String longName, longLink, paxName, paxLink;
        juce::int64 paxSize = -1;
        int numLong = 0, numLongLinks = 0, numPax = 0;
    };

    static std::optional<EntryKind> kindOf (char type)
    {
        switch (type)
        {
            case '0':
            case '\0':
            case '7':   return EntryKind::file;
            case '1':   return EntryKind::hardLink;
            case '2':   return EntryKind::symbolicLink;
            case '5':
            case 'D':   return EntryKind::folder;
            case '3':
            case '4':
            case '6':   return EntryKind::other;
            default:    return {};  // sparse, multi-volume, vendor kinds: never in a release
        }
    }

    static juce::int64 paddedSize (juce::int64 size)
    {
        return (size + tarBlockSize - 1) / tarBlockSize * tarBlockSize;
    }

    static bool isZeroBlock (const char* block)
    {
        for (int i = 0; i < tarBlockSize; ++i)
            if (block[i] != 0)
                return false;

        return true;
    }

    static bool checksumMatches (const char* header)
    {
        juce::int64 unsignedSum = 0, signedSum = 0;

        for (int i = 0; i < tarBlockSize; ++i)
        {
            const auto inChecksum = i >= 148 && i < 156;
            unsignedSum += inChecksum ? ' ' : (juce::uint8) header[i];
            signedSum += inChecksum ? ' ' : (signed char) header[i];
        }

        const auto stored = numberField (header + 148, 8);
        return stored == unsignedSum || stored == signedSum;
    }

    /** A numeric header field read exactly as tar reads it: octal digits after
        blanks (and after one NUL, which some tars leave), or a big-endian
        binary number after a first byte of 0x80; -1 for anything else, which
        tar would not take either.
    */
    static juce::int64 numberField (const char* field, int length)
    {
        const auto isBlank = [] (char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };

        if ((juce::uint8) field[0] == 0x80)
        {
            juce::uint64 value = 0;

            for (int i = 1; i < length; ++i)
            {
                if (value > (std::numeric_limits<juce::uint64>::max() >> 9))
                    return -1;

                value = (value << 8) | (juce::uint8) field[i];
            }

            return value <= (juce::uint64) std::numeric_limits<juce::int64>::max() / 2 ? (juce::int64) value : -1;
        }

        int i = field[0] == 0 ? 1 : 0;

        while (i < length && isBlank (field[i]))
            ++i;

        if (i == length || field[i] < '0' || field[i] > '7')
            return -1;

        juce::int64 value = 0;

        for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i)
            value = value * 8 + (field[i] - '0');

        if (i < length && field[i] != 0 && ! isBlank (field[i]))
            return -1;

        return value;
    }

    static juce::String textField (const char* field, int length)
    {
        int end = 0;

        while (end < length && field[end] != 0)
            ++end;

        return juce::String::fromUTF8 (field, end);
    }

    static juce::String nameOf (const char* header)
    {
        const auto name = textField (header, 100);

        // Only the POSIX form has a name prefix; the old GNU form keeps other
        // fields in that place.
        if (std::memcmp (header + 257, "ustar", 6) != 0)
            return name;

        const auto prefix = textField (header + 345, 155);
        return prefix.isEmpty() ? name : prefix + "/" + name;
    }

    bool readExtendedHeader (char type, juce::int64 size, Pending& pending)
    {
        if (size > largestExtendedHeader)
            return false;

        juce::MemoryBlock data ((size_t) size);

        if (! readExactly (data.getData(), (int) size) || ! skip (paddedSize (size) - size))
            return false;

        const auto* bytes = static_cast<const char*> (data.getData());

        // Tars differ on which of two extended headers of one kind counts, so
        // an entry with two is not taken.
        switch (type)
        {
            case 'L':   pending.longName = textField (bytes, (int) size);  return ++pending.numLong == 1;
            case 'K':   pending.longLink = textField (bytes, (int) size);  return ++pending.numLongLinks == 1;
            case 'x':   return ++pending.numPax == 1 && readPaxRecords (data, false, pending);
            default:    return readPaxRecords (data, true, pending);
        }
    }

    /** Records of the form "<length> <key>=<value>\n". */
    static bool readPaxRecords (const juce::MemoryBlock& data, bool global, Pending& pending)
    {
        const auto* bytes = static_cast<const char*> (data.getData());
        const auto total = (juce::int64) data.getSize();
        juce::int64 position = 0;

        while (position < total)
        {
            juce::int64 length = 0, digits = position;

            while (digits < total && bytes[digits] >= '0' && bytes[digits] <= '9' && length <= total)
                length = length * 10 + (bytes[digits++] - '0');

            if (digits >= total || bytes[digits] != ' ' || length <= digits - position + 1
                 || position + length > total || bytes[position + length - 1] != '\n')
                return false;

            const auto record = juce::String::fromUTF8 (bytes + digits + 1, (int) (position + length - digits - 2));
            const auto key = record.upToFirstOccurrenceOf ("=", false, false);
            const auto value = record.fromFirstOccurrenceOf ("=", false, false);
            position += length;

            if (key.startsWith ("GNU.sparse."))
                return false;

            if (key != "path" && key != "linkpath" && key != "size")
                continue;

            // A global name or size, or an empty one, changes what the headers
            // that follow mean, and no release archive has one.
            if (global || value.isEmpty())
                return false;

            if (key == "path")
                pending.paxName = value;
            else if (key == "linkpath")
                pending.paxLink = value;
            else if (value.containsOnly ("0123456789") && value.length() < 18)
                pending.paxSize = value.getLargeIntValue();
            else
                return false;
        }

        return true;
    }

    bool readExactly (void* destination, int numBytes)
    {
        int done = 0;

        while (done < numBytes)
        {
            const auto bytesRead = gzip.read (static_cast<char*> (destination) + done, numBytes - done);

            if (bytesRead <= 0)
                return false;

            done += bytesRead;
        }

        return true;
    }

    bool readBlock (char* block)
    {
        return readExactly (block, tarBlockSize);
    }

    bool skip (juce::int64 numBytes)
    {
        while (numBytes > 0)
        {
            const auto bytesRead = gzip.read (skipBuffer, (int) juce::jmin (numBytes, (juce::int64) skipBufferSize));

            if (bytesRead <= 0)
                return false;

            numBytes -= bytesRead;
        }

        return true;
    }

    static constexpr int skipBufferSize = 65536;

    juce::FileInputStream file;
    juce::GZIPDecompressorInputStream gzip;
    juce::HeapBlock<char> skipBuffer { skipBufferSize };
};

juce::Result unpackTar (const juce::File& archive, const juce::File& destDir)
{
    const auto entries = TarHeaderReader (archive).readEntries();

    if (! entries.has_value())
        return juce::Result::fail ("Couldn't unpack: The archive is damaged or not a gzip-compressed tar archive");

    if (const auto checked = checkEntries (*entries); checked.failed())
        return checked;

    return runTool ({ "tar", "-xzf", archive.getFullPathName(), "-C", destDir.getFullPathName() }, 300000);
}

//==============================================================================
// The tool runner

constexpr size_t mostErrorOutputKept = 65536;

/** On Linux a child that can't start the program still exists and ends with
    code 255, so a program that can't be found is looked for here first, the
    way the child's start-up would look for it.
*/
bool canStart (const juce::String& program)
{
   #if JUCE_WINDOWS
    return program.isNotEmpty();    // the system itself refuses a program it can't find
   #else
    const auto isRunnable = [] (const juce::File& file)
    {
        return file.existsAsFile() && ::access (file.getFullPathName().toRawUTF8(), X_OK) == 0;
    };

    if (program.isEmpty())
        return false;

    if (program.containsChar ('/'))
        return isRunnable (juce::File::getCurrentWorkingDirectory().getChildFile (program));

    const auto searchPath = juce::SystemStats::getEnvironmentVariable ("PATH", "/bin:/usr/bin");

    for (const auto& folder : juce::StringArray::fromTokens (searchPath, ":", {}))
    {
        const auto base = folder.isEmpty() ? juce::File::getCurrentWorkingDirectory()
                                           : juce::File::getCurrentWorkingDirectory().getChildFile (folder);

        if (isRunnable (base.getChildFile (program)))
            return true;
    }

    return false;
   #endif
}

/** A started child and what it has written to its standard error. A thread of
    its own drains the pipe, so the child never waits for it to be read; the
    thread shares ownership so that it may outlive the call that started it.
*/
struct ToolRun
{
    juce::ChildProcess process;
    std::mutex lock;
    std::condition_variable drained;
    bool finished = false;
    juce::MemoryBlock errorOutput;

    void drain()
    {
        char chunk[4096];

        for (;;)
        {
            const auto bytesRead = process.readProcessOutput (chunk, (int) sizeof (chunk));

            if (bytesRead <= 0)
                break;

            const std::lock_guard<std::mutex> guard (lock);
            const auto room = mostErrorOutputKept - juce::jmin (mostErrorOutputKept, errorOutput.getSize());
            errorOutput.append (chunk, juce::jmin ((size_t) bytesRead, room));
        }

        const std::lock_guard<std::mutex> guard (lock);
        finished = true;
        drained.notify_all();
    }

    bool waitUntilDrained (std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock<std::mutex> guard (lock);
        return drained.wait_until (guard, deadline, [this] { return finished; });
    }
};

int millisecondsUntil (std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now());
    return (int) juce::jmax ((decltype (left.count())) 0, left.count());
}

} // namespace

//==============================================================================
juce::Result unpackArchive (const juce::File& archive, const juce::File& destDir)
{
    destDir.deleteRecursively();

    if (destDir.createDirectory().failed())
        return juce::Result::fail ("Couldn't create " + destDir.getFullPathName());

    const auto name = archive.getFileName();

    if (name.endsWithIgnoreCase (".tar.gz") || name.endsWithIgnoreCase (".tgz"))
        return unpackTar (archive, destDir);

    if (name.endsWithIgnoreCase (".zip"))
        return unpackZip (archive, destDir);

    return juce::Result::fail ("Unknown archive type: " + name);
}

juce::Result runTool (const juce::StringArray& args, int timeoutMs)
{
    const auto program = args[0];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (juce::jmax (0, timeoutMs));
    auto run = std::make_shared<ToolRun>();

    if (! canStart (program.unquoted()) || ! run->process.start (args, juce::ChildProcess::wantStdErr))
        return juce::Result::fail ("Couldn't run " + program);

    std::thread reader ([run] { run->drain(); });

    const auto endedInTime = run->waitUntilDrained (deadline)
                          && run->process.waitForProcessToFinish (millisecondsUntil (deadline));

    if (! endedInTime)
    {
        run->process.kill();
        run->process.waitForProcessToFinish (2000);

        // Something the child started may still hold its error output open;
        // the reader then finishes by itself later, and keeps the run alive.
        if (run->waitUntilDrained (std::chrono::steady_clock::now() + std::chrono::seconds (2)))
            reader.join();
        else
            reader.detach();

        return juce::Result::fail (program + " took too long.");
    }

    reader.join();

    if (run->process.getExitCode() != 0)
        return juce::Result::fail (program + " failed: " + run->errorOutput.toString().trim());

    return juce::Result::ok();
}

} // namespace dorvel::updater
