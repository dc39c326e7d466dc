/*
 * Checks that zips from many writers, and zips built byte by byte, unpack and install to the same
 * tree that the unzip tool makes of them. For each case and layout, makeTree builds a release
 * tree, the case's make function writes the archive, and unzipAsReference extracts it and brings
 * its modes and names into line with the engine's. unpackArchive and installUpdate then produce
 * the installed tree, and the snapshots of both trees are compared line by line. The fixture holds
 * the umask at 022 for each test and restores it afterwards. A second test checks decodeZipName
 * against Python's code page 437 codec.
 */
#include "Updater.h"
#include "ZipArchive.h"

#include "ArchiveMaker.h"
#include "Process.h"
#include "TemporaryFolder.h"
#include "TreeListing.h"
#include "TreeSnapshot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

using namespace dorvel::updater;
using dorvel::test::TemporaryFolder;
using dorvel::test::snapshot;

//==============================================================================
// Release trees as authors lay them out.

enum class Layout { windows, linuxStyle, bundle };

const char* nameOf (Layout layout)
{
    // Anything that is neither windows nor linuxStyle reads as "bundle"; the text only labels the
    // SCOPED_TRACE.
    return layout == Layout::windows ? "Windows layout" : layout == Layout::linuxStyle ? "Linux-style layout" : "bundle";
}

void put (const juce::File& root, const juce::String& path, const juce::String& contents, mode_t mode)
{
    // A failed ASSERT here returns from this helper only: gtest records the failure, but makeTree
    // goes on with the next item.
    const auto file = root.getChildFile (path);
    ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk());
    // Written as UTF-8 with no byte-order mark and "\n" line ends, so the bytes match what the
    // snapshot of the reference reads.
    ASSERT_TRUE (file.replaceWithText (contents, false, false, "\n"));
    // chmod runs after the write, so the mode is exactly the one given, setuid bit included,
    // whatever the umask.
    ASSERT_EQ (::chmod (file.getFullPathName().toRawUTF8(), mode), 0);
}

void putFolder (const juce::File& root, const juce::String& path, mode_t mode)
{
    const auto folder = root.getChildFile (path);
    ASSERT_TRUE (folder.createDirectory().wasOk());
    ASSERT_EQ (::chmod (folder.getFullPathName().toRawUTF8(), mode), 0);
}

void putLink (const juce::File& root, const juce::String& path, const juce::String& target)
{
    const auto link = root.getChildFile (path);
    ASSERT_TRUE (link.getParentDirectory().createDirectory().wasOk());
    // The target is stored as the relative text given, so the link resolves inside the tree
    // wherever it is packed or unpacked; false makes creation fail rather than replace an existing
    // item.
    ASSERT_TRUE (juce::File::createSymbolicLink (link, target, false));
}

