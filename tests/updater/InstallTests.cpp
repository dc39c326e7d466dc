/*
 * Checks the updater's install, findShallowest, childNamed and unpackArchive against real folders
 * in a temporary folder, in two layouts. In the Windows layout the release is unpacked into a
 * staging folder inside the installation. In the bundle layout it is unpacked beside Dorvel.app in
 * Applications. Some tests call installUpdate directly. Others run it in a separate Probe process,
 * optionally with a shim that logs each rename or fails the renames named by their ordinals.
 * UnprivilegedInstallTest runs that process as the user nobody, with chosen items kept for root,
 * so that moves fail for real. Tests compare whole trees, the move log and the exact failure text,
 * and often run remove-leftovers to check that the user's items survive the next start.
 */
#include "Updater.h"
#include "ItemsOnDisk.h"

#include "ArchiveMaker.h"
#include "Probe.h"
#include "ScopedEnvironmentVariable.h"
#include "TemporaryFolder.h"
#include "TreeListing.h"
#include "TreeSnapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include <sys/stat.h>

namespace
{

using namespace dorvel::updater;
using dorvel::test::Probe;
using dorvel::test::giveToNobody;
using dorvel::test::keepForRoot;
using dorvel::test::ProbeOptions;
using dorvel::test::TemporaryFolder;
using dorvel::test::ArchiveItem;
using dorvel::test::ArchiveItems;
using dorvel::test::writeTarGz;
using dorvel::test::writeZip;

/** Relative path → contents ("<folder>" for a folder), links not followed. */
using Tree = std::map<juce::String, juce::String>;

//==============================================================================
class InstallTest : public ::testing::Test
{
protected:
    // Builds the tree under root; calling it on an existing root adds to what is there and
    // overwrites files of the same name, which several tests rely on to extend a tree.
    static void make (const juce::File& root, const Tree& tree)
    {
        // The root is made even for an empty map, so make (root, {}) yields an empty folder.
        root.createDirectory();

        for (const auto& [path, contents] : tree)
        {
            const auto item = root.getChildFile (path);

            // A file's parent folders are made before the text is written (the comma operator
            // orders the two calls), so a deep path such as "Plugins/old.dll" needs no separate
            // folder entry.
            if (contents == "<folder>")
                item.createDirectory();
            else
                item.getParentDirectory().createDirectory(), item.replaceWithText (contents);
        }
    }

    // Lists every item below root, keyed by its path relative to root, with "<folder>" for folders
    // and the text of files. Because the Windows staging folder lives inside the installation, it
    // shows up here too.
    static Tree read (const juce::File& root)
    {
        Tree tree;

        // Links are not followed while recursing, so a link that leads back up the tree can't make
        // the listing endless.
        for (const auto& item : root.findChildFiles (juce::File::findFilesAndDirectories, true, "*",
                                                     juce::File::FollowSymlinks::no))
            tree[item.getRelativePathFrom (root)] = item.isDirectory() ? juce::String ("<folder>") : item.loadFileAsString();

        return tree;
    }

