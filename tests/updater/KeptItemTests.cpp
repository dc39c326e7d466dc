#include "MountNamespace.h"
#include "Nobody.h"
#include "Probe.h"
#include "Process.h"
#include "TemporaryFolder.h"
#include "TreeSnapshot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// What a failed install keeps of the user's items, and what removal leaves
// alone, each run through the probe as the program runs it: as root and as
// the user nobody, in both layouts, checked after the install and again
// after the next start's removeLeftovers.
namespace
{

using dorvel::test::giveToNobody;
using dorvel::test::keepForRoot;
using dorvel::test::MountNamespace;
using dorvel::test::Probe;
using dorvel::test::ProbeOptions;
using dorvel::test::TemporaryFolder;

//==============================================================================
juce::String describeKind (const struct stat& info)
{
    switch (info.st_mode & S_IFMT)
    {
        case S_IFIFO:   return "fifo";
        case S_IFSOCK:  return "socket";
        case S_IFCHR:   return "device " + juce::String ((int) major (info.st_rdev)) + "," + juce::String ((int) minor (info.st_rdev));
        default:        return {};
    }
}

/** An item as it stands, whole: its own kind and mode, and for a folder each
    item below it, a fifo, socket or device as what it is. "<missing>" when
    nothing is there.
*/
juce::String describeItem (const juce::File& item)
{
    struct stat info {};

    if (::lstat (item.getFullPathName().toRawUTF8(), &info) != 0)
        return "<missing>";

    if (! S_ISDIR (info.st_mode))
    {
        const auto lines = dorvel::test::snapshot (item.getParentDirectory());

        for (const auto& line : lines)
            if (line.startsWith (item.getFileName() + "  "))
                return line.fromFirstOccurrenceOf ("  ", false, false) + " " + describeKind (info);

        return "<not listed>";
    }

    juce::StringArray lines { "folder " + dorvel::test::modeText (info.st_mode) };

    for (const auto& line : dorvel::test::snapshot (item))
    {
        struct stat inside {};
        ::lstat (item.getChildFile (line.upToFirstOccurrenceOf ("  ", false, false)).getFullPathName().toRawUTF8(), &inside);
        lines.add (line + " " + describeKind (inside));
    }

    return lines.joinIntoString ("\n");
}

juce::StringArray listingOrder (const juce::File& folder)
{
    juce::StringArray names;

    for (const auto& name : dorvel::test::namesIn (folder.getFullPathName().toStdString()))
        names.add (juce::String::fromUTF8 (name.c_str()));

    return names;
}

void writeBytes (const juce::File& file, size_t size, char fill = 'x')
{
    file.getParentDirectory().createDirectory();
    juce::MemoryBlock bytes (size);
    bytes.fillWith ((juce::uint8) fill);
    file.replaceWithData (bytes.getData(), bytes.getSize());
}

/** Deletes a test's tree, fifos, sockets and devices too, which JUCE's
    folder search passes over; chattr's immutable flag is taken off first.
*/
void removeTree (const juce::File& folder)
{
    dorvel::test::runProcess ({ "chattr", "-R", "-f", "-i", folder.getFullPathName().toStdString() }, {});
    dorvel::test::runProcess ({ "rm", "-rf", "--one-file-system", folder.getFullPathName().toStdString() }, {});
}

//==============================================================================
/** An installation in one layout below base, with a release unpacked beside
    it: the Windows layout's installation folder holding Dorvel.exe and
    Presets, or the bundle Dorvel.app in a folder Applications.
*/
struct Installation
{
    Installation (const juce::File& base, bool windowsLayout)
        : windows (windowsLayout),
          folder (base.getChildFile (windows ? "install" : "Applications")),
          target (windows ? folder : folder.getChildFile ("Dorvel.app")),
          unpacked (folder.getChildFile (".dorvel-update/unpacked"))
    {
    }

    /** Where the item name of the installation (Dorvel.app in the bundle
        layout) goes as its backup.
    */
    juce::File backupOf (const juce::String& name) const
    {
        return folder.getChildFile (windows ? name + ".old" : "." + name + ".old");
    }

