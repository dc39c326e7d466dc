/*
 * Tests that releases packed by many tar writers install exactly as the system's tar unpacks them.
 * Each of the three layouts is built twice on disk by makeTree, a full tree and one without what
 * the plain POSIX form can't hold, and is then packed once per row of writers() plus a hand-built
 * macOS-style pax archive. Each row checks the archive for signs of its format, unpacks it with
 * the system's tar as the reference, then runs unpackArchive and installUpdate over an earlier
 * installation and compares snapshots. A second fixture runs read-only releases through the probe
 * as the user nobody, making each rename fail in turn. All paths live under the fixture's temp
 * folder, and rows use numbered subfolders so no two runs share one.
 */
#include "Updater.h"

#include "ArchiveMaker.h"
#include "Probe.h"
#include "Process.h"
#include "TemporaryFolder.h"
#include "TreeSnapshot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Real releases, packed at test time by the tools that release authors use,
// go through the engine as an update does (unpack, then install) and must
// land exactly as the system's tar unpacks the same archive: every file with
// its contents and mode, every link with its target.
namespace
{

using namespace dorvel::updater;
using dorvel::test::Probe;
using dorvel::test::ProbeOptions;
using dorvel::test::TemporaryFolder;
using dorvel::test::giveToNobody;
using dorvel::test::isInstalled;
using dorvel::test::paxRecord;
using dorvel::test::runProcess;
using dorvel::test::snapshot;

//==============================================================================
/** One item of a release tree as it is made on disk. */
struct TreeItem
{
    // fileWithHoles items take no contents: makeFileWithHoles writes a fixed sparse megabyte
    // instead.
    enum class Kind { file, folder, link, fileWithHoles };