/** Folders that lack the owner's write or search bit are set last, once
    everything is in them, as a packer's tree may hold them.
*/
void makeTree (Layout layout, const juce::File& root)
{
    ASSERT_TRUE (root.createDirectory().wasOk());

    if (layout == Layout::windows)
    {
        // No mode bits beyond 0644, as a Windows release carries none worth keeping; Logs is an
        // empty folder, so the archive has to record the folder itself.
        put (root, "Dorvel.exe", "new program", 0644);
        put (root, "Plugins/Reverb.dll", "reverb", 0644);
        put (root, juce::String::fromUTF8 ("Presets/Crème Brûlée.preset"), "dessert", 0644);
        put (root, "Sounds/Grand Piano.sfz", "piano", 0644);
        put (root, "Licenses/LICENSE.txt", "licence", 0644);
        putFolder (root, "Logs", 0755);
    }
    else if (layout == Layout::linuxStyle)
    {
        // Modes cover the cases the engine must handle: a setuid helper, owner-only and read-only
        // files, 0666 and 0777 files the umask must trim, and a relative library link.
        put (root, "Dorvel.exe", "new program", 0755);
        put (root, "bin/dorvel-cli", "#!/bin/sh\necho cli", 0755);
        put (root, "bin/dorvel-helper", "never setuid once unpacked", 04755);
        put (root, "lib/libdorvel.so.1", "library", 0644);
        putLink (root, "lib/libdorvel.so", "libdorvel.so.1");
        put (root, "scripts/run.sh", "#!/bin/sh\nexec ../Dorvel.exe", 0755);
        put (root, "scripts/owner-only.sh", "#!/bin/sh\ntrue", 0700);
        put (root, "share/read-only.txt", "read only", 0444);
        put (root, "share/everyone-writes.txt", "the umask decides", 0666);
        put (root, "share/everyone-runs", "#!/bin/sh\ntrue", 0777);
        put (root, "private/secret.txt", "secret", 0600);
        put (root, "sealed/inside.txt", "in a folder without write permission", 0644);
        // Folder modes are set only here: with 0555 on sealed first, put could not write
        // sealed/inside.txt. createDirectory on an existing folder still succeeds.
        putFolder (root, "private", 0700);
        putFolder (root, "sealed", 0555);
    }
    else
    {
        // A framework's usual links: Versions/Current points at A, and the top-level names go
        // through Current, so links to links must survive the trip.
        const juce::String framework = "Dorvel.app/Contents/Frameworks/DorvelCore.framework/";
        put (root, "Dorvel.app/Contents/MacOS/Dorvel", "new program", 0755);
        put (root, "Dorvel.app/Contents/Info.plist", "<plist/>", 0644);
        put (root, "Dorvel.app/Contents/Resources/Dorvel.icns", "icon", 0644);
        put (root, framework + "Versions/A/DorvelCore", "core", 0755);
        put (root, framework + "Versions/A/Resources/Info.plist", "<plist/>", 0644);
        putLink (root, framework + "Versions/Current", "A");
        putLink (root, framework + "DorvelCore", "Versions/Current/DorvelCore");
        putLink (root, framework + "Resources", "Versions/Current/Resources");
    }
}

//==============================================================================
// Zips that no tool here writes, made entry by entry.

struct HandMadeEntry
{
    // Written as raw bytes, not re-encoded, so names in other encodings can be stored.
    std::string name;                   // the bytes stored
    juce::String content;
    bool deflated = false;
    // Goes into the high byte of the central record's version-made-by field.
    int host = 0;                       // 0: MS-DOS and Windows; 3: Unix
    // For host 3, the mode in the high 16 bits (see unixAttributes); for host 0, the MS-DOS
    // attribute bits in the low byte.
    juce::uint32 attributes = 0;        // external attributes
    bool markedUtf8 = false;
    std::string unicodePath;            // an Info-ZIP Unicode Path field's name, when not empty
    bool unicodePathMatches = true;     // whether its CRC-32 is that of the stored name
};

juce::MemoryBlock unicodePathField (const HandMadeEntry& entry)
{
    // With no Unicode path the block stays empty, so the headers declare an extra length of 0.
    juce::MemoryOutputStream field;

    if (entry.unicodePath.empty())
        return {};

    // The field's CRC-32 is taken over the stored name's bytes, not over the Unicode name.
    const auto nameCrc = dorvel::test::crc32Of (entry.name.data(), entry.name.size());
    field.writeShort (0x7075);
    // Data size is 1 version byte plus 4 CRC bytes plus the name: a 27-byte name gives 32.
    field.writeShort ((short) (5 + entry.unicodePath.size()));
    field.writeByte (1);
    // Flipping the lowest bit makes the CRC disagree with the stored name, the case of a name
    // changed after the field was written.
    field.writeInt ((int) (entry.unicodePathMatches ? nameCrc : nameCrc ^ 1));
    field.write (entry.unicodePath.data(), entry.unicodePath.size());
    return field.getMemoryBlock();
}