    /** The renames that leave the item name's backup unable to move back or
        to its kept name: the one that brings the new item in, the one that
        puts the backup back, the one to the kept name. Every item before it
        in the listing of the new items is installed, two renames each.
    */
    juce::String renamesThatKeep (const juce::String& name, const juce::StringArray& newItems) const
    {
        const auto before = windows ? newItems.indexOf (name) : 0;
        const auto first = 2 * before + 2;
        return juce::String (first) + "," + juce::String (first + 1) + "," + juce::String (first + 2);
    }

    juce::String layoutName() const   { return windows ? "windows" : "bundle"; }

    bool windows;
    juce::File folder, target, unpacked;
};

//==============================================================================
class KeptItemTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const auto reason = Probe::whyNobodyIsUnavailable(); reason.isNotEmpty())
            GTEST_SKIP() << reason.toStdString();
    }

    /** Runs one engine operation through the probe as root or as nobody,
        inside the mount namespace when there is one.
    */
    juce::String runProbe (const juce::StringArray& arguments, bool asNobody, const juce::String& failRenames = {},
                           const MountNamespace* space = nullptr) const
    {
        ProbeOptions options;
        options.asNobody = asNobody;
        options.withShim = failRenames.isNotEmpty();
        options.failRenames = failRenames;

        if (space != nullptr)
            options.enter = space->enter();

        return probe.run (arguments, options);
    }

    juce::String install (const Installation& at, bool asNobody, const juce::String& failRenames = {},
                          const MountNamespace* space = nullptr) const
    {
        return runProbe ({ "install", at.unpacked.getFullPathName(), at.target.getFullPathName(), at.layoutName() },
                         asNobody, failRenames, space);
    }

    juce::String removeLeftovers (const Installation& at, bool asNobody, const MountNamespace* space = nullptr) const
    {
        return runProbe ({ "remove-leftovers", at.target.getFullPathName(), at.layoutName() }, asNobody, {}, space);
    }

    /** Installs with the renames failing that leave the user's item name in
        its backup, and checks that the item is whole where the message says
        it is, after the install and after the next start: copied to a kept
        name when it can be copied whole, else in its backup, which stays.
        seen gives a path as this process reaches it.
    */
    template <typename Seen>
    void expectKeptWhole (const Installation& at, const juce::String& name, bool asNobody, bool copyable,
                          const MountNamespace* space, Seen seen) const
    {
        const auto before = describeItem (seen (at.folder.getChildFile (name)));
        const auto outcome = juce::StringArray::fromLines (install (at, asNobody, at.renamesThatKeep (name, listingOrder (seen (at.unpacked))), space));
        ASSERT_GE (outcome.size(), 2) << outcome.joinIntoString ("\n");

        const auto keptAs = copyable ? at.folder.getChildFile (name + "2.kept") : at.backupOf (name);
        const auto path = keptAs.getFullPathName();
        const auto isProgram = name == "Dorvel.exe" || name == "Dorvel.app";

        EXPECT_TRUE (outcome[0].contains (" Couldn't put back your " + name + ": it " + (copyable ? "is kept as " : "stays as ") + path + "."))
            << outcome[0];
        EXPECT_EQ (outcome[0].contains (" Dorvel can't start until you rename " + path + " back to " + name + "."), isProgram) << outcome[0];
        EXPECT_FALSE (outcome[0].contains ("Nothing was changed") || outcome[0].contains ("untouched")) << outcome[0];
        EXPECT_TRUE (outcome.contains ("kept " + name + " as " + path)) << outcome.joinIntoString ("\n");

        EXPECT_EQ (describeItem (seen (keptAs)), before) << "after the install";

        if (! copyable)
            for (const auto* kept : { ".kept", "2.kept" })
                EXPECT_EQ (describeItem (seen (at.folder.getChildFile (name + kept))), "<missing>") << "nothing of a failed copy is left";

        EXPECT_EQ (removeLeftovers (at, asNobody, space), "ok");
        EXPECT_EQ (describeItem (seen (keptAs)), before) << "after the next start";
    }

    void TearDown() override
    {
        removeTree (temp.getFile());
    }

    TemporaryFolder temp;
    Probe probe { temp / "probe" };
};