    juce::String path;
    Kind kind = Kind::file;
    juce::String contents;      // a link's target
    // Applied with chmod to files and files with holes only; links keep their own mode, and
    // folders all get makeTree's folderMode at the end.
    int mode = 0644;
};

/** A name of more than 100 bytes that the POSIX header can hold only by
    splitting it into its prefix and name, and one whose last part alone is
    longer than 100 bytes, which no plain header holds; a link target longer
    than a header's 100 bytes too. Writers of the plain POSIX form only get
    the first.
*/
const auto longFolder = juce::String::repeatedString ("Vendor Suite ", 5);
// longFolder is 13 × 5 = 65 bytes and longFile 10 × 7 + 8 = 78, so "longFolder/longFile" is 144
// bytes: too long for the 100-byte name field, but each part fits, so a POSIX header can split it
// into prefix and name.
const auto longFile = juce::String::repeatedString ("Expansion ", 7) + "Pack.dll";
// 24 × 5 + 4 = 124 bytes in a single path part, which no prefix split can bring under 100; only
// the forms with long-name records can store it.
const auto longPart = juce::String::repeatedString ("Grand Piano Multisample ", 5) + ".sfz";

// Everything sits under one top folder, so newRootIn finds Dorvel.exe one level down and the
// install takes that folder as the new root; LICENSE.txt is read-only (0444) to check that file
// modes come through.
std::vector<TreeItem> windowsTree (bool plainPosixOnly)
{
    const juce::String top = "Dorvel-1.2/";
    std::vector<TreeItem> items {
        { top + "Dorvel.exe",                                   TreeItem::Kind::file, "new program", 0755 },
        { top + "Dorvel.dll",                                   TreeItem::Kind::file, "new library" },
        { top + "Licenses",                                     TreeItem::Kind::folder, {}, 0755 },
        { top + "Licenses/LICENSE.txt",                         TreeItem::Kind::file, "licence", 0444 },
        { top + "Plugins/" + longFolder + "/" + longFile,       TreeItem::Kind::file, "plugin" },
        { top + "Data/Samples.bin",                             TreeItem::Kind::fileWithHoles },
    };

    // These items need a long single name part or a link target over 100 bytes ("../Plugins/" +
    // 144 = 155 bytes), which plain POSIX writers can't store, so their tree leaves them out.
    if (! plainPosixOnly)
    {
        items.push_back ({ top + "Data/" + longPart,            TreeItem::Kind::file, "samples" });
        items.push_back ({ top + "Data/latest-plugin",          TreeItem::Kind::link, "../Plugins/" + longFolder + "/" + longFile });
    }

    return items;
}

// Items sit at the archive's top, so the new root is the unpacked folder itself; the links chain
// library names and point at folders (libdir, bin/lib), all with relative targets.
std::vector<TreeItem> linuxTree (bool plainPosixOnly)
{
    std::vector<TreeItem> items {
        { "Dorvel.exe",                                         TreeItem::Kind::file, "new program", 0755 },
        { "bin/dorvel-helper",                                  TreeItem::Kind::file, "#!/bin/sh\nexit 0\n", 0755 },
        { "lib/libdorvel.so.1.2.3",                             TreeItem::Kind::file, "shared library", 0755 },
        { "lib/libdorvel.so.1",                                 TreeItem::Kind::link, "libdorvel.so.1.2.3" },
        { "lib/libdorvel.so",                                   TreeItem::Kind::link, "libdorvel.so.1" },
        { "libdir",                                             TreeItem::Kind::link, "lib" },
        { "bin/lib",                                            TreeItem::Kind::link, "../lib" },
        { "share/doc/dorvel/README",                            TreeItem::Kind::file, "read me" },
        { "share/dorvel/" + longFolder + "/" + longFile,        TreeItem::Kind::file, "plugin" },
        { "share/dorvel/samples.bin",                           TreeItem::Kind::fileWithHoles },
    };

    if (! plainPosixOnly)
    {
        items.push_back ({ "share/dorvel/" + longPart,          TreeItem::Kind::file, "samples" });
        items.push_back ({ "share/dorvel/latest-plugin",        TreeItem::Kind::link, longFolder + "/" + longFile });
    }

    return items;
}

// The new root is the Dorvel.app folder; Versions/Current and the DorvelCore link form a chain of
// two relative links inside the framework.
std::vector<TreeItem> bundleTree (bool plainPosixOnly)
{
    const juce::String contents = "Dorvel.app/Contents/", framework = contents + "Frameworks/DorvelCore.framework/";
    std::vector<TreeItem> items {
        { contents + "MacOS/Dorvel",                            TreeItem::Kind::file, "new program", 0755 },
        { contents + "Info.plist",                              TreeItem::Kind::file, "<plist/>" },
        { framework + "Versions/A/DorvelCore",                  TreeItem::Kind::file, "core", 0755 },
        { framework + "Versions/Current",                       TreeItem::Kind::link, "A" },
        { framework + "DorvelCore",                             TreeItem::Kind::link, "Versions/Current/DorvelCore" },
        { contents + "Resources/" + longFolder + "/" + longFile, TreeItem::Kind::file, "plugin" },
        { contents + "Resources/Samples.bin",                   TreeItem::Kind::fileWithHoles },
    };

    if (! plainPosixOnly)
    {
        items.push_back ({ contents + "Resources/" + longPart,  TreeItem::Kind::file, "samples" });
        items.push_back ({ contents + "Resources/latest-plugin", TreeItem::Kind::link, longFolder + "/" + longFile });
    }

    return items;
}

// One release shape under test: its tree builder, whether it is installed as "windows" or as
// "bundle", and a folder that an earlier installation already holds.
struct Layout
{
    const char* name;
    std::function<std::vector<TreeItem> (bool)> tree;
    bool windows;
    const char* replacedFolder;     // in the installation, a folder that the release has too
};

// Each layout runs against every writer row and in both read-only tests.
const Layout layouts[] = {
    { "Windows layout",     windowsTree, true,  "Licenses" },
    { "Linux-style layout", linuxTree,   true,  "lib" },
    { "bundle",             bundleTree,  false, "Contents/MacOS" },
};

/** A megabyte with a few bytes in its middle and holes around them, which
    tools that look for holes store as a sparse file.
*/
bool makeFileWithHoles (const juce::File& file)
{
    // O_TRUNC so a file left from an earlier step starts empty before it is sized.
    const auto fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    if (fd < 0)
        return false;

    const char middle[] = "some bytes in the middle";
    // ftruncate to 1 << 20 = 1048576 bytes leaves the whole file a hole, then pwrite puts 25 bytes
    // (the text and its NUL) at offset 500000, holes on both sides; pwrite runs only if ftruncate
    // worked.
    const auto written = ::ftruncate (fd, 1 << 20) == 0 && ::pwrite (fd, middle, sizeof (middle), 500000) == (ssize_t) sizeof (middle);
    // close runs even after a failed write, so the descriptor is always released; success needs
    // both.
    return ::close (fd) == 0 && written;
}

/** Folders get their modes last, so that a read-only one is filled first. */
bool makeTree (const juce::File& root, const std::vector<TreeItem>& items, int folderMode)
{
    // Items can come in any order, since each one's parent folders are made as needed.
    for (const auto& item : items)
    {
        const auto file = root.getChildFile (item.path);

        // createDirectory makes every missing folder above the item too.
        if (! file.getParentDirectory().createDirectory())
            return false;

        const auto made = [&]
        {
            switch (item.kind)
            {
                case TreeItem::Kind::folder:         return file.createDirectory().wasOk();
                case TreeItem::Kind::file:           return file.replaceWithText (item.contents);
                case TreeItem::Kind::link:           return ::symlink (item.contents.toRawUTF8(), file.getFullPathName().toRawUTF8()) == 0;
                case TreeItem::Kind::fileWithHoles:  return makeFileWithHoles (file);
            }

            // Reached by no listed kind; only there so the lambda returns on every path.
            return false;
        }();

        // Links and folders skip chmod here: chmod would follow a link to its target, and folders
        // are handled below so that read-only ones are filled first.
        if (! made || (item.kind != TreeItem::Kind::link && item.kind != TreeItem::Kind::folder
                       && ::chmod (file.getFullPathName().toRawUTF8(), (mode_t) item.mode) != 0))
            return false;
    }

    // FollowSymlinks::no keeps the walk out of linked folders such as libdir, so only real folders
    // are listed.
    auto folders = root.findChildFiles (juce::File::findDirectories, true, "*", juce::File::FollowSymlinks::no);
    // The root is not among its own children, so it is added to get folderMode too; with 0555 the
    // top folder is read-only as well.
    folders.add (root);

    // chmod needs only search permission on parents, which 0555 keeps, so folders made read-only
    // earlier in the list don't stop later ones.
    for (const auto& folder : folders)
        if (::chmod (folder.getFullPathName().toRawUTF8(), (mode_t) folderMode) != 0)
            return false;

    return true;
}

//==============================================================================
// A macOS-style pax archive, as bsdtar on a Mac writes one: every entry has
// extended attributes in its extended header, whose values are binary bytes.
// No tool here writes those.

juce::MemoryBlock textBytes (const juce::String& text)
{
    // The string's bytes without a terminating NUL, as a pax record value.
    return { text.toRawUTF8(), text.getNumBytesAsUTF8() };
}

// Walks the tree depth first; each entry gets a pax 'x' header with its records, then a tar header
// with its real mode, then its data, each padded to 512 bytes.
bool writeMacStyleTarGz (const juce::File& root, const juce::File& archive)
{
    // sizeof takes the whole array, so NUL bytes inside the value don't cut it short as a C string
    // would.
    static const char provenance[] = { 1, 2, 0, 0, '\n', '=', (char) 0xff, (char) 0x8c, 0, 0x7f, 'q', 0 };
    const juce::MemoryBlock attribute (provenance, sizeof (provenance));

    juce::MemoryOutputStream tar;

    // Pads to the next 512-byte block: at 1300 bytes, 1300 % 512 = 276 and 512 − 276 = 236 zeros
    // make 1536; the outer % 512 adds none when already aligned.
    const auto padTo512 = [&tar]
    {
        const char zeros[512] = {};
        tar.write (zeros, (512 - tar.getDataSize() % 512) % 512);
    };

    // A std::function so that the lambda can call itself for a folder's children.
    std::function<bool (const std::string&, const std::string&)> add = [&] (const std::string& path, const std::string& relative)
    {
        struct stat info {};

        if (::lstat (path.c_str(), &info) != 0)
            return false;

        // Folders get a trailing slash, as tar names them.
        const auto name = juce::String::fromUTF8 (relative.c_str()) + (S_ISDIR (info.st_mode) ? "/" : "");
        juce::String target;

        if (S_ISLNK (info.st_mode))
        {
            // A link's st_size is its target's length; the extra byte gives readlink room.
            std::vector<char> bytes ((size_t) info.st_size + 1);
            const auto length = ::readlink (path.c_str(), bytes.data(), bytes.size());
            target = juce::String::fromUTF8 (bytes.data(), (int) length);
        }

        juce::MemoryBlock data;

        if (S_ISREG (info.st_mode))
            juce::File (juce::String::fromUTF8 (path.c_str())).loadFileAsData (data);

        juce::MemoryOutputStream records;

        // The header's name field keeps 99 bytes below, so names of 100 bytes or more are given in
        // full in a path record.
        if (name.getNumBytesAsUTF8() >= 100)
            records << paxRecord ("path", textBytes (name));

        if (target.getNumBytesAsUTF8() >= 100)
            records << paxRecord ("linkpath", textBytes (target));

        records << paxRecord ("LIBARCHIVE.xattr.com.apple.provenance", attribute);
        records << paxRecord ("SCHILY.xattr.com.apple.provenance", attribute);
        records << paxRecord ("SCHILY.xattr.com.apple.quarantine", textBytes ("0081;00000000;Safari;"));

        // Only the last 80 characters go in the pax header's name, so with "./PaxHeaders/" (13
        // bytes) it stays within 93 bytes of the 100-byte field.
        tar << dorvel::test::tarHeader ("./PaxHeaders/" + name.getLastCharacters (80), 'x', {}, records.getDataSize());
        tar << records.getMemoryBlock();
        padTo512();

        const auto type = S_ISDIR (info.st_mode) ? '5' : S_ISLNK (info.st_mode) ? '2' : '0';
        // Name and target are cut to 99 bytes here; a reader must take the full ones from the
        // records above.
        auto header = dorvel::test::tarHeader (name.substring (0, 99), type, target.substring (0, 99), data.getSize());
        auto* fields = static_cast<char*> (header.getData());
        // The mode field at offset 100 is rewritten with seven octal digits and a NUL, the entry's
        // permission bits, so the checksum must be recomputed after.
        std::snprintf (fields + 100, 8, "%07o", (unsigned) (info.st_mode & 07777));
        dorvel::test::writeTarChecksum (fields);

        tar << header << data;
        padTo512();

        // Children follow their folder's own entry, so an unpacker always meets the folder first.
        if (S_ISDIR (info.st_mode))
            for (const auto& child : dorvel::test::namesIn (path))
                if (! add (path + "/" + child, relative + "/" + child))
                    return false;

        return true;
    };

    const auto rootPath = root.getFullPathName().toStdString();

    for (const auto& child : dorvel::test::namesIn (rootPath))
        if (! add (rootPath + "/" + child, child))
            return false;

    dorvel::test::endTarGz (archive, tar);
    // Success is judged only by the archive existing as a file.
    return archive.existsAsFile();
}

//==============================================================================
/** What a writer row needs to show that the archive has the form the row
    stands for: holes stored as a sparse file, or bytes that only that form
    writes.
*/
struct Evidence
{
    // Checked by the unpacked tar being under 1 MiB, which a stored one-megabyte file alone would
    // exceed.
    bool holesStored = false;
    // Text searched for among the tar's raw bytes; empty means no check.
    juce::String holds = {};
};

struct Writer
{
    const char* name;
    std::vector<std::string> tools;     // all must be installed, or the row is skipped
    // Picks the source tree: true packs the tree without the long name part and long link target.
    bool plainPosixOnly;
    // Called with the source folder, the archive path and a scratch folder; only the git row uses
    // scratch.
    std::function<std::vector<std::string> (const std::string& source, const std::string& archive, const std::string& scratch)> command;
    Evidence evidence = {};
};

std::vector<std::string> shell (const std::string& script, const std::string& source, const std::string& archive,
                                const std::string& scratch = {})
{
    // The "sh" after the script becomes $0, so source, archive and scratch are $1, $2 and $3 in
    // the script.
    return { "sh", "-c", script, "sh", source, archive, scratch };
}

std::vector<std::string> gnuTar (std::vector<std::string> options, const std::string& source, const std::string& archive)
{
    // -C source with "." packs the tree's contents, named from "./", without the source folder's
    // own name.
    std::vector<std::string> command { "tar" };
    command.insert (command.end(), options.begin(), options.end());
    command.insert (command.end(), { "-czf", archive, "-C", source, "." });
    return command;
}

std::vector<std::string> pythonTar (const char* format, const std::string& source, const std::string& archive)
{
    // The script reads source, archive and format from sys.argv[1..3]; getattr turns the format
    // name into the tarfile constant, and arcname '.' keeps names relative.
    return { "python3", "-c",
             "import sys, tarfile\n"
             "with tarfile.open (sys.argv[2], 'w:gz', format=getattr (tarfile, sys.argv[3])) as t:\n"
             "    t.add (sys.argv[1], arcname='.')\n",
             source, archive, format };
}

const std::vector<Writer>& writers()
{
    using Strings = std::vector<std::string>;
    // Holes stored as sparse, with no text to look for.
    const auto holes = Evidence { true };

    // Built once; rows are matched to these entries by name in the test, so each name must be
    // unique.
    static const std::vector<Writer> all {
        { "GNU tar, gnu",           { "tar" }, false, [] (auto& s, auto& a, auto&) { return gnuTar ({ "--format=gnu" }, s, a); } },
        { "GNU tar, oldgnu",        { "tar" }, false, [] (auto& s, auto& a, auto&) { return gnuTar ({ "--format=oldgnu" }, s, a); } },
        { "GNU tar, ustar",         { "tar" }, true,  [] (auto& s, auto& a, auto&) { return gnuTar ({ "--format=ustar" }, s, a); } },
        { "GNU tar, pax",           { "tar" }, false, [] (auto& s, auto& a, auto&) { return gnuTar ({ "--format=pax" }, s, a); } },
        { "GNU tar, posix",         { "tar" }, false, [] (auto& s, auto& a, auto&) { return gnuTar ({ "--format=posix" }, s, a); } },
        { "GNU tar, xattrs",        { "tar", "setfattr" }, false,
          [] (auto& s, auto& a, auto&) { return gnuTar ({ "--format=pax", "--xattrs", "--xattrs-include=*" }, s, a); },
          { false, "SCHILY.xattr.user.dorvel.origin=" } },
        { "GNU tar, gnu -S",        { "tar" }, false, [] (auto& s, auto& a, auto&) { return gnuTar ({ "--format=gnu", "-S" }, s, a); }, holes },
        { "GNU tar, oldgnu -S",     { "tar" }, false, [] (auto& s, auto& a, auto&) { return gnuTar ({ "--format=oldgnu", "-S" }, s, a); }, holes },
        { "GNU tar, pax -S 0.0",    { "tar" }, false,
          [] (auto& s, auto& a, auto&) { return gnuTar ({ "--format=pax", "-S", "--sparse-version=0.0" }, s, a); }, { true, "GNU.sparse.offset=" } },
        { "GNU tar, pax -S 0.1",    { "tar" }, false,
          [] (auto& s, auto& a, auto&) { return gnuTar ({ "--format=pax", "-S", "--sparse-version=0.1" }, s, a); }, { true, "GNU.sparse.map=" } },
        { "GNU tar, pax -S 1.0",    { "tar" }, false,
          [] (auto& s, auto& a, auto&) { return gnuTar ({ "--format=pax", "-S", "--sparse-version=1.0" }, s, a); }, { true, "GNU.sparse.major=1" } },
        { "bsdtar",                 { "bsdtar" }, false,
          [] (auto& s, auto& a, auto&) { return Strings { "bsdtar", "-czf", a, "-C", s, "." }; }, { true, "GNU.sparse.realsize=" } },
        { "bsdtar, pax",            { "bsdtar" }, false,
          [] (auto& s, auto& a, auto&) { return Strings { "bsdtar", "--format", "pax", "-czf", a, "-C", s, "." }; }, holes },
        { "bsdtar, ustar",          { "bsdtar" }, true,
          [] (auto& s, auto& a, auto&) { return Strings { "bsdtar", "--format", "ustar", "-czf", a, "-C", s, "." }; } },
        { "bsdtar, gnutar",         { "bsdtar" }, false,
          [] (auto& s, auto& a, auto&) { return Strings { "bsdtar", "--format", "gnutar", "-czf", a, "-C", s, "." }; } },
        { "Python tarfile, gnu",    { "python3" }, false, [] (auto& s, auto& a, auto&) { return pythonTar ("GNU_FORMAT", s, a); } },
        { "Python tarfile, pax",    { "python3" }, false, [] (auto& s, auto& a, auto&) { return pythonTar ("PAX_FORMAT", s, a); } },
        { "Python tarfile, ustar",  { "python3" }, true,  [] (auto& s, auto& a, auto&) { return pythonTar ("USTAR_FORMAT", s, a); } },
        { "cmake -E tar",           { "cmake" }, false,
          [] (auto& s, auto& a, auto&) { return shell ("cd \"$1\" && cmake -E tar czf \"$2\" .", s, a); } },
        { "busybox tar",            { "busybox" }, false,
          [] (auto& s, auto& a, auto&) { return Strings { "busybox", "tar", "-czf", a, "-C", s, "." }; } },
        { "git archive",            { "git" }, false,
          [] (auto& s, auto& a, auto& scratch)
          {
              // In a copy, so that the source tree stays as it is for the rows after this one.
              return shell ("mkdir -p \"$3\" && cp -a \"$1\"/. \"$3\" && cd \"$3\" && git init -q && git add -A"
                            " && git -c user.name=Dorvel -c user.email=release@dorvel.invalid commit -qm Release"
                            " && git archive --format=tar.gz -o \"$2\" HEAD", s, a, scratch);
          }, { false, "comment=" } },
        { "Perl Archive::Tar",      { "perl" }, false,
          [] (auto& s, auto& a, auto&)
          {
              // The archive path is passed after the script, so Perl sees it as $ARGV[0]; find
              // collects "." and everything under it.
              return shell ("cd \"$1\" && perl -MArchive::Tar -MFile::Find -e '"
                            "my @items; find ({ wanted => sub { push @items, $File::Find::name }, no_chdir => 1 }, \".\");"
                            "my $tar = Archive::Tar->new; $tar->add_files (@items);"
                            "$tar->write ($ARGV[0], COMPRESS_GZIP) or die $tar->error' \"$2\"", s, a);
          }, { false, "@LongLink" } },
    };

    // A reference to the static list, so the lambdas that capture a Writer by reference stay
    // valid.
    return all;
}

/** The archive's tar, unpacked from its gzip. */
juce::MemoryBlock tarOf (const juce::File& archive)
{
    // The whole unpacked tar is held in memory for the size and text checks.
    juce::MemoryBlock tar;
    juce::FileInputStream in (archive);
    juce::GZIPDecompressorInputStream gzip (&in, false, juce::GZIPDecompressorInputStream::gzipFormat);
    gzip.readIntoMemoryBlock (tar);
    return tar;
}

bool holds (const juce::MemoryBlock& block, const juce::String& text)
{
    // A string_view over the whole block, so NUL bytes in the tar don't end the search early.
    const std::string_view bytes (static_cast<const char*> (block.getData()), block.getSize());
    return bytes.find (text.toRawUTF8()) != std::string_view::npos;
}

juce::String modeOf (const juce::File& item)
{
    struct stat info {};
    // "missing" when lstat fails, so that a failed comparison shows which side had no item.
    return ::lstat (item.getFullPathName().toRawUTF8(), &info) == 0 ? dorvel::test::modeText (info.st_mode) : juce::String ("missing");
}

/** One line per item, as a failure shows them. */
juce::String joined (const juce::StringArray& lines)
{
    // Joined so that a failing EXPECT_EQ prints both sides line by line.
    return lines.joinIntoString ("\n");
}

/** A snapshot of the installation, the staging folder left out. */
juce::StringArray installedSnapshot (const juce::File& folder)
{
    // In the Windows layout the staging folder sits inside the installation, and only the
    // release's own items are compared.
    juce::StringArray lines;

    for (const auto& line : snapshot (folder))
        if (! line.startsWith (".dorvel-update"))
            lines.add (line);

    return lines;
}

/** The root of what tar made that an install puts in place. */
juce::File newRootIn (const juce::File& unpacked, bool windows)
{
    // Windows: the folder holding the shallowest Dorvel.exe, which is "Dorvel-1.2" in the Windows
    // tree and the unpack folder itself in the Linux-style one; otherwise the Dorvel.app folder.
    return windows ? findShallowest (unpacked, juce::File::findFiles, "Dorvel.exe").getParentDirectory()
                   : findShallowest (unpacked, juce::File::findDirectories, "Dorvel.app");
}

// Every helper and test builds below temp, so one test's folders never meet another's.
class TarWritersTest : public ::testing::Test
{
protected:
    /** Unpacks the archive with the system's tar, as the given user, into
        a new folder; gives the folder.
    */
    juce::File unpackWithTar (const juce::File& archive, const juce::String& name, bool asNobody = false)
    {
        // One folder per archive under "by tar", so reference unpacks never mix.
        const auto folder = temp / ("by tar/" + name);
        folder.createDirectory();

        std::vector<std::string> command;

        if (asNobody)
        {
            // Given to nobody before tar runs, so that nobody can write into it.
            giveToNobody (folder);
            command = { "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups" };
        }

        command.insert (command.end(), { "tar", "-xzf", archive.getFullPathName().toStdString(), "-C", folder.getFullPathName().toStdString() });
        const auto unpacked = runProcess (command, {});
        // EXPECT rather than ASSERT, so the folder is still returned and a failed unpack shows as
        // a snapshot mismatch.
        EXPECT_EQ (unpacked.exitCode, 0) << unpacked.error;
        return folder;
    }