bool writeHandMadeZip (const juce::File& file, const std::vector<HandMadeEntry>& entries)
{
    // out collects local headers and data in archive order; directory collects the matching
    // central records, joined by endZip.
    juce::MemoryOutputStream out, directory;

    for (const auto& entry : entries)
    {
        const juce::MemoryBlock data (entry.content.toRawUTF8(), entry.content.getNumBytesAsUTF8());
        juce::MemoryOutputStream stored;

        if (entry.deflated)
        {
            // Raw deflate with no zlib or gzip wrapper, as method 8 expects. The brace block ends
            // the compressor before stored is read, so all of its output is in stored by then.
            juce::GZIPCompressorOutputStream deflate (stored, 9, juce::GZIPCompressorOutputStream::windowBitsRaw);
            deflate << data;
        }
        else
        {
            stored << data;
        }

        // The CRC is over the uncompressed bytes, and the uncompressed size in the headers is
        // data's size, not stored's.
        const auto crc = dorvel::test::crc32Of (data.getData(), data.getSize());
        const auto extra = unicodePathField (entry);
        // Bit 11 of the general-purpose flags marks the name and comment as UTF-8.
        const auto flags = (short) (entry.markedUtf8 ? 1 << 11 : 0);
        // Taken before the local header is written: the central record points back at it.
        const auto offset = (int) out.getPosition();

        // The run of fields that local header and central record share, from version-needed
        // through extra length, written by one lambda so both agree: version 2.0, flags, method 8
        // or 0, time 0, date, CRC, both sizes, name and extra lengths.
        const auto writeCommon = [&] (juce::MemoryOutputStream& to)
        {
            to.writeShort (20);
            to.writeShort (flags);
            to.writeShort (entry.deflated ? 8 : 0);
            to.writeShort (0);
            to.writeShort (0x5a21);                  // 1 September 2025
            to.writeInt ((int) crc);
            to.writeInt ((int) stored.getDataSize());
            to.writeInt ((int) data.getSize());
            to.writeShort ((short) entry.name.size());
            to.writeShort ((short) extra.getSize());
        };

        out.writeInt (0x04034b50);
        writeCommon (out);
        out.write (entry.name.data(), entry.name.size());
        out << extra << stored.getMemoryBlock();

        directory.writeInt (0x02014b50);
        // Host in the high byte, 20 in the low: host 3 gives 0x0314, host 0 gives 0x0014.
        directory.writeShort ((short) (entry.host << 8 | 20));
        writeCommon (directory);
        // Comment length, starting disk number and internal attributes, all zero.
        directory.writeShort (0);
        directory.writeShort (0);
        directory.writeShort (0);
        directory.writeInt ((int) entry.attributes);
        directory.writeInt (offset);
        directory.write (entry.name.data(), entry.name.size());
        // The extra field goes into both headers, so a reader that checks only one of them still
        // finds it.
        directory << extra;
    }

    return dorvel::test::endZip (file, out, directory, entries.size());
}

// The MS-DOS directory and archive attribute bits, for entries from a Windows host.
constexpr juce::uint32 dosFolder = 0x10, dosArchive = 0x20;

// Example: S_IFREG | 0755 is 0100755, which shifted gives 0x81ED0000.
juce::uint32 unixAttributes (mode_t mode)     { return (juce::uint32) mode << 16; }