//==============================================================================
// The user's item can't be renamed back nor aside, so it is copied, and a copy
// counts only when it is whole: a fifo, a socket or a device is made as what
// it is, which nobody may do for a device; a file or folder that nobody can't
// read can't be copied by nobody at all. Where no whole copy can be made, the
// backup keeps the item, and the next start leaves it.
TEST_F (KeptItemTest, ABackupThatCanNotBeRenamedIsKeptWholeOrStaysWhereItIs)
{
    enum class Special { fifo, socket, device, unreadableFile, unreadableFolder, unreadableProgram };

    struct Case { const char* name; bool windows; const char* kept; Special special; bool nobodyCanCopy; };

    const Case cases[] = {
        { "Presets holding a fifo",                           true,  "Presets",    Special::fifo,              true },
        { "Presets holding a socket",                         true,  "Presets",    Special::socket,            true },
        { "Presets holding a device",                         true,  "Presets",    Special::device,            false },
        { "Presets holding root's unreadable file",           true,  "Presets",    Special::unreadableFile,    false },
        { "Presets holding a folder of mode 000",             true,  "Presets",    Special::unreadableFolder,  false },
        { "the program, unreadable",                          true,  "Dorvel.exe", Special::unreadableProgram, false },
        { "the bundle holding a fifo",                        false, "Dorvel.app", Special::fifo,              true },
        { "the bundle holding a device",                      false, "Dorvel.app", Special::device,            false },
        { "the bundle holding root's unreadable file",        false, "Dorvel.app", Special::unreadableFile,    false },
        { "the bundle holding a folder of mode 000",          false, "Dorvel.app", Special::unreadableFolder,  false },
        { "the bundle whose program is unreadable",           false, "Dorvel.app", Special::unreadableProgram, false },
    };

    for (const auto asNobody : { false, true })
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (asNobody ? "as nobody, " : "as root, ") + c.name);
            const auto base = temp / (asNobody ? "nobody" : "root");
            removeTree (base);

            const Installation at (base, c.windows);
            const auto presets = c.windows ? at.folder.getChildFile ("Presets") : at.target.getChildFile ("Contents/Resources/Presets");
            const auto program = c.windows ? at.folder.getChildFile ("Dorvel.exe") : at.target.getChildFile ("Contents/MacOS/Dorvel");
            writeBytes (program, 3000, 'p');
            writeBytes (presets.getChildFile ("a.preset"), 2000, 'a');
            writeBytes (presets.getChildFile ("b.preset"), 5, 'b');

            if (c.windows)
                writeBytes (at.unpacked.getChildFile ("Dorvel.exe"), 10, 'n'), writeBytes (at.unpacked.getChildFile ("Presets/factory.preset"), 10, 'f');
            else
                writeBytes (at.unpacked.getChildFile ("Dorvel.app/Contents/MacOS/Dorvel"), 10, 'n');

            const auto special = presets.getChildFile ("special");
            const auto specialPath = special.getFullPathName().toRawUTF8();

            switch (c.special)
            {
                case Special::fifo:               ASSERT_EQ (::mkfifo (specialPath, 0640), 0); break;
                case Special::socket:             ASSERT_EQ (::mknod (specialPath, S_IFSOCK | 0640, 0), 0); break;
                case Special::device:             ASSERT_EQ (::mknod (specialPath, S_IFCHR | 0640, makedev (1, 3)), 0); break;
                case Special::unreadableFile:     writeBytes (special, 100, 's'); break;
                case Special::unreadableFolder:   writeBytes (special.getChildFile ("inside.preset"), 100, 'i'); break;
                case Special::unreadableProgram:  break;
            }

            if (asNobody)
                giveToNobody (base);

            if (c.special == Special::unreadableFile)
                keepForRoot (special, 0600);
            else if (c.special == Special::unreadableFolder)
                ::chmod (specialPath, 0);
            else if (c.special == Special::unreadableProgram)
                keepForRoot (program, 0600);

            expectKeptWhole (at, c.kept, asNobody, ! asNobody || c.nobodyCanCopy, nullptr, [] (const juce::File& f) { return f; });
        }
    }
}