    /** Names directly in folder, in the order the system lists them. */
    static juce::StringArray listingOrder (const juce::File& folder)
    {
        // The updater handles items in the order the system lists them, so tests predict which
        // item is first, second or third from this rather than assuming alphabetical order.
        juce::StringArray names;

        for (const auto& item : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*"))
            names.add (item.getFileName());

        return names;
    }

    // Declared first so it is built before the members below, which are all derived from it.
    TemporaryFolder temp;
    // The staging folder sits inside the installation, so read (install) also reports
    // ".dorvel-update" and its contents.
    juce::File unpacked = temp / "install/.dorvel-update/unpacked";
    juce::File install = temp / "install";

    // The bundle layout: the installed bundle, and the unpacked folder beside it.
    juce::File applications = temp / "Applications";
    // The bundle layout: the staging folder sits beside the bundle in Applications, not inside it.
    juce::File bundle = applications.getChildFile ("Dorvel.app");
    juce::File newBundles = applications.getChildFile (".dorvel-update/unpacked");
};

//==============================================================================
TEST_F (InstallTest, AProgramAtTheTopInstallsTheTopLevelAndKeepsWhatTheDownloadLacks)
{
    // Plugins exists on both sides, settings.ini only in the installation, and b.dll only in the
    // download.
    make (install, { { "Dorvel.exe", "old program" }, { "a.dll", "old a" }, { "settings.ini", "mine" },
                     { "Plugins/old.dll", "old plugin" }, { "Plugins/extra.txt", "extra" } });
    make (unpacked, { { "Dorvel.exe", "new program" }, { "a.dll", "new a" }, { "Plugins/new.dll", "new plugin" },
                      { "b.dll", "new b" } });

    // Dorvel.exe lies at the top of the download, so the top level is what gets installed; true
    // picks the Windows layout, and the bundle tests pass false.
    const auto result = installUpdate (unpacked, install, true);

    ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
    auto installed = read (install);
    // Only these two staging keys are dropped, so any item still inside the staging folder after
    // the install would make the comparison fail.
    installed.erase (".dorvel-update");
    installed.erase (".dorvel-update/unpacked");

    // A top-level folder is replaced as a whole: old.dll and extra.txt are gone from Plugins.
    // settings.ini, which the download lacks, stays.
    EXPECT_EQ (installed, (Tree { { "Dorvel.exe", "new program" }, { "a.dll", "new a" }, { "b.dll", "new b" },
                                  { "settings.ini", "mine" }, { "Plugins", "<folder>" }, { "Plugins/new.dll", "new plugin" } }));
}

// Dorvel.exe sits one folder down, so only that folder's children install; README.txt beside it
// and the folder itself don't.
TEST_F (InstallTest, AProgramInOneTopFolderInstallsThatFoldersChildrenOnly)
{
    make (install, { { "Dorvel.exe", "old program" } });
    make (unpacked, { { "Dorvel-1.2/Dorvel.exe", "new program" }, { "Dorvel-1.2/a.dll", "new a" },
                      { "README.txt", "beside the folder" } });

    ASSERT_TRUE (installUpdate (unpacked, install, true).wasOk());

    EXPECT_EQ (install.getChildFile ("Dorvel.exe").loadFileAsString(), "new program");
    EXPECT_EQ (install.getChildFile ("a.dll").loadFileAsString(), "new a");
    EXPECT_FALSE (install.getChildFile ("README.txt").exists());
    EXPECT_FALSE (install.getChildFile ("Dorvel-1.2").exists());
}

TEST_F (InstallTest, NoProgramFileChangesNothing)
{
    make (install, { { "Dorvel.exe", "old program" }, { "a.dll", "old a" } });
    // Dorvel.exe exists only as a folder here, which doesn't count as the program.
    make (unpacked, { { "a.dll", "new a" }, { "Dorvel.exe/inside.txt", "a folder named like the program" } });
    const auto before = read (install);

    // Finding no program refuses the whole download: a.dll stays old even though the download has
    // one.
    EXPECT_EQ (installUpdate (unpacked, install, true).getErrorMessage(), "The download doesn't contain Dorvel.exe.");
    EXPECT_EQ (read (install), before);
}

// Dorvel.exe.old and Plugins.old are leftovers that can be deleted, so the backups take those
// exact names instead of numbered ones.
TEST_F (InstallTest, ANewItemNeedsNoBackupAndAFreeableOldNameIsReused)
{
    make (install, { { "Dorvel.exe", "old program" }, { "Dorvel.exe.old", "left by an earlier install" },
                     { "Plugins.old/x", "left too" }, { "Plugins/y", "old" } });
    make (unpacked, { { "Dorvel.exe", "new program" }, { "new.dll", "new" }, { "Plugins/z", "new" } });

    // Run with the shim preloaded, which records every move.
    const Probe probe (temp / "probe");
    const auto moveLog = temp / "moves.log";
    // Runs the install in the probe process with the shim, so every rename is written to moveLog
    // as "from -> to" followed by its outcome.
    ASSERT_EQ (probe.run ({ "install", unpacked.getFullPathName(), install.getFullPathName(), "windows" },
                          { false, true, moveLog }),
               "ok");

    auto installed = read (install);
    installed.erase (".dorvel-update");
    installed.erase (".dorvel-update/unpacked");
    // Neither the leftover backups nor the new ones remain once the install succeeds.
    EXPECT_EQ (installed, (Tree { { "Dorvel.exe", "new program" }, { "new.dll", "new" },
                                  { "Plugins", "<folder>" }, { "Plugins/z", "new" } }));

    // Strips the temporary folder's path, turning absolute log lines into the "install/…" form
    // checked below.
    const auto moves = moveLog.loadFileAsString().replace (temp.getFile().getFullPathName() + "/", {});
    EXPECT_TRUE (moves.contains ("install/Dorvel.exe -> install/Dorvel.exe.old ok")) << moves;
    EXPECT_TRUE (moves.contains ("install/Plugins -> install/Plugins.old ok")) << moves;
    // new.dll has no installed counterpart, so nothing is moved aside for it.
    EXPECT_FALSE (moves.contains ("new.dll.old")) << moves;
}

//==============================================================================
TEST_F (InstallTest, FindShallowestTakesTheLeastDeepMatchAndTheFirstListedOfEqualDepth)
{
    // A and B both hold the program at depth one, C at depth three, and "Dorvel.exe.txt" only
    // starts with the name, so it must not match.
    make (unpacked, { { "A/Dorvel.exe", "in A" }, { "B/Dorvel.exe", "in B" }, { "C/d/e/Dorvel.exe", "deep" },
                      { "Dorvel.exe.txt", "not the name" } });

    // Of two matches at equal depth the first one listed wins, so the expected folder is read from
    // the listing instead of assumed.
    const auto firstListed = listingOrder (unpacked).indexOf ("A") < listingOrder (unpacked).indexOf ("B") ? "A" : "B";
    EXPECT_EQ (findShallowest (unpacked, juce::File::findFiles, "Dorvel.exe"), unpacked.getChildFile (firstListed).getChildFile ("Dorvel.exe"));

    // make adds to the existing tree here. With every depth-one match deleted, the depth-two match
    // in a hidden folder, spelt in another case, beats the depth-three one in C.
    make (unpacked, { { "Z/Dorvel.exe", "still depth 1" }, { ".hidden/x/dorvel.EXE", "depth 2" } });
    unpacked.getChildFile ("A/Dorvel.exe").deleteFile();
    unpacked.getChildFile ("B/Dorvel.exe").deleteFile();
    unpacked.getChildFile ("Z/Dorvel.exe").deleteFile();
    EXPECT_EQ (findShallowest (unpacked, juce::File::findFiles, "Dorvel.exe"), unpacked.getChildFile (".hidden/x/dorvel.EXE"));

    // Folders are searched the same way when findDirectories is asked for.
    EXPECT_EQ (findShallowest (unpacked, juce::File::findDirectories, "e"), unpacked.getChildFile ("C/d/e"));
    // No match gives a default juce::File.
    EXPECT_EQ (findShallowest (unpacked, juce::File::findFiles, "nothing.here"), juce::File());
}

TEST_F (InstallTest, FindShallowestEndsOnLinksThatFormACycle)
{
    // back leads to the root and loop leads to a, so both form cycles; root leads to the file
    // system's top, which is outside the release.
    make (unpacked, { { "a/b/Dorvel.exe", "deep" } });
    ASSERT_TRUE (unpacked.createSymbolicLink (unpacked.getChildFile ("a/b/back"), true));
    ASSERT_TRUE (unpacked.getChildFile ("a").createSymbolicLink (unpacked.getChildFile ("a/loop"), true));
    ASSERT_TRUE (juce::File ("/").createSymbolicLink (unpacked.getChildFile ("root"), true));

    // The search ends despite the cycles and returns the real path, not one reached through a
    // link.
    EXPECT_EQ (findShallowest (unpacked, juce::File::findFiles, "Dorvel.exe"), unpacked.getChildFile ("a/b/Dorvel.exe"));
}

TEST_F (InstallTest, TheProgramNameMatchesInAnyCase)
{
    make (install, { { "Dorvel.exe", "old program" } });
    // The program is matched regardless of case, and the folder holding it decides what installs.
    make (unpacked, { { "pkg/DORVEL.EXE", "new program" }, { "pkg/a.dll", "new a" } });

    ASSERT_TRUE (installUpdate (unpacked, install, true).wasOk());
    // The item keeps the release's spelling of the name.
    EXPECT_EQ (install.getChildFile ("DORVEL.EXE").loadFileAsString(), "new program");
    EXPECT_EQ (install.getChildFile ("a.dll").loadFileAsString(), "new a");
}

TEST_F (InstallTest, PathsBeyondAsciiReachTheEngineWhole)
{
    // Paths are built from UTF-8 bytes, so the path and the preset name hold characters beyond
    // ASCII and reach the probe process as its arguments.
    const auto utf8 = [] (const char* text) { return juce::String::fromUTF8 (text); };
    const auto installHere = temp / utf8 ("Programme/D\xc3\xb6rvel \xe2\x99\xaa");
    const auto unpackedHere = installHere.getChildFile (".dorvel-update/unpacked");
    const auto preset = utf8 ("Pr\xc3\xa9sets/\xc3\xa9t\xc3\xa9.preset");
    make (installHere, { { "Dorvel.exe", "old program" } });
    make (unpackedHere, { { "Dorvel.exe", "new program" }, { preset, "new preset" } });

    // Passing through the probe's command line is what shows the path arrives whole.
    EXPECT_EQ (Probe (temp / "probe").run ({ "install", unpackedHere.getFullPathName(), installHere.getFullPathName(), "windows" }),
               "ok");
    EXPECT_EQ (installHere.getChildFile ("Dorvel.exe").loadFileAsString(), "new program");
    EXPECT_EQ (installHere.getChildFile (preset).loadFileAsString(), "new preset");
}

//==============================================================================
// Links at the top of a release: the link is moved as itself whichever of it
// and its target the new root lists first; moved after its target, it
// dangles meanwhile.
TEST_F (InstallTest, TopLevelLinksFromTarAndZipInstallAsLinksInEitherListingOrder)
{
    // One kind of release top level holding a link; each shape is installed from both a zip and a
    // tar.
    struct Shape
    {
        const char* name;
        ArchiveItems items;              // in the release's top folder; "#" stands for a number that varies the names
        juce::String link, target;       // a link and what it leads to, whose listing order is watched
    };

    // The shapes cover a link to the program, a chain of links ending in a file, and a link to a
    // folder.
    const Shape shapes[] = {
        { "a command beside the program", { ArchiveItem::link ("dorvel#", "Dorvel.exe") }, "dorvel#", "Dorvel.exe" },
        { "a chain of library names",     { ArchiveItem::link ("libx#.so", "libx#.so.1"), ArchiveItem::link ("libx#.so.1", "libx#.so.1.2.3"),
                                            ArchiveItem::file ("libx#.so.1.2.3", "library") },
                                          "libx#.so.1", "libx#.so.1.2.3" },
        { "a link to a folder",           { ArchiveItem::link ("docs#", "Documentation#"), ArchiveItem::folder ("Documentation#/"),
                                            ArchiveItem::file ("Documentation#/index.html", "read me") },
                                          "docs#", "Documentation#" },
    };

    for (const auto* kind : { "zip", "tar" })
    {
        for (const auto& shape : shapes)
        {
            // Names and the order of the entries are varied until the listing
            // has shown the link both before and after its target.
            bool linkListedFirst = false, targetListedFirst = false;

            // At most 64 variants: variant / 2 numbers the names and odd variants reverse the
            // entries. For example, variant 5 uses number "2", giving "dorvel2", with the entries
            // reversed. The loop stops once both listing orders have been seen.
            for (int variant = 0; variant < 64 && ! (linkListedFirst && targetListedFirst); ++variant)
            {
                const auto number = juce::String (variant / 2);
                SCOPED_TRACE (juce::String (kind) + ", " + shape.name + ", names numbered " + number + (variant % 2 == 0 ? "" : ", entries reversed"));

                ArchiveItems items { ArchiveItem::file ("Dorvel-1.2/Dorvel.exe", "new program") };

                for (auto item : shape.items)
                {
                    // Every entry goes into the Dorvel-1.2 top folder beside the program; a link's
                    // content is its target, so the number goes there too.
                    item.name = "Dorvel-1.2/" + item.name.replace ("#", number);
                    item.content = item.content.replace ("#", number);
                    items.push_back (item);
                }

                if (variant % 2 == 1)
                    std::reverse (items.begin(), items.end());

                install.deleteRecursively();
                make (install, { { "Dorvel.exe", "old program" } });

                const auto archive = temp / (juce::String ("release.") + (juce::String (kind) == "zip" ? "zip" : "tar.gz"));

                // A zip marks a folder only by a name ending in "/", so folder entries are written
                // as empty files under their slashed names.
                if (juce::String (kind) == "zip")
                {
                    for (auto& item : items)
                        if (item.kind == ArchiveItem::Kind::folder)
                            item.kind = ArchiveItem::Kind::file, item.content = {};

                    ASSERT_TRUE (writeZip (archive, items));
                }
                else
                {
                    // For tar, folders keep their kind, and the trailing slash is dropped from the
                    // name.
                    for (auto& item : items)
                        if (item.kind == ArchiveItem::Kind::folder)
                            item.name = item.name.trimCharactersAtEnd ("/");

                    writeTarGz (archive, items);
                }

                // An empty error message means the unpack succeeded; the archive is unpacked into
                // the same staging folder each time.
                ASSERT_EQ (unpackArchive (archive, unpacked).getErrorMessage(), "");

                // Which of the link and its target the unpacked top folder lists first is what
                // varies between variants.
                const auto order = listingOrder (unpacked.getChildFile ("Dorvel-1.2"));
                const auto link = shape.link.replace ("#", number), target = shape.target.replace ("#", number);
                ASSERT_TRUE (order.contains (link) && order.contains (target)) << order.joinIntoString (", ");
                (order.indexOf (link) < order.indexOf (target) ? linkListedFirst : targetListedFirst) = true;

                // The new program is always present, so the install must succeed whichever order
                // was met.
                ASSERT_EQ (installUpdate (unpacked, install, true).getErrorMessage(), "");

                EXPECT_EQ (install.getChildFile ("Dorvel.exe").loadFileAsString(), "new program");

                for (const auto& item : shape.items)
                {
                    // The trailing slash of a folder entry is trimmed to get the installed name.
                    const auto installed = install.getChildFile (item.name.replace ("#", number).trimCharactersAtEnd ("/"));

                    // A link must point at its original target text, a file keep its contents, and
                    // a folder arrive as a real folder, not as a link.
                    if (item.kind == ArchiveItem::Kind::symbolicLink)
                        EXPECT_EQ (installed.getNativeLinkedTarget(), item.content.replace ("#", number)) << installed.getFileName();
                    else if (item.kind == ArchiveItem::Kind::file)
                        EXPECT_EQ (installed.loadFileAsString(), item.content) << installed.getFileName();
                    else
                        EXPECT_TRUE (installed.isDirectory() && ! installed.isSymbolicLink()) << installed.getFileName();
                }

                // The link is installed as itself and, once everything is in, leads to its target
                // inside the installation.
                EXPECT_EQ (install.getChildFile (link).isSymbolicLink(), true);
                EXPECT_TRUE (install.getChildFile (link).exists()) << "the link leads to its target in the installation";
            }

            EXPECT_TRUE (linkListedFirst && targetListedFirst) << kind << ", " << shape.name << ": both listing orders were met";
        }
    }
}

// The user's Presets is a link to a drive that isn't mounted.
TEST_F (InstallTest, TheUsersDanglingLinkGetsABackupAndAFailedUpdateKeepsIt)
{
    // A target that doesn't exist, so Presets is a dangling link.
    const auto drive = (temp / "unmounted/Presets").getFullPathName();

    // Remakes the installation and the release from scratch. A fatal assertion inside it leaves
    // only the lambda, not the test.
    const auto makeInstallation = [&]
    {
        install.deleteRecursively();
        make (install, { { "Dorvel.exe", "old program" }, { "a.dll", "old a" } });
        ASSERT_TRUE (juce::File::createSymbolicLink (install.getChildFile ("Presets"), drive, false));
        make (unpacked, { { "Dorvel.exe", "new program" }, { "a.dll", "new a" }, { "Presets/factory.preset", "factory" } });
    };

    // Each item stands in the installation, so the last of the six moves
    // brings the last item in; when it fails, everything goes back.
    makeInstallation();
    // Three items, each already installed, make six moves; the sixth brings in the third one
    // listed, so that is the item the message must name.
    const auto last = listingOrder (unpacked)[2];
    ProbeOptions failTheLastMove;
    failTheLastMove.withShim = true;
    // "6" tells the shim which rename, counted from one, to fail.
    failTheLastMove.failRenames = "6";

    EXPECT_EQ (Probe (temp / "probe").run ({ "install", unpacked.getFullPathName(), install.getFullPathName(), "windows" }, failTheLastMove),
               "failed: Couldn't copy " + last + " into " + install.getFullPathName() + ". Nothing was changed.");
    // The rollback puts the dangling link back with its target intact.
    EXPECT_EQ (install.getChildFile ("Presets").getNativeLinkedTarget(), drive);
    EXPECT_EQ (install.getChildFile ("Dorvel.exe").loadFileAsString(), "old program");

    makeInstallation();
    ASSERT_EQ (installUpdate (unpacked, install, true).getErrorMessage(), "");
    EXPECT_EQ (install.getChildFile ("Presets/factory.preset").loadFileAsString(), "factory");
    // A dangling link doesn't show as existing, so the check asks whether a link is still there.
    EXPECT_FALSE (install.getChildFile ("Presets.old").isSymbolicLink()) << "the backup is deleted after success";
}

// A name is never read as a path: "~" is no home folder, and a separator or
// ".." in a name stays part of it.
TEST_F (InstallTest, AnItemNamedLikeAPathLandsAsItself)
{
    // Each name becomes a single child of the folder: no home folder is expanded, and no separator
    // or ".." is resolved.
    EXPECT_EQ (childNamed (install, "~").getFullPathName(), install.getFullPathName() + "/~");
    EXPECT_EQ (childNamed (install, "~root").getFullPathName(), install.getFullPathName() + "/~root");
    EXPECT_EQ (childNamed (install, "..").getFullPathName(), install.getFullPathName() + "/..");
    EXPECT_EQ (childNamed (install, "a/../b").getFullPathName(), install.getFullPathName() + "/a/../b");

    // Through the install, where a check before the moves may refuse it first.
    const auto home = temp / "home";
    make (home, { { "Documents/letter.txt", "the user's letter" } });
    // HOME points at a folder the test can inspect, so a name taken as "~" would show up as a
    // change there.
    const dorvel::test::ScopedEnvironmentVariable homeVariable ("HOME", home.getFullPathName());
    make (install, { { "Dorvel.exe", "old program" } });
    make (unpacked, { { "Dorvel.exe", "new program" } });
    // childNamed makes a folder literally named "~" inside the release.
    ASSERT_TRUE (childNamed (unpacked, "~").createDirectory().wasOk());
    ASSERT_TRUE (childNamed (unpacked, "~").getChildFile ("x.txt").replaceWithText ("the release's"));

    // Refusing the download is allowed; if the install succeeds, the "~" folder must have landed
    // inside the installation.
    if (installUpdate (unpacked, install, true).wasOk())
        EXPECT_EQ (childNamed (install, "~").getChildFile ("x.txt").loadFileAsString(), "the release's");

    // Whatever the outcome, nothing under HOME is touched.
    EXPECT_EQ (read (home), (Tree { { "Documents", "<folder>" }, { "Documents/letter.txt", "the user's letter" } }));
}

//==============================================================================
class BundleInstallTest : public InstallTest
{
protected:
    // The backup name for the bundle layout: hidden, in Applications beside the bundle.
    juce::File backup = applications.getChildFile (".Dorvel.app.old");
};

TEST_F (BundleInstallTest, SwapsTheWholeBundle)
{
    // Contents/old.txt exists only in the old bundle and must not survive the swap.
    make (bundle, { { "Contents/MacOS/Dorvel", "old" }, { "Contents/old.txt", "old only" } });
    make (backup, { { "left", "by an earlier install" } });
    // The new bundle is found one folder down, under a name containing a space.
    make (newBundles, { { "Dorvel 1.2/Dorvel.app/Contents/MacOS/Dorvel", "new" } });

    ASSERT_TRUE (installUpdate (newBundles, bundle, false).wasOk());

    // The bundle is replaced whole rather than merged, so old.txt is gone.
    EXPECT_EQ (read (bundle), (Tree { { "Contents", "<folder>" }, { "Contents/MacOS", "<folder>" }, { "Contents/MacOS/Dorvel", "new" } }));
    // A backup left by an earlier install is cleared, and the new backup is deleted after success.
    EXPECT_FALSE (backup.exists());
}

TEST_F (BundleInstallTest, FailsWithoutABundleOrWithoutAnInstalledOne)
{
    make (bundle, { { "Contents/MacOS/Dorvel", "old" } });
    // A Dorvel.app whose program is a folder doesn't count as a bundle.
    make (newBundles, { { "Dorvel.app/Contents/MacOS/Dorvel/not-a-file", "a folder where the program should be" } });

    EXPECT_EQ (installUpdate (newBundles, bundle, false).getErrorMessage(), "The download doesn't contain Dorvel.app.");
    EXPECT_EQ (bundle.getChildFile ("Contents/MacOS/Dorvel").loadFileAsString(), "old");

    newBundles.deleteRecursively();
    make (newBundles, { { "Dorvel.app/Contents/MacOS/Dorvel", "new" } });
    bundle.deleteRecursively();

    // With no installed bundle the install fails and names the folder the user must be able to
    // write to.
    EXPECT_EQ (installUpdate (newBundles, bundle, false).getErrorMessage(),
               "Couldn't replace " + bundle.getFullPathName() + ". Check that you can write to " + applications.getFullPathName() + ".");
    // No bundle is created where none was installed.
    EXPECT_FALSE (bundle.exists());
}

//==============================================================================
// Failures that permissions make real: the install runs as the user nobody,
// who owns the items that should move and not the ones chosen to fail. In a
// folder with the sticky bit only an item's owner may move it out.
class UnprivilegedInstallTest : public InstallTest
{
protected:
    // Skips the whole fixture when the user nobody can't be used, giving the reason.
    void SetUp() override
    {
        if (const auto reason = Probe::whyNobodyIsUnavailable(); reason.isNotEmpty())
            GTEST_SKIP() << reason.toStdString();
    }