//==============================================================================
/** The 70,000-entry release and its zip, made once into the build folder and
    kept there for later runs: more entries than the end record's 16 bits
    can count, so Info-ZIP's zip writes zip64 records.
*/
juce::String makeManyEntriesZip (const juce::File& archive)
{
    const juce::File fixtures (DORVEL_TEST_FIXTURES);
    const auto cached = fixtures.getChildFile ("70000-entries.zip");

    // When the cached zip is present it is copied as it stands; the tree is built and packed only
    // when it is missing.
    if (! cached.existsAsFile())
    {
        TemporaryFolder work;
        const auto tree = work / "tree";
        tree.getChildFile ("Dorvel.exe").create();
        tree.getChildFile ("Dorvel.exe").replaceWithText ("new program");

        for (int folder = 0; folder < 70; ++folder)
        {
            // Folders named 00 to 69, each with 1000 small files: with Dorvel.exe, 70,001 files,
            // plus the folders.
            const auto data = tree.getChildFile ("Data/" + juce::String (folder).paddedLeft ('0', 2));
            data.createDirectory();

            for (int i = 0; i < 1000; ++i)
                if (! data.getChildFile (juce::String (i) + ".txt").replaceWithText (juce::String (folder * 1000 + i)))
                    return "couldn't make the tree for the 70,000-entry zip";
        }

        fixtures.createDirectory();
        // zip writes under a partial name, and only a finished zip is moved to the cached name;
        // the partial file is deleted first because zip adds to an existing archive instead of
        // starting afresh.
        const auto partial = fixtures.getChildFile ("70000-entries.partial.zip");
        partial.deleteFile();
        // Paths go in as $1 and $2 after "sh" as $0, so they are never spliced into the command
        // text and need no quoting of their own.
        const auto packed = dorvel::test::runProcess ({ "sh", "-c", "cd \"$1\" && zip -qr \"$2\" .", "sh",
                                                        tree.getFullPathName().toStdString(),
                                                        partial.getFullPathName().toStdString() }, {}, {}, 300000);

        if (packed.exitCode != 0 || ! partial.moveFileTo (cached))
            return "zip failed: " + juce::String (packed.error);
    }

    // Each case gets its own copy; an empty string means success, as the Case make functions
    // promise.
    return cached.copyFileTo (archive) ? juce::String() : juce::String ("couldn't copy the 70,000-entry zip");
}

//==============================================================================
/** Whether unzip, the reference, reads the names of an archive as the zip
    format means them. Where it doesn't, its names are mended before the
    comparison, and only its names.
*/
enum class UnzipNames
{
    right,
    asLatin1,           // it turns code page 437 into ISO 8859-1 bytes, not UTF-8
    wrongWhenMarked     // it ignores the UTF-8 flag on an entry from a non-Unix host
};

struct Case
{
    // Also the name handed to isInstalled, and the source of the case's work-folder name.
    const char* what;
    std::vector<Layout> layouts;

    /** Writes the archive from the tree (which a hand-made zip ignores);
        returns why it couldn't, or the reason to skip the case.
    */
    std::function<juce::String (const juce::File& tree, const juce::File& archive)> make;
    UnzipNames unzipNames = UnzipNames::right;
    // Set only for jar, whose tool may be absent; the other tools must be present, or their case
    // fails.
    bool skipWhenToolIsMissing = false;
};

/** Runs a shell command line with $1 the tree and $2 the archive. */
std::function<juce::String (const juce::File&, const juce::File&)> tool (std::string commandLine)
{
    // The command line is captured by value, since the lambda outlives this call; "sh" fills $0,
    // leaving $1 for the tree and $2 for the archive.
    return [commandLine] (const juce::File& tree, const juce::File& archive)
    {
        const auto result = dorvel::test::runProcess ({ "sh", "-c", commandLine, "sh", tree.getFullPathName().toStdString(),
                                                        archive.getFullPathName().toStdString() }, {}, {}, 120000);
        return result.exitCode == 0 ? juce::String() : juce::String (commandLine + " failed: " + result.error);
    };
}

std::function<juce::String (const juce::File&, const juce::File&)> handMade (std::vector<HandMadeEntry> entries)
{
    // The entries are copied into the lambda; the tree argument is ignored, so the tree built for
    // the case plays no part in the archive.
    return [entries] (const juce::File&, const juce::File& archive)
    {
        return writeHandMadeZip (archive, entries) ? juce::String() : juce::String ("couldn't write the zip");
    };
}