//==============================================================================
// On a full disk a copy of the user's item can't be whole: it fails, leaves
// nothing, and the backup keeps the item through the next start.
TEST_F (KeptItemTest, OnAFullDiskNoCopyIsCalledKeptAndTheBackupStays)
{
    MountNamespace space;

    if (const auto reason = space.whyUnavailable(); reason.isNotEmpty())
        GTEST_SKIP() << "no small disk can be made: " << reason;

    struct Case { const char* name; bool windows; const char* kept; size_t leftFree; };

    const Case cases[] = {
        { "a folder, the disk nearly full",     true,  "Presets",    512 * 1024 },
        { "a folder, the disk full",            true,  "Presets",    0 },
        { "a file, the disk nearly full",       true,  "Big.dat",    512 * 1024 },
        { "a file, the disk full",              true,  "Big.dat",    0 },
        { "the bundle, the disk nearly full",   false, "Dorvel.app", 512 * 1024 },
        { "the bundle, the disk full",          false, "Dorvel.app", 0 },
    };

    const auto disk = temp / "disk";
    ASSERT_TRUE (disk.createDirectory());
    const auto seen = [&space] (const juce::File& item) { return space.seen (item); };

    for (const auto asNobody : { false, true })
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (asNobody ? "as nobody, " : "as root, ") + c.name);
            ASSERT_EQ (space.run ("umount " + disk.getFullPathName() + " 2>/dev/null; mount -t tmpfs -o size=8m tmpfs " + disk.getFullPathName()), "");

            const Installation at (disk, c.windows);
            const auto contents = c.windows ? at.folder : at.target.getChildFile ("Contents/Resources");
            writeBytes (seen (c.windows ? at.folder.getChildFile ("Dorvel.exe") : at.target.getChildFile ("Contents/MacOS/Dorvel")), 1000, 'p');

            for (const auto* preset : { "a", "b", "c" })
                writeBytes (seen (contents.getChildFile ("Presets").getChildFile (juce::String (preset) + ".preset")), 400 * 1024, *preset);

            writeBytes (seen (contents.getChildFile ("Big.dat")), 1200 * 1024, 'B');

            if (c.windows)
                for (const auto* item : { "Dorvel.exe", "Presets/factory.preset", "Big.dat" })
                    writeBytes (seen (at.unpacked.getChildFile (item)), 10, 'n');
            else
                writeBytes (seen (at.unpacked.getChildFile ("Dorvel.app/Contents/MacOS/Dorvel")), 10, 'n');

            if (asNobody)
                giveToNobody (seen (at.folder));

            // Filled up to what is to stay free, by root, whom tmpfs holds to
            // its size as anyone else.
            struct statvfs sizes {};
            ASSERT_EQ (::statvfs (seen (disk).getFullPathName().toRawUTF8(), &sizes), 0);
            const auto free = (size_t) sizes.f_bavail * sizes.f_frsize;
            ASSERT_GT (free, c.leftFree + 1200 * 1024);
            juce::FileOutputStream filler (seen (disk.getChildFile ("filler")));
            juce::MemoryBlock chunk (64 * 1024, true);

            for (size_t written = 0; written + c.leftFree < free && filler.write (chunk.getData(), chunk.getSize()); written += chunk.getSize())
                filler.flush();

            filler.flush();

            expectKeptWhole (at, c.kept, asNobody, false, &space, seen);
        }
    }
}