    TemporaryFolder temp;
};

//==============================================================================
TEST_F (TarWritersTest, EveryCommonWritersReleaseInstallsExactlyAsTarUnpacksIt)
{
    // The writers' own settings stay out of the way.
    const auto home = temp / "home";
    // An empty home for the writer tools.
    home.createDirectory();
    // GIT_CONFIG_NOSYSTEM keeps the system's git settings out of the git row.
    const dorvel::test::Process::Environment environment { { "HOME", home.getFullPathName().toStdString() },
                                                           { "GIT_CONFIG_NOSYSTEM", "1" } };

    // Rows whose tools are missing are listed here and printed at the end instead of failing.
    juce::StringArray skipped;
    // Counts across all layouts, so each archive, reference unpack and installation gets its own
    // folder.
    int archiveNumber = 0;

    for (const auto& layout : layouts)
    {
        // The tree of each kind, made once.
        std::map<bool, juce::File> sources;

        // Both trees are made before any row, and each row packs the one its form can hold.
        for (const auto plainPosixOnly : { false, true })
        {
            const auto source = temp / (juce::String ("source/") + layout.name + (plainPosixOnly ? " plain" : ""));
            // Folders 0755, so the system's tar and the install can write into them.
            ASSERT_TRUE (makeTree (source, layout.tree (plainPosixOnly), 0755)) << layout.name;
            sources[plainPosixOnly] = source;
        }

        // Where the file system takes extended attributes, the xattrs row has
        // one to store, whose value holds a NUL, a newline and "=".
        const auto attributed = sources[false].getChildFile (layout.windows ? (layout.tree (false)[0].path) : juce::String ("Dorvel.app/Contents/Info.plist"));
        // Set only on the full tree, which the xattrs row packs; if setfattr fails here, that row
        // is skipped below.
        const auto canSetAttributes = runProcess ({ "setfattr", "-n", "user.dorvel.origin", "-v", "0x72656c00656173650a3d",
                                                    attributed.getFullPathName().toStdString() }, {}).exitCode == 0;

        // One row for the external writers and the in-process macOS-style writer alike.
        struct Row
        {
            juce::String name;
            std::function<bool (const juce::File& source, const juce::File& archive, juce::String& error)> write;
            bool plainPosixOnly;
            Evidence evidence;
        };

        std::vector<Row> rows;

        for (const auto& writer : writers())
        {
            // The writer is captured by reference into the static list from writers(), which
            // outlives rows.
            rows.push_back ({ writer.name, [&writer, &environment, &scratch = temp] (const juce::File& source, const juce::File& archive, juce::String& error)
            {
                // getFileNameWithoutExtension drops only the last extension: "Dorvel-1.2-3.tar.gz"
                // gives scratch/"Dorvel-1.2-3.tar", distinct for each archive number.
                const auto copy = scratch / ("scratch/" + archive.getFileNameWithoutExtension());
                const auto written = runProcess (writer.command (source.getFullPathName().toStdString(), archive.getFullPathName().toStdString(),
                                                                 copy.getFullPathName().toStdString()), {}, environment, 60000);
                error = written.error;
                return written.exitCode == 0;
            }, writer.plainPosixOnly, writer.evidence });
        }

        // This row has no Writer entry, so the tool and attribute checks below never skip it.
        rows.push_back ({ "macOS-style bsdtar pax with binary extended attributes", [] (const juce::File& source, const juce::File& archive, juce::String&)
                          {
                              return writeMacStyleTarGz (source, archive);
                          }, false, { false, "LIBARCHIVE.xattr.com.apple.provenance=" } });

        for (const auto& row : rows)
        {
            const auto what = row.name + ", " + layout.name;
            SCOPED_TRACE (what);

            // Finds the Writer whose name matches this row; the macOS-style row finds none.
            const auto writer = std::find_if (writers().begin(), writers().end(), [&] (const Writer& w) { return row.name == w.name; });

            if (writer != writers().end())
            {
                // The first tool not installed names the reason for the skip.
                const auto missing = std::find_if_not (writer->tools.begin(), writer->tools.end(), isInstalled);

                if (missing != writer->tools.end())
                {
                    skipped.add (what + ": " + juce::String (*missing) + " is not installed");
                    continue;
                }

                // Only the xattrs row lists setfattr among its tools.
                const auto needsAttributes = std::find (writer->tools.begin(), writer->tools.end(), "setfattr") != writer->tools.end();

                if (needsAttributes && ! canSetAttributes)
                {
                    skipped.add (what + ": this file system takes no user extended attributes");
                    continue;
                }
            }

            // A row that fails ends there; the other rows still run.
            [&]
            {
                // Numbered before writing, so a row that fails still gets its own folders.
                const auto number = juce::String (++archiveNumber);
                const auto archive = temp / ("archives/" + number + "/Dorvel-1.2-" + number + ".tar.gz");
                archive.getParentDirectory().createDirectory();

                juce::String error;
                // plainPosixOnly selects which of the two trees this row packs.
                ASSERT_TRUE (row.write (sources[row.plainPosixOnly], archive, error)) << error;

                const auto tar = tarOf (archive);

                // 1 << 20 is 1048576 bytes, the file with holes' length alone.
                if (row.evidence.holesStored)
                    EXPECT_LT (tar.getSize(), (size_t) (1 << 20)) << "the file with holes should be stored as a sparse file";

                if (row.evidence.holds.isNotEmpty())
                    EXPECT_TRUE (holds (tar, row.evidence.holds)) << "the archive should hold " << row.evidence.holds;

                // The reference: what the system's tar unpacks, taken from the same root that the
                // install puts in place.
                const auto expected = snapshot (newRootIn (unpackWithTar (archive, number), layout.windows));
                // More than four lines, so an empty reference can't make the final comparison
                // pass.
                ASSERT_GT (expected.size(), 4) << "tar should have unpacked the release";

                // An installation of an earlier version, with an item that the release replaces.
                const auto installed = temp / ("installed/" + number);
                // A bundle's installation is the Dorvel.app folder inside installed; the
                // Windows-style layouts install into installed itself.
                const auto target = layout.windows ? installed : installed.getChildFile ("Dorvel.app");
                const auto program = layout.windows ? juce::String ("Dorvel.exe") : juce::String ("Contents/MacOS/Dorvel");
                // create() makes the parent folders; the text marks the old program for the
                // install to replace.
                ASSERT_TRUE (target.getChildFile (program).create().wasOk());
                ASSERT_TRUE (target.getChildFile (program).replaceWithText ("old program"));

                // Unpacked below installed's .dorvel-update folder, which installedSnapshot leaves
                // out of the comparison.
                const auto unpacked = installed.getChildFile (".dorvel-update/unpacked");
                const auto unpackedResult = unpackArchive (archive, unpacked);
                ASSERT_TRUE (unpackedResult.wasOk()) << unpackedResult.getErrorMessage();

                const auto installResult = installUpdate (unpacked, target, layout.windows);
                ASSERT_TRUE (installResult.wasOk()) << installResult.getErrorMessage();

                // Joined so that a mismatch prints both trees line by line.
                EXPECT_EQ (joined (installedSnapshot (target)), joined (expected));
            }();
        }
    }

    // Printed so a run with missing tools shows what wasn't covered.
    if (! skipped.isEmpty())
        std::cout << "[ SKIPPED  ] rows: " << skipped.joinIntoString ("; ") << std::endl;
}

//==============================================================================
// A release whose folders are all read-only, as Nix and Guix make their
// outputs (the top folder and a bundle too), installed by a user other than
// root, whom permissions stop: unpack and install run as the user nobody.
class ReadOnlyReleaseTest : public TarWritersTest
{
protected:
    // Every test of this fixture runs as nobody, so all of them are skipped when nobody can't be
    // used.
    void SetUp() override
    {
        if (const auto reason = Probe::whyNobodyIsUnavailable(); reason.isNotEmpty())
            GTEST_SKIP() << reason.toStdString();
    }