//==============================================================================
class ZipWritersTest : public ::testing::Test
{
protected:
    // A fixed umask of 022 makes the modes that unzip and the engine give comparable from run to
    // run.
    void SetUp() override       { previousUmask = ::umask (022); }
    void TearDown() override    { ::umask (previousUmask); }

    /** What unzip makes of the archive, under the umask: unzip keeps a Unix
        entry's group and others' write bits whatever the umask, where the
        engine leaves the umask the last word, as it does for every file.
    */
    static void unzipAsReference (const juce::File& archive, const juce::File& folder, UnzipNames names)
    {
        ASSERT_TRUE (folder.createDirectory().wasOk());
        const auto unzipped = dorvel::test::runProcess ({ "unzip", "-q", archive.getFullPathName().toStdString(),
                                                          "-d", folder.getFullPathName().toStdString() }, {}, {}, 120000);
        ASSERT_EQ (unzipped.exitCode, 0) << unzipped.error;

        namespace fs = std::filesystem;
        std::vector<fs::path> items;

        // All paths are gathered first, as renaming items during the walk would upset the
        // iterator.
        for (const auto& item : fs::recursive_directory_iterator (folder.getFullPathName().toStdString()))
            items.push_back (item.path());

        // Deepest first, so that a rename leaves the paths still to visit valid.
        for (auto item = items.rbegin(); item != items.rend(); ++item)
        {
            struct stat info {};
            ASSERT_EQ (::lstat (item->c_str(), &info), 0);

            // Masking with 07755 clears group and others' write bits as the umask does: 0666
            // becomes 0644, 0777 becomes 0755, and 04755 keeps its setuid bit. Links are skipped
            // because chmod would change their targets.
            if (! S_ISLNK (info.st_mode))
                ::chmod (item->c_str(), info.st_mode & 07755);

            const auto name = item->filename().string();

            // Only names that aren't valid UTF-8 are renamed: each byte is read as a code point,
            // so byte 0xE8 becomes U+00E8, written as C3 A8.
            if (names == UnzipNames::asLatin1 && ! juce::CharPointer_UTF8::isValidString (name.c_str(), (int) name.size()))
            {
                juce::String decoded;

                for (const auto byte : name)
                    decoded += juce::String::charToString ((juce::juce_wchar) (juce::uint8) byte);

                fs::rename (*item, item->parent_path() / decoded.toStdString());
            }
        }
    }

    mode_t previousUmask = 0;
};

/** The lines of a snapshot below prefix, or all of them. */
juce::StringArray linesBelow (const juce::StringArray& lines, const juce::String& prefix)
{
    juce::StringArray below;

    for (const auto& line : lines)
        if (prefix.isEmpty() || line.startsWith (prefix))
            below.add (line);

    return below;
}

/** Whether a snapshot's line names its item in ASCII: the snapshot writes a
    byte that isn't UTF-8 as "\xNN".
*/
bool isAscii (const juce::String& line)
{
    // Both checks are needed: a line can be plain ASCII and still hold an undecodable byte, since
    // the snapshot writes it as "\xNN".
    return juce::CharPointer_ASCII::isValidString (line.toRawUTF8(), (int) line.getNumBytesAsUTF8())
        && ! line.contains ("\\x");
}