//==============================================================================
// A file that can't be renamed to where it goes, as onto another file system,
// is copied there; it leaves its place only once the copy is whole, so a full
// disk costs nothing of it.
TEST_F (KeptItemTest, AFileMovedOntoAnotherFileSystemGoesOnlyOnceItsCopyIsWhole)
{
    MountNamespace space;

    if (const auto reason = space.whyUnavailable(); reason.isNotEmpty())
        GTEST_SKIP() << "no other file system can be made: " << reason;

    struct Case { const char* name; const char* diskSize; bool moves; };

    const Case cases[] = {
        { "room for it",    "8m",   true },
        { "too small",      "128k", false },
    };

    const auto disk = temp / "disk";
    ASSERT_TRUE (disk.createDirectory());

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_EQ (space.run ("umount " + disk.getFullPathName() + " 2>/dev/null; mount -t tmpfs -o size=" + c.diskSize
                              + " tmpfs " + disk.getFullPathName()), "");

        const auto from = temp / "Presets.bank";
        const auto to = disk.getChildFile ("Presets.bank");
        writeBytes (from, 1024 * 1024, 'p');
        const auto before = describeItem (from);

        ProbeOptions options;
        options.enter = space.enter();
        EXPECT_EQ (probe.run ({ "move", from.getFullPathName(), to.getFullPathName() }, options),
                   juce::String (c.moves ? "ok" : "failed: not moved"));

        EXPECT_EQ (describeItem (space.seen (c.moves ? to : from)), before);
        EXPECT_EQ (describeItem (space.seen (c.moves ? from : to)), "<missing>");
        from.deleteFile();
    }
}

//==============================================================================
// The user's sample library, bind-mounted inside what the update replaces or
// inside a leftover: a bind mount of the same file system, whose device is the
// same as the folder's it sits in. Whoever removes the folder around it,
// root or nobody who owns the library too, leaves the library as it was.
TEST_F (KeptItemTest, NothingMountedInsideWhatIsRemovedIsEmptied)
{
    MountNamespace space;

    if (const auto reason = space.whyUnavailable(); reason.isNotEmpty())
        GTEST_SKIP() << "no bind mount can be made: " << reason;

    struct Case { const char* name; bool windows; bool installFirst; const char* made; const char* mountAt; };

    // made: a folder below the layout's folder that the case makes, and mountAt
    // the folder below it where the library is mounted.
    const Case cases[] = {
        { "a shipped folder, through a successful install",     true,  true,  "install/Samples",                            "install/Samples/Library" },
        { "the bundle, through a successful install",           false, true,  "Applications/Dorvel.app/Contents/Samples",   "Applications/Dorvel.app/Contents/Samples/Library" },
        { "deep inside a leftover",                             true,  false, "install/X.old/a/b",                          "install/X.old/a/b/Library" },
        { "a leftover that is itself a mount",                  true,  false, "install/Y.old",                              "install/Y.old" },
        { "inside the bundle's backup",                         false, false, "Applications/.Dorvel.app.old/Contents",      "Applications/.Dorvel.app.old/Contents/Library" },
        { "the bundle's backup itself",                         false, false, "Applications/.Dorvel.app.old",               "Applications/.Dorvel.app.old" },
        { "inside the bundle's staging folder",                 false, false, "Applications/.dorvel-update/unpacked",       "Applications/.dorvel-update/unpacked/Library" },
    };

    for (const auto asNobody : { false, true })
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (asNobody ? "as nobody, " : "as root, ") + c.name);
            const auto base = temp / "layouts";
            space.run ("umount -R " + base.getFullPathName() + " 2>/dev/null; true");
            base.deleteRecursively();

            const auto library = temp / "library";
            library.deleteRecursively();

            for (int i = 0; i < 11; ++i)
                writeBytes (library.getChildFile ("kit " + juce::String (i) + ".wav"), 100, (char) ('a' + i));

            const Installation at (base, c.windows);

            if (c.windows)
            {
                for (const auto* item : { "Dorvel.exe", "X", "Y", "Samples/mine.wav" })
                    writeBytes (at.folder.getChildFile (item), 10, 'm');

                for (const auto* item : { "Dorvel.exe", "Samples/new.wav" })
                    writeBytes (at.unpacked.getChildFile (item), 10, 'n');
            }
            else
            {
                writeBytes (at.target.getChildFile ("Contents/MacOS/Dorvel"), 10, 'm');
                writeBytes (at.unpacked.getChildFile ("Dorvel.app/Contents/MacOS/Dorvel"), 10, 'n');
            }

            ASSERT_TRUE (base.getChildFile (c.made).createDirectory());
            ASSERT_TRUE (base.getChildFile (c.mountAt).createDirectory());

            if (asNobody)
            {
                giveToNobody (base);
                giveToNobody (library);
            }

            ASSERT_EQ (space.run ("mount --bind " + library.getFullPathName() + " '" + base.getChildFile (c.mountAt).getFullPathName() + "'"), "");
            const auto before = dorvel::test::snapshot (library);
            ASSERT_EQ (before.size(), 11);

            if (c.installFirst)
            {
                EXPECT_EQ (install (at, asNobody, {}, &space), "ok");
                EXPECT_EQ (dorvel::test::snapshot (library), before) << "after the install";
            }

            EXPECT_EQ (removeLeftovers (at, asNobody, &space), "ok");
            EXPECT_EQ (dorvel::test::snapshot (library), before) << "after the next start";
        }
    }

    space.run ("umount -R " + (temp / "layouts").getFullPathName() + " 2>/dev/null; true");
}