    /** A read-only release of the layout, packed by GNU tar. (GNU tar run
        by a user other than root makes a folder read-only as soon as it has
        passed the folder's entries, so it can't unpack an archive that lists
        a folder's contents after another folder's, as bsdtar may.)
    */
    juce::File packReadOnly (const Layout& layout, const juce::String& number)
    {
        // Source and archive are named by the given number, so layouts and attempts don't share
        // them; folders get 0555 after the tree is filled.
        const auto source = temp / ("source/" + number);
        const auto archive = temp / ("archives/" + number + "/Dorvel-1.2.tar.gz");
        EXPECT_TRUE (makeTree (source, layout.tree (false), 0555));
        archive.getParentDirectory().createDirectory();

        const auto sourcePath = source.getFullPathName().toStdString(), archivePath = archive.getFullPathName().toStdString();
        // Packed with GNU tar's pax form, whose entry order nobody's tar can unpack into read-only
        // folders.
        const auto packed = runProcess (gnuTar ({ "--format=pax" }, sourcePath, archivePath), {});
        EXPECT_EQ (packed.exitCode, 0) << packed.error;
        return archive;
    }

    /** An earlier installation of nobody's, itself with read-only folders;
        gives where the update goes.
    */
    static juce::File makeInstalled (const juce::File& installed, const Layout& layout)
    {
        // Mirrors the main test: the bundle goes into Dorvel.app, the others into installed
        // itself.
        const auto target = layout.windows ? installed : installed.getChildFile ("Dorvel.app");
        const auto folder = target.getChildFile (layout.replacedFolder);
        const auto program = target.getChildFile (layout.windows ? "Dorvel.exe" : "Contents/MacOS/Dorvel");

        // A file only the earlier version has, inside the folder that the release replaces.
        EXPECT_TRUE (folder.getChildFile ("from the earlier version").create().wasOk());
        EXPECT_TRUE (program.replaceWithText ("old program"));
        // Given to nobody after it is filled; the replaced folder is made read-only only after
        // that, so nobody owns it but can't write in it.
        giveToNobody (installed);
        ::chmod (folder.getFullPathName().toRawUTF8(), 0555);
        return target;
    }