//==============================================================================
TEST_F (ZipWritersTest, EveryWritersZipInstallsAsUnzipUnpacksIt)
{
    const std::vector<Layout> allLayouts { Layout::windows, Layout::linuxStyle, Layout::bundle };
    // The literal is split after \x82 so that the e isn't read as a further hex digit of that
    // escape.
    const auto cp437Name = std::string ("Presets/Cr\x8ame Br\x96l\x82" "e.preset");

    // The hand-made cases cover what the tools here don't write: unmarked names in a DOS code
    // page, Unicode Path fields (the last with a CRC that disagrees with its stored name), and
    // Windows host entries with the UTF-8 flag and no Unix modes.
    const std::vector<Case> cases = {
        { "Info-ZIP zip -r (links followed)",  allLayouts, tool ("cd \"$1\" && zip -qr \"$2\" .") },
        { "Info-ZIP zip -r -y (links kept)",   allLayouts, tool ("cd \"$1\" && zip -qry \"$2\" .") },
        { "Info-ZIP zip -fz (zip64 records)",  allLayouts, tool ("cd \"$1\" && zip -qry -fz \"$2\" .") },
        { "Python zipfile",                    allLayouts, tool ("cd \"$1\" && python3 -c '\n"
                                                                 "import os, sys, zipfile\n"
                                                                 "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED) as z:\n"
                                                                 "    for root, folders, files in os.walk(\".\"):\n"
                                                                 "        for name in sorted(folders + files):\n"
                                                                 "            z.write(os.path.join(root, name))\n"
                                                                 "' \"$2\"") },
        { "Python shutil.make_archive",        allLayouts, tool ("python3 -c 'import shutil, sys; shutil.make_archive(sys.argv[2][:-4], \"zip\", sys.argv[1])' \"$1\" \"$2\"") },
        { "bsdtar -a, with ./",                allLayouts, tool ("bsdtar -a -cf \"$2\" -C \"$1\" .") },
        { "7-Zip",                             allLayouts, tool ("cd \"$1\" && 7z a -tzip -bd -bso0 -bsp0 \"$2\" .") },
        { "jar",                               allLayouts, tool ("jar cf \"$2\" -C \"$1\" ."), UnzipNames::wrongWhenMarked, true },
        { "Info-ZIP zip, 70,000 entries (zip64)", { Layout::windows },
          [] (const juce::File&, const juce::File& archive) { return makeManyEntriesZip (archive); } },
        { "DOS code page 437 names, unmarked", { Layout::windows }, handMade ({
              { "Dorvel.exe", "new program", true, 0, dosArchive },
              { "Presets/", "", false, 0, dosFolder },
              { cp437Name, "dessert", true, 0, dosArchive } }), UnzipNames::asLatin1 },
        { "Info-ZIP Unicode Path fields",      { Layout::windows }, handMade ({
              { "Dorvel.exe", "new program", false, 3, unixAttributes (S_IFREG | 0755) },
              { "Presets/Creme Brulee.preset", "dessert", false, 3, unixAttributes (S_IFREG | 0644), false,
                juce::String::fromUTF8 ("Presets/Crème Brûlée.preset").toStdString() },
              { "Presets/Stale.preset", "stale", false, 3, unixAttributes (S_IFREG | 0644), false,
                "Presets/Renamed since.preset", false } }) },
        { "Windows-style, no Unix modes",      { Layout::windows }, handMade ({
              { "Dorvel.exe", "new program", true, 0, dosArchive },
              { "Plugins/", "", false, 0, dosFolder },
              { "Plugins/Reverb.dll", "reverb", true, 0, dosArchive },
              { juce::String::fromUTF8 ("Presets/Crème Brûlée.preset").toStdString(), "dessert", true, 0, dosArchive, true },
              { "Logs/", "", false, 0, dosFolder } }), UnzipNames::wrongWhenMarked },
    };

    TemporaryFolder temp;
    const ChangesLeft none;

    for (const auto& c : cases)
    {
        for (const auto layout : c.layouts)
        {
            SCOPED_TRACE (juce::String (c.what) + ", " + nameOf (layout));
            // Only letters and digits of the case name, plus the layout's number, so each case and
            // layout gets a folder of its own: "jar" with the bundle layout gives "jar-2".
            const auto work = temp / (juce::String (c.what).retainCharacters ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")
                                       + "-" + juce::String ((int) layout));
            const auto tree = work.getChildFile ("tree");
            const auto archive = work.getChildFile ("Release.zip");
            const auto unpacked = work.getChildFile ("unpacked");
            const auto reference = work.getChildFile ("unzip");

            if (c.skipWhenToolIsMissing && ! dorvel::test::isInstalled (c.what))
            {
                std::cout << "Skipped " << c.what << ": it isn't installed here." << std::endl;
                continue;
            }

            makeTree (layout, tree);
            const auto made = c.make (tree, archive);
            ASSERT_TRUE (made.isEmpty()) << made;

            unzipAsReference (archive, reference, c.unzipNames);

            const auto result = unpackArchive (archive, unpacked);
            ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();

            // The installation it replaces.
            const auto windowsLayout = layout != Layout::bundle;
            const auto applications = work.getChildFile ("Applications");
            const auto install = windowsLayout ? work.getChildFile ("install") : applications.getChildFile ("Dorvel.app");
            const auto installed = windowsLayout ? install : applications;
            // An empty program file gives installUpdate an installation to replace.
            ASSERT_TRUE (install.getChildFile (windowsLayout ? "Dorvel.exe" : "Contents/MacOS/Dorvel").create().wasOk());

            const auto installedResult = installUpdate (unpacked, install, windowsLayout);
            ASSERT_TRUE (installedResult.wasOk()) << installedResult.getErrorMessage();

            // A bundle's archive may hold more than the bundle (jar's manifest).
            const auto prefix = windowsLayout ? juce::String() : juce::String ("Dorvel.app");
            auto expected = linesBelow (snapshot (reference), prefix);
            auto actual = linesBelow (snapshot (installed), prefix);

            // unzip's ASCII lines are kept, and its non-ASCII lines are replaced by the packed
            // tree's own, since unzip misreads only those names here.
            if (c.unzipNames == UnzipNames::wrongWhenMarked)
            {
                // What unzip names otherwise is compared with the tree packed.
                juce::StringArray mended;

                for (const auto& line : expected)
                    if (isAscii (line))
                        mended.add (line);

                // The hand-made Windows-style zip holds the tree's one such
                // file, with the same contents.
                for (const auto& line : linesBelow (snapshot (tree), prefix))
                    if (! isAscii (line))
                        mended.add (line);

                // Sorted case-sensitively, as the two parts were appended apart from each other.
                mended.sort (false);
                expected = mended;
            }

            EXPECT_EQ (actual, expected);
            // At least three lines, so two empty snapshots can't pass as equal.
            EXPECT_GE (actual.size(), 3);
        }
    }
}