//==============================================================================
// A new item that can't be deleted, as an immutable file makes it for root
// and nobody alike: the rollback renames it out of the way, and the failure
// says where it stays instead of "Nothing was changed.".
TEST_F (KeptItemTest, ANewItemThatCanNotBeDeletedIsToldWhereItStays)
{
    const auto chattr = [] (const juce::String& flag, const juce::File& item)
    {
        const auto result = dorvel::test::runProcess ({ "chattr", flag.toStdString(), item.getFullPathName().toStdString() }, {});
        return result.exitCode.has_value() && *result.exitCode == 0;
    };

    {
        const auto tryFile = temp / "try-immutable";
        tryFile.create();

        if (! chattr ("+i", tryFile))
            GTEST_SKIP() << "this file system has no immutable files (a read-only folder of root's stands in for one in InstallTests)";

        chattr ("-i", tryFile);
    }

    struct Case { const char* name; bool replacesAnItem; };

    const Case cases[] = {
        { "a new item the installation lacked",     false },
        { "a new item that replaced the user's",    true },
    };

    for (const auto asNobody : { false, true })
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (asNobody ? "as nobody, " : "as root, ") + c.name);
            const auto base = temp / "layouts";
            removeTree (base);
            const Installation at (base, true);

            // Names are tried until the new item isn't listed last: the last
            // item fails to move in, after the new item has.
            juce::String newStuff, last;

            for (int i = 0; i < 32 && (newStuff.isEmpty() || listingOrder (at.unpacked).indexOf (newStuff) == 2); ++i)
            {
                at.unpacked.deleteRecursively();
                newStuff = "NewStuff" + juce::String (i);
                last = "z" + juce::String (i);

                for (const auto& item : { juce::String ("Dorvel.exe"), newStuff + "/held/file", last + "/b.dll" })
                    writeBytes (at.unpacked.getChildFile (item), 10, 'n');
            }

            const auto order = listingOrder (at.unpacked);
            ASSERT_NE (order.indexOf (newStuff), 2);
            const auto failing = order[2];
            writeBytes (at.folder.getChildFile ("Dorvel.exe"), 10, 'm');

            if (c.replacesAnItem)
                writeBytes (at.folder.getChildFile (newStuff + "/mine.txt"), 10, 'm');

            // Each installed item takes two renames, each new one one.
            int failingRename = 0;

            for (int i = 0; i <= 2; ++i)
                failingRename += at.folder.getChildFile (order[i]).exists() ? 2 : 1;

            if (asNobody)
                giveToNobody (base);

            ASSERT_TRUE (chattr ("+i", at.unpacked.getChildFile (newStuff + "/held/file")));

            const auto left = at.folder.getChildFile (newStuff + ".old");
            EXPECT_EQ (install (at, asNobody, juce::String (failingRename)),
                       "failed: Couldn't copy " + failing + " into " + at.folder.getFullPathName() + ". Couldn't remove the new " + newStuff
                           + ": it stays as " + left.getFullPathName() + ".\nleft " + left.getFullPathName());

            for (const auto* when : { "after the install", "after the next start" })
            {
                SCOPED_TRACE (when);
                EXPECT_TRUE (left.getChildFile ("held/file").existsAsFile());
                EXPECT_EQ (at.folder.getChildFile ("Dorvel.exe").loadFileAsString(), "mmmmmmmmmm");
                EXPECT_EQ (at.folder.getChildFile (newStuff + "/mine.txt").exists(), c.replacesAnItem);
                EXPECT_EQ (at.folder.getChildFile (failing).exists(), failing == "Dorvel.exe");
                EXPECT_EQ (removeLeftovers (at, asNobody), "ok");
            }
        }
    }
}