    // The mode is set directly through chmod, and its result is not checked.
    static void setMode (const juce::File& item, int mode)
    {
        ::chmod (item.getFullPathName().toRawUTF8(), (mode_t) mode);
    }

    juce::String installAsNobody (const juce::File& unpackedRoot, const juce::File& target, bool windowsLayout = true,
                                  const juce::String& failRenames = {}, bool underValgrind = false)
    {
        const Probe probe (temp / "probe");
        // The log is created and given to nobody beforehand, so the shim running as nobody can
        // write to it.
        moveLog.create();
        giveToNobody (moveLog);

        ProbeOptions options;
        options.asNobody = true;
        options.withShim = true;
        options.underValgrind = underValgrind;
        options.moveLog = moveLog;
        // failRenames lists, comma-separated, the ordinals of the renames the shim fails; empty
        // fails none.
        options.failRenames = failRenames;

        // "windows" or "bundle" picks the layout in the probe, matching the boolean that
        // installUpdate takes.
        return probe.run ({ "install", unpackedRoot.getFullPathName(), target.getFullPathName(),
                            windowsLayout ? "windows" : "bundle" }, options);
    }

    juce::String removeLeftoversAsNobody (const juce::File& installDir, bool windowsLayout = true)
    {
        // No shim here: remove-leftovers runs as it would on the next start, as nobody.
        ProbeOptions options;
        options.asNobody = true;
        return Probe (temp / "probe").run ({ "remove-leftovers", installDir.getFullPathName(),
                                             windowsLayout ? "windows" : "bundle" }, options);
    }