    // Runs the probe as nobody and gives its output, "ok" or a failure text; a non-empty
    // failRenames turns on the shim with that value.
    juce::String runAsNobody (const juce::StringArray& arguments, const juce::String& failRenames = {})
    {
        ProbeOptions options;
        options.asNobody = true;
        options.withShim = failRenames.isNotEmpty();
        options.failRenames = failRenames;
        return Probe (temp / "probe").run (arguments, options);
    }
};

TEST_F (ReadOnlyReleaseTest, InstallsForAnOrdinaryUserWithTheReleasesModes)
{
    // Gives each layout its own source, archive and installation folders.
    int number = 0;

    for (const auto& layout : layouts)
    {
        {
            SCOPED_TRACE (layout.name);
            const auto name = juce::String (++number);
            const auto archive = packReadOnly (layout, name);
            const auto expected = snapshot (newRootIn (unpackWithTar (archive, name, true), layout.windows));
            // The reference must hold a 0555 folder, or the release would not be read-only and the
            // test would prove nothing.
            ASSERT_TRUE (expected.joinIntoString ("\n").contains ("  0555  folder")) << joined (expected);

            const auto installed = temp / ("installed/" + name);
            const auto target = makeInstalled (installed, layout);
            const auto unpacked = installed.getChildFile (".dorvel-update/unpacked");

            // Unpack then install, as separate probe runs in that order, both as nobody.
            EXPECT_EQ (runAsNobody ({ "unpack", archive.getFullPathName(), unpacked.getFullPathName() }), "ok");
            EXPECT_EQ (runAsNobody ({ "install", unpacked.getFullPathName(), target.getFullPathName(),
                                      layout.windows ? "windows" : "bundle" }), "ok");

            EXPECT_EQ (joined (installedSnapshot (target)), joined (expected));
        }
    }
}

TEST_F (ReadOnlyReleaseTest, WhicheverMoveFailsTheInstallationAndWhatIsLeftUnpackedKeepTheirModes)
{
    for (const auto& layout : layouts)
    {
        SCOPED_TRACE (layout.name);
        // Named by layout, so each layout's source, archive and reference unpack stay apart.
        const auto archive = packReadOnly (layout, layout.name);
        const auto byTar = unpackWithTar (archive, layout.name, true);
        const auto newRoot = newRootIn (byTar, layout.windows);
        const auto expected = snapshot (newRoot);
        // The whole tar output, the new root's parent folders included, to compare what is left
        // unpacked after a failure.
        const auto expectedUnpacked = snapshot (byTar);

        // Each rename in turn fails, until the install makes fewer renames.
        for (int failing = 1; failing < 30; ++failing)
        {
            // The number given to the probe picks which rename the shim makes fail; it counts from
            // 1 up to 29.
            SCOPED_TRACE ("rename " + juce::String (failing) + " fails");
            // A fresh installation for every attempt, since a failed one must be compared with its
            // own starting state.
            const auto installed = temp / ("installed/" + juce::String (layout.name) + "/" + juce::String (failing));
            const auto target = makeInstalled (installed, layout);
            const auto before = installedSnapshot (target);
            const auto unpacked = installed.getChildFile (".dorvel-update/unpacked");

            ASSERT_EQ (runAsNobody ({ "unpack", archive.getFullPathName(), unpacked.getFullPathName() }), "ok");
            const auto outcome = runAsNobody ({ "install", unpacked.getFullPathName(), target.getFullPathName(),
                                                layout.windows ? "windows" : "bundle" }, juce::String (failing));

            // An install that succeeds made fewer renames than the one set to fail, so every
            // rename has been tried and the loop ends.
            if (outcome == "ok")
            {
                EXPECT_EQ (joined (installedSnapshot (target)), joined (expected));
                break;
            }

            EXPECT_TRUE (outcome.startsWith ("failed: ")) << outcome;
            // A failed install must leave the installation exactly as it was before.
            EXPECT_EQ (joined (installedSnapshot (target)), joined (before)) << outcome;

            // What wasn't moved in is still as tar made it, and so are the
            // folders that held what was.
            for (const auto& line : snapshot (unpacked))
                EXPECT_TRUE (expectedUnpacked.contains (line)) << line << "\n" << outcome;

            // The new root left unpacked keeps the mode that tar gave it.
            EXPECT_EQ (modeOf (unpacked.getChildFile (newRoot.getRelativePathFrom (byTar))), modeOf (newRoot)) << outcome;
        }
    }
}

} // namespace