//==============================================================================
// The one state that the next start can't tell from a successful install's:
// the new item stands under the user's item's name, deletable by no one and
// not to be renamed, and the user's item is in its backup, which can be
// neither renamed nor copied (nobody can't read root's file in it). The
// message says so, before the next start removes the backup.
TEST_F (KeptItemTest, WhereTheNextStartWouldRemoveTheBackupTheMessageSaysSo)
{
    const Installation at (temp / "layout", true);
    juce::String last;

    for (int i = 0; i < 64 && (last.isEmpty() || listingOrder (at.unpacked).indexOf (last) != 2); ++i)
    {
        removeTree (at.unpacked);
        last = "z" + juce::String (i);

        for (const auto& item : { juce::String ("Dorvel.exe"), juce::String ("Presets/held/factory.preset"), last + "/b.dll" })
            writeBytes (at.unpacked.getChildFile (item), 10, 'n');
    }

    const auto order = listingOrder (at.unpacked);
    ASSERT_EQ (order.indexOf (last), 2);

    writeBytes (at.folder.getChildFile ("Dorvel.exe"), 10, 'm');
    writeBytes (at.folder.getChildFile ("Presets/mine.preset"), 10, 'm');
    writeBytes (at.folder.getChildFile ("Presets/root's.preset"), 10, 'r');
    giveToNobody (at.folder);
    keepForRoot (at.folder.getChildFile ("Presets/root's.preset"), 0600);

    if (dorvel::test::runProcess ({ "chattr", "+i", at.unpacked.getChildFile ("Presets/held/factory.preset").getFullPathName().toStdString() },
                                  {}).exitCode != 0)
        GTEST_SKIP() << "this file system has no immutable files";

    // The last item fails to move in after four renames. The rollback then
    // puts Dorvel.exe back with one rename; for Presets, the renames aside and
    // to the kept name fail.
    const auto failing = order[1] == "Presets" ? "5,6,7" : "5,7,8";
    const auto before = describeItem (at.folder.getChildFile ("Presets"));
    const auto backup = at.folder.getChildFile ("Presets.old");
    const auto left = at.folder.getChildFile ("Presets");

    EXPECT_EQ (install (at, true, failing),
               "failed: Couldn't copy " + last + " into " + at.folder.getFullPathName() + ". Couldn't put back your Presets: it is in "
                   + backup.getFullPathName() + ", which the patcher deletes when it next starts, so move it to a safe place before then."
                   + " Couldn't remove the new Presets: it stays as " + left.getFullPathName() + ".\nkept Presets as "
                   + backup.getFullPathName() + "\nleft " + left.getFullPathName());
    EXPECT_EQ (describeItem (backup), before);
    EXPECT_EQ (at.folder.getChildFile ("Dorvel.exe").loadFileAsString(), "mmmmmmmmmm");
}

} // namespace