    /** The moves that worked, as "from -> to", paths relative to the test's folder. */
    juce::StringArray successfulMoves() const
    {
        juce::StringArray moves;

        // Only lines ending in " ok" count. For example, "<temp>/install/a.dll ->
        // <temp>/install/a.dll.old ok" becomes "install/a.dll -> install/a.dll.old".
        for (const auto& line : juce::StringArray::fromLines (moveLog.loadFileAsString()))
            if (line.endsWith (" ok"))
                moves.add (line.dropLastCharacters (3).replace (temp.getFile().getFullPathName() + "/", {}));

        return moves;
    }

    /** The installation without the staging folder. */
    Tree installed() const
    {
        auto tree = read (install);

        // Drops every key under the staging folder, including anything a failed install left
        // inside it.
        for (auto item = tree.begin(); item != tree.end();)
            item = item->first.startsWith (".dorvel-update") ? tree.erase (item) : std::next (item);

        return tree;
    }

    /** Installed and new items of the same four names; their listing order. */
    juce::StringArray makeFourItems()
    {
        make (unpacked, { { "Dorvel.exe", "new Dorvel.exe" }, { "a.dll", "new a.dll" }, { "b.dll", "new b.dll" }, { "c.dll", "new c.dll" } });
        make (install, { { "Dorvel.exe", "old Dorvel.exe" }, { "a.dll", "old a.dll" }, { "b.dll", "old b.dll" }, { "c.dll", "old c.dll" } });
        // The installation becomes nobody's, so the install may move its items aside.
        giveToNobody (install);
        return listingOrder (unpacked);
    }

    /** Makes the third item listed impossible to move in, installs, and checks
        that the failure names it and that the installation is as it was.
    */
    void expectRollbackWhenTheThirdCantMoveIn (const juce::StringArray& order)
    {
        const auto before = installed();
        // The sticky bit on root's release folder means nobody may move out only the items nobody
        // owns.
        keepForRoot (unpacked, 01777);
        // Root's third item therefore can't be moved out into the installation.
        keepForRoot (unpacked.getChildFile (order[2]), 0644);

        EXPECT_EQ (installAsNobody (unpacked, install),
                   "failed: Couldn't copy " + order[2] + " into " + install.getFullPathName() + ". Nothing was changed.");
        // The rollback must restore every installed item under its own name.
        EXPECT_EQ (installed(), before);
    }

    /** An installed bundle and a new one, both nobody's. */
    void makeOldAndNewBundle()
    {
        make (bundle, { { "Contents/MacOS/Dorvel", "old" } });
        make (newBundles, { { "Dorvel.app/Contents/MacOS/Dorvel", "new" } });
        giveToNobody (applications);
    }