//==============================================================================
// Every byte of code page 437 beyond ASCII, read as Python's codec reads it.
TEST (ZipNamesTest, AnUnmarkedNameThatIsntUtf8IsReadAsCodePage437)
{
    std::string allHighBytes;

    // All 128 bytes from 0x80 to 0xff, in one name that is not valid UTF-8.
    for (int byte = 0x80; byte <= 0xff; ++byte)
        allHighBytes += (char) byte;

    // Python decodes the same bytes with its cp437 codec and writes them as UTF-8 bytes, so the
    // expected text isn't written out here.
    const auto python = dorvel::test::runProcess ({ "python3", "-c", "import sys; sys.stdout.buffer.write(bytes(range(0x80, 0x100)).decode('cp437').encode('utf-8'))" }, {});
    ASSERT_EQ (python.exitCode, 0) << python.error;

    // Unmarked and not valid UTF-8, so the name must be read as code page 437.
    EXPECT_EQ (decodeZipName (allHighBytes, false, std::nullopt), python.output);
    EXPECT_EQ (decodeZipName ("Cr\xc3\xa8me.preset", false, std::nullopt), "Cr\xc3\xa8me.preset") << "UTF-8 stays as it is";
    EXPECT_EQ (decodeZipName ("Cr\x8ame.preset", true, std::nullopt), "Cr\x8ame.preset") << "a name marked as UTF-8 is taken as it stands";
}

} // namespace