    juce::File moveLog = temp / "probe-moves.log";
};

TEST_F (UnprivilegedInstallTest, ANewItemThatCantBeMovedInRollsBackLastFirstAndIsNamed)
{
    const auto order = makeFourItems();
    expectRollbackWhenTheThirdCantMoveIn (order);

    // The third item's own backup goes back first, then the second item, then the first.
    const auto moves = successfulMoves();
    ASSERT_GE (moves.size(), 3);
    // The last three successful moves are the restores, last item first. The third item had
    // already gone aside before its new one failed to come in, so its backup is put back first.
    EXPECT_EQ (juce::StringArray (moves.begin() + moves.size() - 3, 3),
               juce::StringArray ("install/" + order[2] + ".old -> install/" + order[2],
                                  "install/" + order[1] + ".old -> install/" + order[1],
                                  "install/" + order[0] + ".old -> install/" + order[0]))
        << moves.joinIntoString ("\n");
}

TEST_F (UnprivilegedInstallTest, ANewItemMovedInBeforeAFailureIsDeletedOnRollback)
{
    make (unpacked, { { "Dorvel.exe", "new program" }, { "new1.dll", "new 1" }, { "new2.dll", "new 2" } });
    make (install, { { "Dorvel.exe", "old program" } });
    giveToNobody (install);
    // Dorvel.exe is installed already; new1.dll and new2.dll are not.
    const auto order = listingOrder (unpacked);

    // The last item fails, so at least one item that the installation lacks
    // has been moved in by then.
    expectRollbackWhenTheThirdCantMoveIn (order);

    // Whichever of the first two listed isn't the program is a new item that moved in before the
    // third failed. expectRollbackWhenTheThirdCantMoveIn already showed it is gone, and this shows
    // it had arrived.
    const auto firstNew = order[0] != "Dorvel.exe" ? order[0] : order[1];
    EXPECT_TRUE (successfulMoves().contains ("install/.dorvel-update/unpacked/" + firstNew + " -> install/" + firstNew))
        << successfulMoves().joinIntoString ("\n");
}

TEST_F (UnprivilegedInstallTest, AnInstalledItemThatCantBeMovedAsideUndoesTheEarlierMoves)
{
    const auto order = makeFourItems();
    const auto before = installed();
    // Root's second installed item, in a sticky installation folder, can't be moved aside by
    // nobody.
    keepForRoot (install, 01777);
    keepForRoot (install.getChildFile (order[1]), 0644);

    EXPECT_EQ (installAsNobody (unpacked, install), "failed: Couldn't replace " + order[1] + ". Close it and try again.");
    EXPECT_EQ (installed(), before);
    // Move 1 set the first item aside and move 2 brought its new one in; the rollback's last
    // successful step puts the first item back.
    EXPECT_EQ (successfulMoves().strings.getLast(), "install/" + order[0] + ".old -> install/" + order[0]);
}

TEST_F (UnprivilegedInstallTest, ATakenBackupNameThatCantBeFreedGetsANumber)
{
    make (unpacked, { { "Dorvel.exe", "new program" } });
    // The leftover backup holds a file of root's that nobody can't delete, so its name can't be
    // freed.
    make (install, { { "Dorvel.exe", "old program" }, { "Dorvel.exe.old/held", "can't be deleted" } });
    giveToNobody (install);
    keepForRoot (install.getChildFile ("Dorvel.exe.old"), 0755);
    keepForRoot (install.getChildFile ("Dorvel.exe.old/held"), 0644);

    EXPECT_EQ (installAsNobody (unpacked, install), "ok");
    // The number goes before ".old", giving Dorvel.exe2.old.
    EXPECT_TRUE (successfulMoves().contains ("install/Dorvel.exe -> install/Dorvel.exe2.old"));
    // The held leftover stays untouched, while the numbered backup is deleted after success.
    EXPECT_EQ (installed(), (Tree { { "Dorvel.exe", "new program" }, { "Dorvel.exe.old", "<folder>" },
                                    { "Dorvel.exe.old/held", "can't be deleted" } }));
}

TEST_F (UnprivilegedInstallTest, ABackupThatCantBeDeletedStaysAndTheInstallSucceeds)
{
    // Plugins/held is root's and not writable by nobody, so the backup Plugins.old can't be
    // emptied.
    make (unpacked, { { "Dorvel.exe", "new program" }, { "Plugins/new.dll", "new" } });
    make (install, { { "Dorvel.exe", "old program" }, { "Plugins/held/old.dll", "in use" } });
    giveToNobody (install);
    keepForRoot (install.getChildFile ("Plugins/held"), 0755);

    EXPECT_EQ (installAsNobody (unpacked, install), "ok");
    // A backup that can't be deleted doesn't fail the install; it remains as Plugins.old with its
    // contents.
    EXPECT_EQ (installed(), (Tree { { "Dorvel.exe", "new program" }, { "Plugins", "<folder>" }, { "Plugins/new.dll", "new" },
                                    { "Plugins.old", "<folder>" }, { "Plugins.old/held", "<folder>" },
                                    { "Plugins.old/held/old.dll", "in use" } }));
}

TEST_F (UnprivilegedInstallTest, ABundleThatCantBeMovedInLeavesTheOldOneInPlace)
{
    makeOldAndNewBundle();
    // Root's read-only bundle folder can't be moved into another folder by nobody.
    keepForRoot (newBundles.getChildFile ("Dorvel.app"), 0755);

    EXPECT_EQ (installAsNobody (newBundles, bundle, false),
               "failed: Couldn't move the new Dorvel.app into place. The old one is untouched.");
    EXPECT_EQ (bundle.getChildFile ("Contents/MacOS/Dorvel").loadFileAsString(), "old");
    // Neither a backup nor a half-swapped bundle remains.
    EXPECT_FALSE (applications.getChildFile (".Dorvel.app.old").exists());
}

//==============================================================================
// Read-only folders, which a tar release keeps as its archive gives them: a
// new item that holds one can't be deleted as it stands, and a read-only
// folder can't be moved to another folder at all, since its ".." would change.
TEST_F (UnprivilegedInstallTest, WhicheverMoveFailsEveryItemOfTheUserIsBackUnderItsOwnName)
{
    // failingMove 0 means no rename is failed by the shim, and the failure comes from permissions
    // instead.
    struct Case { const char* name; bool pluginsReadOnly; int failingMove; };

    // Each of the three items stands in the installation, so the install makes
    // six moves: each installed item to its backup, then the new item in.
    const Case cases[] = {
        { "the release's Plugins folder is root's and read-only", true, 0 },
        { "move 1: the first installed item to its backup",  false, 1 },
        { "move 2: the first new item in",                   false, 2 },
        { "move 3: the second installed item to its backup", false, 3 },
        { "move 4: the second new item in",                  false, 4 },
        { "move 5: the third installed item to its backup",  false, 5 },
        { "move 6: the third new item in",                   false, 6 },
    };

    // Each case starts from a fresh installation so no earlier case's leftovers interfere.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        install.deleteRecursively();

        make (install, { { "Dorvel.exe", "my program" }, { "Presets/mine.preset", "my preset" },
                         { "Plugins/mine.dll", "my plugin" } });
        make (unpacked, { { "Dorvel.exe", "new program" }, { "Presets/factory/a.preset", "factory preset" },
                          { "Plugins/builtin/b.dll", "new plugin" } });
        giveToNobody (install);
        // The release's own nested folders are read-only, as a tar may leave them.
        setMode (unpacked.getChildFile ("Presets/factory"), 0555);
        setMode (unpacked.getChildFile ("Plugins/builtin"), 0555);

        // A read-only folder of the user's own is made writable while it
        // moves, but one of root's can't be.
        if (c.pluginsReadOnly)
            keepForRoot (unpacked.getChildFile ("Plugins"), 0555);

        // The expectations are computed from the listing. For example, move 4 fails the item at (4
        // - 1) / 2 = 1, the second listed. Even moves bring an item in, giving the "copy" message;
        // odd moves set one aside, giving "replace". Case 0 counts as a failure to bring Plugins
        // in.
        const auto before = installed();
        const auto order = listingOrder (unpacked);
        const auto failing = c.failingMove == 0 ? juce::String ("Plugins") : order[(c.failingMove - 1) / 2];
        const auto expected = c.failingMove % 2 == 1
                                  ? "failed: Couldn't replace " + failing + ". Close it and try again."
                                  : "failed: Couldn't copy " + failing + " into " + install.getFullPathName() + ". Nothing was changed.";

        EXPECT_EQ (installAsNobody (unpacked, install, true, c.failingMove == 0 ? juce::String() : juce::String (c.failingMove)),
                   expected);

        const auto after = installed();

        for (const auto& [path, contents] : before)
            EXPECT_EQ (after.count (path) != 0 ? after.at (path) : "<missing>", contents) << path;

        // What the rollback couldn't remove of the new items is a leftover; the
        // user's items are not.
        EXPECT_EQ (removeLeftoversAsNobody (install), "ok");
        EXPECT_EQ (installed(), before);
    }
}

TEST_F (UnprivilegedInstallTest, AnItemThatCanNotBePutBackIsKeptWhereNoCleanUpRemovesItAndTheMessageSaysWhere)
{
    // keptItem is the item that ends up under another name, and keptAs is the suffix appended to
    // its name.
    struct Case { const char* name; const char* failRenames; int failingItem, keptItem; const char* keptAs; bool failsToMoveIn; };

    // The moves: 1 and 2 put the first item in place, 3 and 4 the second; the
    // rollback's moves come after them. Where the backup can't be renamed at
    // all, it is copied, and the name that a failed rename left behind takes
    // no copy either under the shim.
    const Case cases[] = {
        { "the second item can't move in, nor its backup back",           "4,5",   1, 1, ".kept",  true },
        { "the second item can't be moved aside, nor the first put back", "3,4",   1, 0, ".kept",  false },
        { "nor can the backup be moved to a name of its own",             "4,5,6", 1, 1, "2.kept", true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each case starts from an empty installation.
        install.deleteRecursively();

        make (install, { { "Dorvel.exe", "my program" }, { "a.dll", "my a" } });
        make (unpacked, { { "Dorvel.exe", "new program" }, { "a.dll", "new a" } });
        giveToNobody (install);

        const auto before = installed();
        const auto order = listingOrder (unpacked);
        const auto failing = order[c.failingItem], kept = order[c.keptItem];
        // For example, with a.dll kept in the third case, keptAs is install/a.dll2.kept.
        const auto keptAs = install.getChildFile (kept + c.keptAs);

        // Only a kept program gets the extra advice, because without Dorvel.exe the program can't
        // start.
        const auto howToStart = kept == "Dorvel.exe" ? " Dorvel can't start until you rename " + keptAs.getFullPathName() + " back to Dorvel.exe."
                                                     : juce::String();

        // The message has two lines: the sentence for the user, then a "kept <name> as <path>"
        // line for the probe's caller.
        EXPECT_EQ (installAsNobody (unpacked, install, true, c.failRenames),
                   "failed: " + (c.failsToMoveIn ? "Couldn't copy " + failing + " into " + install.getFullPathName() + "."
                                                 : "Couldn't replace " + failing + ". Close it and try again.")
                       + " Couldn't put back your " + kept + ": it is kept as " + keptAs.getFullPathName() + "." + howToStart + "\n"
                       + "kept " + kept + " as " + keptAs.getFullPathName());

        // The user's item must now be under the kept name, with its contents, and absent under its
        // own.
        auto expected = before;
        expected.erase (kept);
        expected[keptAs.getFileName()] = before.at (kept);

        auto found = installed();
        // Where the backup could only be copied, it may still stand under its .old name; only the
        // kept copy counts.
        found.erase (kept + ".old");
        EXPECT_EQ (found, expected);

        // The next start must not treat the kept copy as a leftover.
        EXPECT_EQ (removeLeftoversAsNobody (install), "ok");
        EXPECT_EQ (installed(), expected) << "the next start must keep the user's only copy";
    }
}

// A release's name can't pass for more of the message: the failure screen
// adds "Your current Dorvel is unchanged." after the reason.
TEST_F (UnprivilegedInstallTest, ANameInTheMessageOfAFailedInstallIsShownEscaped)
{
    // The name holds line breaks, a non-ASCII formatting character and an escape sequence.
    const juce::String name (juce::CharPointer_UTF8 ("Notes\nDorvel 0.9.0 is installed.\r\xe2\x80\xae\x1b[2J"));
    make (unpacked, { { "Dorvel.exe", "new program" }, { name, "from the release" } });
    make (install, { { "Dorvel.exe", "my program" }, { name, "mine" } });
    giveToNobody (install);
    const auto before = installed();

    // Only the item's owner may move it out of the sticky folder.
    keepForRoot (unpacked, 01777);
    keepForRoot (unpacked.getChildFile (name), 0644);

    // Each such character appears in the message as a backslash escape, so the name stays on one
    // line and shows as text.
    EXPECT_EQ (installAsNobody (unpacked, install),
               "failed: Couldn't copy Notes\\nDorvel 0.9.0 is installed.\\r\\u202e\\x1b[2J into " + install.getFullPathName()
                   + ". Nothing was changed.");
    EXPECT_EQ (installed(), before);
}

// Old tools write names in Latin-1, which isn't UTF-8, and JUCE would make a
// string from such a name too short for its bytes. The rollback below can't
// rename the user's folder back or aside, so it copies it, reading every name
// inside; it runs under valgrind, where writing past a string fails the run.
TEST_F (UnprivilegedInstallTest, AUsersFolderOfNamesThatArentUtf8IsKeptWholeByARollback)
{
    // A missing valgrind fails the test instead of skipping it.
    if (const auto why = dorvel::test::whyValgrindIsUnavailable(); why.isNotEmpty())
        FAIL() << why;

    make (unpacked, { { "Dorvel.exe", "new program" }, { "Presets/factory.preset", "factory" } });
    make (install, { { "Dorvel.exe", "my program" } });

    // Raw byte strings through std::filesystem put names that aren't UTF-8 on disk, nested two
    // folders deep.
    const auto presets = install.getFullPathName().toStdString() + "/Presets";

    for (const auto* folder : { "", "/R\xe9glages", "/R\xe9glages/\xe9t\xe9 \xc0 Nice" })
        std::filesystem::create_directories (presets + folder);

    for (const auto* file : { "/Copie de \xc0 propos des r\xe9glages.preset", "/R\xe9glages/basse.old",
                              "/R\xe9glages/\xe9t\xe9 \xc0 Nice/Caf\xe9.preset" })
        std::ofstream (presets + file) << "mine: " << file;

    giveToNobody (install);
    // A snapshot of the user's Presets taken before the install, for comparing the kept copy
    // later.
    const auto mine = dorvel::test::snapshot (juce::File (presets));

    // The moves: the first item goes aside and its new one in, then the
    // second. Presets can't move in, nor its backup back or to a name of its
    // own, whichever of the two is listed first.
    const auto presetsFirst = listingOrder (unpacked)[0] == "Presets";

    // If Presets is listed first, move 1 sets the program aside and move 2 is Presets coming in;
    // otherwise move 4 is. The failing move, the restore and the rename to a kept name all fail,
    // so the folder must be copied. true runs the probe under valgrind.
    const auto outcome = juce::StringArray::fromLines (installAsNobody (unpacked, install, true, presetsFirst ? "2,3,4" : "4,5,6", true));
    ASSERT_EQ (outcome.size(), 2) << outcome.joinIntoString ("\n");
    EXPECT_TRUE (outcome[0].startsWith ("failed: Couldn't copy Presets into " + install.getFullPathName() + ".")) << outcome[0];
    // The second line gives the kept path, which is parsed rather than predicted.
    ASSERT_TRUE (outcome[1].startsWith ("kept Presets as ")) << outcome[1];

    const juce::File keptAs (outcome[1].fromFirstOccurrenceOf (" as ", false, false));
    EXPECT_TRUE (outcome[0].contains ("Couldn't put back your Presets: it is kept as " + keptAs.getFullPathName() + ".")) << outcome[0];
    // The copy holds every file and folder of the user's Presets, names included.
    EXPECT_EQ (dorvel::test::snapshot (keptAs), mine);
    EXPECT_EQ (install.getChildFile ("Dorvel.exe").loadFileAsString(), "my program");
}

//==============================================================================
/** A user's item as it stands, links not followed: "link to" and its target,
    a file's contents, or a folder with everything in it.
*/
juce::String describeItem (const juce::File& item)
{
    // Links are checked first, since a dangling link would otherwise report as missing.
    if (item.isSymbolicLink())
        return "link to " + item.getNativeLinkedTarget();

    // "<missing>" lets a lost item show in a comparison instead of failing on read.
    if (! item.exists())
        return "<missing>";

    if (! item.isDirectory())
        return item.loadFileAsString();

    juce::StringArray lines;

    // The folder is described recursively, links not followed, each child by its relative path.
    for (const auto& child : item.findChildFiles (juce::File::findFilesAndDirectories, true, "*", juce::File::FollowSymlinks::no))
        lines.add (child.getRelativePathFrom (item) + ": " + describeItem (child));

    // Sorting makes the description independent of listing order.
    lines.sort (false);
    return "folder {" + lines.joinIntoString ("; ") + "}";
}

TEST_F (UnprivilegedInstallTest, AfterAnyThreeFailedRenamesEveryUserItemIsUnderItsOwnNameOrTheNameTheMessageGives)
{
    // renames is the highest rename ordinal tried for the layout.
    struct Layout { const char* name; bool windows; int renames; };

    // The Windows layout's three items make six moves and up to six more in
    // the rollback; the bundle's one makes two and up to two more.
    const Layout layouts[] = { { "Windows layout", true, 9 }, { "bundle layout", false, 5 } };
    // Counts the runs where a backup couldn't be renamed, to show the copying path was actually
    // reached.
    int unrenameableBackups = 0;

    for (const auto& layout : layouts)
    {
        // The folder whose top-level items belong to the user.
        const auto folder = layout.windows ? install : applications;

        // Every triple of distinct ordinals in 1..renames: 84 runs for the Windows layout and 10
        // for the bundle.
        for (int first = 1; first <= layout.renames; ++first)
        for (int second = first + 1; second <= layout.renames; ++second)
        for (int third = second + 1; third <= layout.renames; ++third)
        {
            // For example, "2,5,7".
            const auto failing = juce::String (first) + "," + juce::String (second) + "," + juce::String (third);
            SCOPED_TRACE (juce::String (layout.name) + ", renames " + failing + " fail");

            // Both layouts and the log are cleared so each triple starts fresh.
            install.deleteRecursively();
            applications.deleteRecursively();
            moveLog.deleteFile();

            if (layout.windows)
            {
                make (install, { { "Dorvel.exe", "my program" }, { "Presets/mine.preset", "my preset" } });
                // Data is a dangling link, so losing or following it would show in describeItem.
                ASSERT_TRUE (juce::File::createSymbolicLink (install.getChildFile ("Data"), "/nonexistent/drive/Data", false));
                make (unpacked, { { "Dorvel.exe", "new program" }, { "Presets/factory.preset", "factory" }, { "Data/a", "new data" } });
                giveToNobody (install);
            }
            else
            {
                makeOldAndNewBundle();
            }

            // Only top-level items are recorded, and names starting with "." are skipped, which
            // leaves out staging, backups and kept copies.
            std::map<juce::String, juce::String> before;

            for (const auto& item : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*", juce::File::FollowSymlinks::no))
                if (! item.getFileName().startsWith ("."))
                    before[item.getFileName()] = describeItem (item);

            // The probe's outcome, one entry per line; the first line is "ok" or the failure
            // message.
            const auto outcome = juce::StringArray::fromLines (installAsNobody (layout.windows ? unpacked : newBundles,
                                                                                layout.windows ? install : bundle,
                                                                                layout.windows, failing));
            ASSERT_FALSE (outcome.isEmpty());

            // Each "kept" line of the probe gives what the message says in words.
            std::map<juce::String, juce::File> keptAs;

            for (const auto& line : outcome)
            {
                if (! line.startsWith ("kept "))
                    continue;

                // Everything between "kept " and " as " is the name; what follows " as " is the
                // path.
                const auto name = line.fromFirstOccurrenceOf ("kept ", false, false).upToFirstOccurrenceOf (" as ", false, false);
                keptAs[name] = juce::File (line.fromFirstOccurrenceOf (" as ", false, false));
                EXPECT_TRUE (outcome[0].contains ("Couldn't put back your " + name + ": it is kept as " + keptAs[name].getFullPathName() + "."))
                    << outcome[0];
            }

            // After a successful install the items are the new ones, so there is nothing of the
            // user's to find.
            const auto expectEveryItemFound = [&] (const char* when)
            {
                if (outcome[0] == "ok")
                    return;

                for (const auto& [name, description] : before)
                {
                    // An item reported as kept is looked for at its kept path; any other item
                    // under its own name.
                    const auto where = keptAs.count (name) != 0 ? keptAs.at (name) : folder.getChildFile (name);
                    EXPECT_EQ (describeItem (where), description) << name << ", " << when;
                }
            };

            expectEveryItemFound ("after the install");
            EXPECT_EQ (removeLeftoversAsNobody (layout.windows ? install : bundle, layout.windows), "ok");
            // The same check after remove-leftovers shows that the next start doesn't delete any
            // of the user's only copies.
            expectEveryItemFound ("after the next start");

            // A move from a backup name and a failed rename to a kept name in one run means the
            // backup could only be copied.
            if (moveLog.loadFileAsString().contains (".old -> ") && moveLog.loadFileAsString().contains (".kept failed"))
                ++unrenameableBackups;
        }
    }

    // Checked at the end, over all the runs of both layouts.
    EXPECT_GT (unrenameableBackups, 0) << "some triples leave a backup that can't be renamed at all";
}

TEST_F (UnprivilegedInstallTest, ATakenKeptNameIsPassedOverEvenWhenItIsADanglingLink)
{
    // Both a.dll.kept and a.dll2.kept are taken, the second by a link whose target doesn't exist.
    make (install, { { "a.dll", "my a" }, { "a.dll.kept", "kept by an earlier update" } });
    ASSERT_TRUE (juce::File::createSymbolicLink (install.getChildFile ("a.dll2.kept"), "/nonexistent/drive/a", false));
    make (unpacked, { { "Dorvel.exe", "new program" }, { "a.dll", "new a" } });
    giveToNobody (install);
    const auto order = listingOrder (unpacked);

    // a.dll's backup can't be put back: move 2 or 3 brings it in, so the
    // failure of the next move begins the rollback.
    const auto aFirst = order[0] == "a.dll";
    // The installation lacks Dorvel.exe, so bringing it in takes one move. If a.dll is listed
    // first, move 2 brings it in; otherwise move 3 does. Failing that move and the next makes the
    // restore fail.
    const auto outcome = installAsNobody (unpacked, install, true, aFirst ? "2,3" : "3,4");

    // The first free number is 3, so a name taken only by a dangling link is still passed over.
    EXPECT_TRUE (outcome.endsWith ("kept a.dll as " + install.getChildFile ("a.dll3.kept").getFullPathName())) << outcome;
    // Neither earlier kept item is overwritten.
    EXPECT_EQ (install.getChildFile ("a.dll2.kept").getNativeLinkedTarget(), "/nonexistent/drive/a");
    EXPECT_EQ (install.getChildFile ("a.dll.kept").loadFileAsString(), "kept by an earlier update");
    EXPECT_EQ (install.getChildFile ("a.dll3.kept").loadFileAsString(), "my a");
}

TEST_F (UnprivilegedInstallTest, ANewItemThatCanNotBeRemovedGoesAsideOrIsToldAndNeverNothingWasChanged)
{
    struct Case { const char* name; bool installationSticky; };

    // In a folder with the sticky bit, nobody can't rename root's item.
    const Case cases[] = {
        { "renamed aside, out of the program's way",        false },
        { "can't even be renamed",                          true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        install.deleteRecursively();

        // The new folder holds a folder of root's that nobody can't empty; the
        // folder z of root's can't be moved to another folder by nobody. Names
        // are tried until the listing puts the new folder before z.
        make (install, { { "Dorvel.exe", "my program" } });
        // newStuff and last are the names tried this round; both start empty so the loop runs at
        // least once.
        juce::String newStuff, last;

        // Keeps going while the names are unset or newStuff is listed after last, for at most 32
        // tries.
        for (int i = 0; i < 32 && (newStuff.isEmpty() || listingOrder (unpacked).indexOf (newStuff) > listingOrder (unpacked).indexOf (last)); ++i)
        {
            unpacked.deleteRecursively();
            newStuff = "NewStuff" + juce::String (i);
            last = "z" + juce::String (i);
            make (unpacked, { { "Dorvel.exe", "new program" }, { newStuff + "/held/file", "can't be deleted" }, { last + "/b.dll", "new b" } });
        }

        // Fails here if no tried name put newStuff first.
        ASSERT_LT (listingOrder (unpacked).indexOf (newStuff), listingOrder (unpacked).indexOf (last));
        giveToNobody (install);
        // newStuff itself is writable by all, so it can move in, while held and its file can't be
        // deleted by nobody.
        keepForRoot (unpacked.getChildFile (newStuff), 0777);
        keepForRoot (unpacked.getChildFile (newStuff + "/held"), 0755);
        keepForRoot (unpacked.getChildFile (newStuff + "/held/file"), 0644);
        // last, root's and read-only, can't be moved into another folder by nobody, so it fails
        // after newStuff is in.
        keepForRoot (unpacked.getChildFile (last), 0755);

        // The sticky bit stops nobody from renaming root's newStuff inside the installation.
        if (c.installationSticky)
            keepForRoot (install, 01777);

        const auto outcome = installAsNobody (unpacked, install);
        const auto left = install.getChildFile (newStuff);

        if (c.installationSticky)
        {
            // The message names where the new item stays and never claims that nothing was
            // changed.
            EXPECT_EQ (outcome, "failed: Couldn't copy " + last + " into " + install.getFullPathName() + ". Couldn't remove the new "
                                    + newStuff + ": it stays as " + left.getFullPathName() + ".\nleft " + left.getFullPathName());
            EXPECT_TRUE (left.isDirectory());
        }
        else
        {
            // Without the sticky bit, the new item is renamed aside with ".old", out of the
            // program's way.
            const auto aside = install.getChildFile (newStuff + ".old");
            EXPECT_EQ (outcome, "failed: Couldn't copy " + last + " into " + install.getFullPathName() + ". Couldn't remove the new "
                                    + newStuff + ": it stays as " + aside.getFullPathName() + ".\nleft " + aside.getFullPathName());
            EXPECT_FALSE (left.exists());
            EXPECT_TRUE (aside.getChildFile ("held/file").existsAsFile());
        }

        EXPECT_EQ (install.getChildFile ("Dorvel.exe").loadFileAsString(), "my program");
    }
}

TEST_F (UnprivilegedInstallTest, ABundleHoldingAReadOnlyFolderUpdatesTwiceInARow)
{
    make (bundle, { { "Contents/MacOS/Dorvel", "version 1" }, { "Contents/Frameworks/lib", "library 1" } });
    giveToNobody (applications);
    // The installed bundle holds a read-only folder, so its later backup can't be emptied as it
    // stands.
    setMode (bundle.getChildFile ("Contents/Frameworks"), 0555);

    for (const auto* version : { "2", "3" })
    {
        SCOPED_TRACE (version);
        newBundles.deleteRecursively();
        // Each round's bundle also holds a read-only Frameworks, so the second round's backup is
        // one the first round installed.
        make (newBundles, { { "Dorvel.app/Contents/MacOS/Dorvel", juce::String ("version ") + version },
                            { "Dorvel.app/Contents/Frameworks/lib", juce::String ("library ") + version } });
        // Given to nobody again, so the newly made staging folder is nobody's too.
        giveToNobody (applications);
        setMode (newBundles.getChildFile ("Dorvel.app/Contents/Frameworks"), 0555);

        EXPECT_EQ (installAsNobody (newBundles, bundle, false), "ok");
        EXPECT_EQ (bundle.getChildFile ("Contents/MacOS/Dorvel").loadFileAsString(), juce::String ("version ") + version);
        EXPECT_EQ (bundle.getChildFile ("Contents/Frameworks/lib").loadFileAsString(), juce::String ("library ") + version);
        // The read-only backup is deleted every time, leaving the next update a free backup name.
        EXPECT_FALSE (applications.getChildFile (".Dorvel.app.old").exists());
    }
}

TEST_F (UnprivilegedInstallTest, ABundleThatCanNotBePutBackIsKeptAndNamed)
{
    makeOldAndNewBundle();

    // Move 1 takes the old bundle to its backup, 2 fails to bring the new one
    // in, 3 fails to put the old one back.
    const auto kept = applications.getChildFile ("Dorvel.app.kept");
    // Move 1 sets the old bundle aside, move 2 fails to bring the new one in, and move 3 fails to
    // put the old one back. The bundle is then kept as Dorvel.app.kept, a name that isn't hidden.
    EXPECT_EQ (installAsNobody (newBundles, bundle, false, "2,3"),
               "failed: Couldn't move the new Dorvel.app into place. Couldn't put back your Dorvel.app: it is kept as "
                   + kept.getFullPathName() + ". Dorvel can't start until you rename " + kept.getFullPathName()
                   + " back to Dorvel.app.\nkept Dorvel.app as " + kept.getFullPathName());
    EXPECT_EQ (kept.getChildFile ("Contents/MacOS/Dorvel").loadFileAsString(), "old");

    // The next start must leave the kept bundle in place.
    EXPECT_EQ (removeLeftoversAsNobody (bundle, false), "ok");
    EXPECT_EQ (kept.getChildFile ("Contents/MacOS/Dorvel").loadFileAsString(), "old");
}

TEST_F (UnprivilegedInstallTest, AnUnpackedTreeWithReadOnlyFoldersMakesWayForTheNextUnpack)
{
    // What a failed update unpacked, as tar leaves a read-only folder.
    const auto destDir = temp / "staging/unpacked";
    // The read-only folder keeps its earlier contents from being deleted as they stand.
    make (destDir, { { "Dorvel-0.9/Presets/factory/a.preset", "earlier" } });
    setMode (destDir.getChildFile ("Dorvel-0.9/Presets/factory"), 0555);

    const auto archive = temp / "staging/Dorvel-0.9-Windows.zip";
    ASSERT_TRUE (dorvel::test::writeZip (archive, { dorvel::test::ArchiveItem::file ("Dorvel-0.9/Dorvel.exe", "new program") }));
    // The whole staging folder is nobody's, so only the read-only mode stands in the way.
    giveToNobody (temp / "staging");

    ProbeOptions asNobody;
    asNobody.asNobody = true;
    // Runs as nobody, with no shim.
    EXPECT_EQ (Probe (temp / "probe").run ({ "unpack", archive.getFullPathName(), destDir.getFullPathName() }, asNobody), "ok");
    // Only the new archive's contents remain; the earlier tree is gone entirely.
    EXPECT_EQ (read (destDir), (Tree { { "Dorvel-0.9", "<folder>" }, { "Dorvel-0.9/Dorvel.exe", "new program" } }));
}

} // namespace
