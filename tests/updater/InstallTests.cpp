#include "Updater.h"

#include "ArchiveMaker.h"
#include "Probe.h"
#include "TemporaryFolder.h"
#include "TreeListing.h"

#include <gtest/gtest.h>

#include <map>

#include <sys/stat.h>

namespace
{

using namespace dorvel::updater;
using dorvel::test::Probe;
using dorvel::test::giveToNobody;
using dorvel::test::ProbeOptions;
using dorvel::test::TemporaryFolder;

/** Relative path → contents ("<folder>" for a folder), links not followed. */
using Tree = std::map<juce::String, juce::String>;

//==============================================================================
class InstallTest : public ::testing::Test
{
protected:
    static void make (const juce::File& root, const Tree& tree)
    {
        root.createDirectory();

        for (const auto& [path, contents] : tree)
        {
            const auto item = root.getChildFile (path);

            if (contents == "<folder>")
                item.createDirectory();
            else
                item.getParentDirectory().createDirectory(), item.replaceWithText (contents);
        }
    }

    static Tree read (const juce::File& root)
    {
        Tree tree;

        for (const auto& item : root.findChildFiles (juce::File::findFilesAndDirectories, true, "*",
                                                     juce::File::FollowSymlinks::no))
            tree[item.getRelativePathFrom (root)] = item.isDirectory() ? juce::String ("<folder>") : item.loadFileAsString();

        return tree;
    }

    /** Names directly in folder, in the order the system lists them. */
    static juce::StringArray listingOrder (const juce::File& folder)
    {
        juce::StringArray names;

        for (const auto& item : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*"))
            names.add (item.getFileName());

        return names;
    }

    TemporaryFolder temp;
    juce::File unpacked = temp / "install/.dorvel-update/unpacked";
    juce::File install = temp / "install";

    // The bundle layout: the installed bundle, and the unpacked folder beside it.
    juce::File applications = temp / "Applications";
    juce::File bundle = applications.getChildFile ("Dorvel.app");
    juce::File newBundles = applications.getChildFile (".dorvel-update/unpacked");
};

//==============================================================================
TEST_F (InstallTest, AProgramAtTheTopInstallsTheTopLevelAndKeepsWhatTheDownloadLacks)
{
    make (install, { { "Dorvel.exe", "old program" }, { "a.dll", "old a" }, { "settings.ini", "mine" },
                     { "Plugins/old.dll", "old plugin" }, { "Plugins/extra.txt", "extra" } });
    make (unpacked, { { "Dorvel.exe", "new program" }, { "a.dll", "new a" }, { "Plugins/new.dll", "new plugin" },
                      { "b.dll", "new b" } });

    const auto result = installUpdate (unpacked, install, true);

    ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
    auto installed = read (install);
    installed.erase (".dorvel-update");
    installed.erase (".dorvel-update/unpacked");

    EXPECT_EQ (installed, (Tree { { "Dorvel.exe", "new program" }, { "a.dll", "new a" }, { "b.dll", "new b" },
                                  { "settings.ini", "mine" }, { "Plugins", "<folder>" }, { "Plugins/new.dll", "new plugin" } }));
}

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
    make (unpacked, { { "a.dll", "new a" }, { "Dorvel.exe/inside.txt", "a folder named like the program" } });
    const auto before = read (install);

    EXPECT_EQ (installUpdate (unpacked, install, true).getErrorMessage(), "The download doesn't contain Dorvel.exe.");
    EXPECT_EQ (read (install), before);
}

TEST_F (InstallTest, ANewItemNeedsNoBackupAndAFreeableOldNameIsReused)
{
    make (install, { { "Dorvel.exe", "old program" }, { "Dorvel.exe.old", "left by an earlier install" },
                     { "Plugins.old/x", "left too" }, { "Plugins/y", "old" } });
    make (unpacked, { { "Dorvel.exe", "new program" }, { "new.dll", "new" }, { "Plugins/z", "new" } });

    // Run with the shim preloaded, which records every move.
    const Probe probe (temp / "probe");
    const auto moveLog = temp / "moves.log";
    ASSERT_EQ (probe.run ({ "install", unpacked.getFullPathName(), install.getFullPathName(), "windows" },
                          { false, true, moveLog }),
               "ok");

    auto installed = read (install);
    installed.erase (".dorvel-update");
    installed.erase (".dorvel-update/unpacked");
    EXPECT_EQ (installed, (Tree { { "Dorvel.exe", "new program" }, { "new.dll", "new" },
                                  { "Plugins", "<folder>" }, { "Plugins/z", "new" } }));

    const auto moves = moveLog.loadFileAsString().replace (temp.getFile().getFullPathName() + "/", {});
    EXPECT_TRUE (moves.contains ("install/Dorvel.exe -> install/Dorvel.exe.old ok")) << moves;
    EXPECT_TRUE (moves.contains ("install/Plugins -> install/Plugins.old ok")) << moves;
    EXPECT_FALSE (moves.contains ("new.dll.old")) << moves;
}

//==============================================================================
TEST_F (InstallTest, FindShallowestTakesTheLeastDeepMatchAndTheFirstListedOfEqualDepth)
{
    make (unpacked, { { "A/Dorvel.exe", "in A" }, { "B/Dorvel.exe", "in B" }, { "C/d/e/Dorvel.exe", "deep" },
                      { "Dorvel.exe.txt", "not the name" } });

    const auto firstListed = listingOrder (unpacked).indexOf ("A") < listingOrder (unpacked).indexOf ("B") ? "A" : "B";
    EXPECT_EQ (findShallowest (unpacked, juce::File::findFiles, "Dorvel.exe"), unpacked.getChildFile (firstListed).getChildFile ("Dorvel.exe"));

    make (unpacked, { { "Z/Dorvel.exe", "still depth 1" }, { ".hidden/x/dorvel.EXE", "depth 2" } });
    unpacked.getChildFile ("A/Dorvel.exe").deleteFile();
    unpacked.getChildFile ("B/Dorvel.exe").deleteFile();
    unpacked.getChildFile ("Z/Dorvel.exe").deleteFile();
    EXPECT_EQ (findShallowest (unpacked, juce::File::findFiles, "Dorvel.exe"), unpacked.getChildFile (".hidden/x/dorvel.EXE"));

    EXPECT_EQ (findShallowest (unpacked, juce::File::findDirectories, "e"), unpacked.getChildFile ("C/d/e"));
    EXPECT_EQ (findShallowest (unpacked, juce::File::findFiles, "nothing.here"), juce::File());
}

TEST_F (InstallTest, FindShallowestEndsOnLinksThatFormACycle)
{
    make (unpacked, { { "a/b/Dorvel.exe", "deep" } });
    ASSERT_TRUE (unpacked.createSymbolicLink (unpacked.getChildFile ("a/b/back"), true));
    ASSERT_TRUE (unpacked.getChildFile ("a").createSymbolicLink (unpacked.getChildFile ("a/loop"), true));
    ASSERT_TRUE (juce::File ("/").createSymbolicLink (unpacked.getChildFile ("root"), true));

    EXPECT_EQ (findShallowest (unpacked, juce::File::findFiles, "Dorvel.exe"), unpacked.getChildFile ("a/b/Dorvel.exe"));
}

TEST_F (InstallTest, TheProgramNameMatchesInAnyCase)
{
    make (install, { { "Dorvel.exe", "old program" } });
    make (unpacked, { { "pkg/DORVEL.EXE", "new program" }, { "pkg/a.dll", "new a" } });

    ASSERT_TRUE (installUpdate (unpacked, install, true).wasOk());
    EXPECT_EQ (install.getChildFile ("DORVEL.EXE").loadFileAsString(), "new program");
    EXPECT_EQ (install.getChildFile ("a.dll").loadFileAsString(), "new a");
}

TEST_F (InstallTest, PathsBeyondAsciiReachTheEngineWhole)
{
    const auto utf8 = [] (const char* text) { return juce::String::fromUTF8 (text); };
    const auto installHere = temp / utf8 ("Programme/D\xc3\xb6rvel \xe2\x99\xaa");
    const auto unpackedHere = installHere.getChildFile (".dorvel-update/unpacked");
    const auto preset = utf8 ("Pr\xc3\xa9sets/\xc3\xa9t\xc3\xa9.preset");
    make (installHere, { { "Dorvel.exe", "old program" } });
    make (unpackedHere, { { "Dorvel.exe", "new program" }, { preset, "new preset" } });

    EXPECT_EQ (Probe (temp / "probe").run ({ "install", unpackedHere.getFullPathName(), installHere.getFullPathName(), "windows" }),
               "ok");
    EXPECT_EQ (installHere.getChildFile ("Dorvel.exe").loadFileAsString(), "new program");
    EXPECT_EQ (installHere.getChildFile (preset).loadFileAsString(), "new preset");
}

//==============================================================================
class BundleInstallTest : public InstallTest
{
protected:
    juce::File backup = applications.getChildFile (".Dorvel.app.old");
};

TEST_F (BundleInstallTest, SwapsTheWholeBundle)
{
    make (bundle, { { "Contents/MacOS/Dorvel", "old" }, { "Contents/old.txt", "old only" } });
    make (backup, { { "left", "by an earlier install" } });
    make (newBundles, { { "Dorvel 1.2/Dorvel.app/Contents/MacOS/Dorvel", "new" } });

    ASSERT_TRUE (installUpdate (newBundles, bundle, false).wasOk());

    EXPECT_EQ (read (bundle), (Tree { { "Contents", "<folder>" }, { "Contents/MacOS", "<folder>" }, { "Contents/MacOS/Dorvel", "new" } }));
    EXPECT_FALSE (backup.exists());
}

TEST_F (BundleInstallTest, FailsWithoutABundleOrWithoutAnInstalledOne)
{
    make (bundle, { { "Contents/MacOS/Dorvel", "old" } });
    make (newBundles, { { "Dorvel.app/Contents/MacOS/Dorvel/not-a-file", "a folder where the program should be" } });

    EXPECT_EQ (installUpdate (newBundles, bundle, false).getErrorMessage(), "The download doesn't contain Dorvel.app.");
    EXPECT_EQ (bundle.getChildFile ("Contents/MacOS/Dorvel").loadFileAsString(), "old");

    newBundles.deleteRecursively();
    make (newBundles, { { "Dorvel.app/Contents/MacOS/Dorvel", "new" } });
    bundle.deleteRecursively();

    EXPECT_EQ (installUpdate (newBundles, bundle, false).getErrorMessage(),
               "Couldn't replace " + bundle.getFullPathName() + ". Check that you can write to " + applications.getFullPathName() + ".");
    EXPECT_FALSE (bundle.exists());
}

//==============================================================================
// Failures that permissions make real: the install runs as the user nobody,
// who owns the items that should move and not the ones chosen to fail. In a
// folder with the sticky bit only an item's owner may move it out.
class UnprivilegedInstallTest : public InstallTest
{
protected:
    void SetUp() override
    {
        if (const auto reason = Probe::whyNobodyIsUnavailable(); reason.isNotEmpty())
            GTEST_SKIP() << reason.toStdString();
    }

    static void keepForRoot (const juce::File& item, int mode)
    {
        ::lchown (item.getFullPathName().toRawUTF8(), 0, 0);
        ::chmod (item.getFullPathName().toRawUTF8(), (mode_t) mode);
    }

    static void setMode (const juce::File& item, int mode)
    {
        ::chmod (item.getFullPathName().toRawUTF8(), (mode_t) mode);
    }

    juce::String installAsNobody (const juce::File& unpackedRoot, const juce::File& target, bool windowsLayout = true,
                                  const juce::String& failRenames = {})
    {
        const Probe probe (temp / "probe");
        moveLog.create();
        giveToNobody (moveLog);

        ProbeOptions options;
        options.asNobody = true;
        options.withShim = true;
        options.moveLog = moveLog;
        options.failRenames = failRenames;

        return probe.run ({ "install", unpackedRoot.getFullPathName(), target.getFullPathName(),
                            windowsLayout ? "windows" : "bundle" }, options);
    }

    juce::String removeLeftoversAsNobody (const juce::File& installDir, bool windowsLayout = true)
    {
        ProbeOptions options;
        options.asNobody = true;
        return Probe (temp / "probe").run ({ "remove-leftovers", installDir.getFullPathName(),
                                             windowsLayout ? "windows" : "bundle" }, options);
    }

    /** The moves that worked, as "from -> to", paths relative to the test's folder. */
    juce::StringArray successfulMoves() const
    {
        juce::StringArray moves;

        for (const auto& line : juce::StringArray::fromLines (moveLog.loadFileAsString()))
            if (line.endsWith (" ok"))
                moves.add (line.dropLastCharacters (3).replace (temp.getFile().getFullPathName() + "/", {}));

        return moves;
    }

    /** The installation without the staging folder. */
    Tree installed() const
    {
        auto tree = read (install);

        for (auto item = tree.begin(); item != tree.end();)
            item = item->first.startsWith (".dorvel-update") ? tree.erase (item) : std::next (item);

        return tree;
    }

    /** Installed and new items of the same four names; their listing order. */
    juce::StringArray makeFourItems()
    {
        make (unpacked, { { "Dorvel.exe", "new Dorvel.exe" }, { "a.dll", "new a.dll" }, { "b.dll", "new b.dll" }, { "c.dll", "new c.dll" } });
        make (install, { { "Dorvel.exe", "old Dorvel.exe" }, { "a.dll", "old a.dll" }, { "b.dll", "old b.dll" }, { "c.dll", "old c.dll" } });
        giveToNobody (install);
        return listingOrder (unpacked);
    }

    /** Makes the third item listed impossible to move in, installs, and checks
        that the failure names it and that the installation is as it was.
    */
    void expectRollbackWhenTheThirdCantMoveIn (const juce::StringArray& order)
    {
        const auto before = installed();
        keepForRoot (unpacked, 01777);
        keepForRoot (unpacked.getChildFile (order[2]), 0644);

        EXPECT_EQ (installAsNobody (unpacked, install),
                   "failed: Couldn't copy " + order[2] + " into " + install.getFullPathName() + ". Nothing was changed.");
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
    const auto order = listingOrder (unpacked);

    // The last item fails, so at least one item that the installation lacks
    // has been moved in by then.
    expectRollbackWhenTheThirdCantMoveIn (order);

    const auto firstNew = order[0] != "Dorvel.exe" ? order[0] : order[1];
    EXPECT_TRUE (successfulMoves().contains ("install/.dorvel-update/unpacked/" + firstNew + " -> install/" + firstNew))
        << successfulMoves().joinIntoString ("\n");
}

TEST_F (UnprivilegedInstallTest, AnInstalledItemThatCantBeMovedAsideUndoesTheEarlierMoves)
{
    const auto order = makeFourItems();
    const auto before = installed();
    keepForRoot (install, 01777);
    keepForRoot (install.getChildFile (order[1]), 0644);

    EXPECT_EQ (installAsNobody (unpacked, install), "failed: Couldn't replace " + order[1] + ". Close it and try again.");
    EXPECT_EQ (installed(), before);
    EXPECT_EQ (successfulMoves().strings.getLast(), "install/" + order[0] + ".old -> install/" + order[0]);
}

TEST_F (UnprivilegedInstallTest, ATakenBackupNameThatCantBeFreedGetsANumber)
{
    make (unpacked, { { "Dorvel.exe", "new program" } });
    make (install, { { "Dorvel.exe", "old program" }, { "Dorvel.exe.old/held", "can't be deleted" } });
    giveToNobody (install);
    keepForRoot (install.getChildFile ("Dorvel.exe.old"), 0755);
    keepForRoot (install.getChildFile ("Dorvel.exe.old/held"), 0644);

    EXPECT_EQ (installAsNobody (unpacked, install), "ok");
    EXPECT_TRUE (successfulMoves().contains ("install/Dorvel.exe -> install/Dorvel.exe2.old"));
    EXPECT_EQ (installed(), (Tree { { "Dorvel.exe", "new program" }, { "Dorvel.exe.old", "<folder>" },
                                    { "Dorvel.exe.old/held", "can't be deleted" } }));
}

TEST_F (UnprivilegedInstallTest, ABackupThatCantBeDeletedStaysAndTheInstallSucceeds)
{
    make (unpacked, { { "Dorvel.exe", "new program" }, { "Plugins/new.dll", "new" } });
    make (install, { { "Dorvel.exe", "old program" }, { "Plugins/held/old.dll", "in use" } });
    giveToNobody (install);
    keepForRoot (install.getChildFile ("Plugins/held"), 0755);

    EXPECT_EQ (installAsNobody (unpacked, install), "ok");
    EXPECT_EQ (installed(), (Tree { { "Dorvel.exe", "new program" }, { "Plugins", "<folder>" }, { "Plugins/new.dll", "new" },
                                    { "Plugins.old", "<folder>" }, { "Plugins.old/held", "<folder>" },
                                    { "Plugins.old/held/old.dll", "in use" } }));
}

TEST_F (UnprivilegedInstallTest, ABundleThatCantBeMovedInLeavesTheOldOneInPlace)
{
    makeOldAndNewBundle();
    keepForRoot (newBundles.getChildFile ("Dorvel.app"), 0755);

    EXPECT_EQ (installAsNobody (newBundles, bundle, false),
               "failed: Couldn't move the new Dorvel.app into place. The old one is untouched.");
    EXPECT_EQ (bundle.getChildFile ("Contents/MacOS/Dorvel").loadFileAsString(), "old");
    EXPECT_FALSE (applications.getChildFile (".Dorvel.app.old").exists());
}

//==============================================================================
// Read-only folders, which a tar release keeps as its archive gives them: a
// new item that holds one can't be deleted as it stands, and a read-only
// folder can't be moved to another folder at all, since its ".." would change.
TEST_F (UnprivilegedInstallTest, WhicheverMoveFailsEveryItemOfTheUserIsBackUnderItsOwnName)
{
    struct Case { const char* name; bool pluginsReadOnly; int failingMove; };

    // Each of the three items stands in the installation, so the install makes
    // six moves: each installed item to its backup, then the new item in.
    const Case cases[] = {
        { "the release's Plugins folder itself is read-only", true,  0 },
        { "move 1: the first installed item to its backup",  false, 1 },
        { "move 2: the first new item in",                   false, 2 },
        { "move 3: the second installed item to its backup", false, 3 },
        { "move 4: the second new item in",                  false, 4 },
        { "move 5: the third installed item to its backup",  false, 5 },
        { "move 6: the third new item in",                   false, 6 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        install.deleteRecursively();

        make (install, { { "Dorvel.exe", "my program" }, { "Presets/mine.preset", "my preset" },
                         { "Plugins/mine.dll", "my plugin" } });
        make (unpacked, { { "Dorvel.exe", "new program" }, { "Presets/factory/a.preset", "factory preset" },
                          { "Plugins/builtin/b.dll", "new plugin" } });
        giveToNobody (install);
        setMode (unpacked.getChildFile ("Presets/factory"), 0555);
        setMode (unpacked.getChildFile ("Plugins/builtin"), 0555);

        if (c.pluginsReadOnly)
            setMode (unpacked.getChildFile ("Plugins"), 0555);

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
    struct Case { const char* name; const char* failRenames; int failingItem, keptItem; const char* keptAs; bool failsToMoveIn; };

    // The moves: 1 and 2 put the first item in place, 3 and 4 the second; the
    // rollback's moves come after them.
    const Case cases[] = {
        { "the second item can't move in, nor its backup back",         "4,5",   1, 1, ".kept", true },
        { "the second item can't be moved aside, nor the first put back", "3,4", 1, 0, ".kept", false },
        { "nor can the backup be moved to a name of its own",            "4,5,6", 1, 1, ".old",  true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        install.deleteRecursively();

        make (install, { { "Dorvel.exe", "my program" }, { "a.dll", "my a" } });
        make (unpacked, { { "Dorvel.exe", "new program" }, { "a.dll", "new a" } });
        giveToNobody (install);

        const auto before = installed();
        const auto order = listingOrder (unpacked);
        const auto failing = order[c.failingItem], kept = order[c.keptItem];
        const auto keptAs = install.getChildFile (kept + c.keptAs);

        const auto outcome = installAsNobody (unpacked, install, true, c.failRenames);
        EXPECT_TRUE (keptItemsAside (juce::Result::fail (outcome.fromFirstOccurrenceOf ("failed: ", false, false))));

        EXPECT_EQ (outcome,
                   "failed: " + (c.failsToMoveIn ? "Couldn't copy " + failing + " into " + install.getFullPathName() + "."
                                                 : "Couldn't replace " + failing + ". Close it and try again.")
                       + " Couldn't put back your " + kept + ": it is kept as " + keptAs.getFullPathName() + ".");

        auto expected = before;
        expected.erase (kept);
        expected[keptAs.getFileName()] = before.at (kept);
        EXPECT_EQ (installed(), expected);

        if (juce::String (c.keptAs) == ".kept")
        {
            EXPECT_EQ (removeLeftoversAsNobody (install), "ok");
            EXPECT_EQ (installed(), expected) << "the next start must keep the user's only copy";
        }
    }
}

TEST_F (UnprivilegedInstallTest, ABundleHoldingAReadOnlyFolderUpdatesTwiceInARow)
{
    make (bundle, { { "Contents/MacOS/Dorvel", "version 1" }, { "Contents/Frameworks/lib", "library 1" } });
    giveToNobody (applications);
    setMode (bundle.getChildFile ("Contents/Frameworks"), 0555);

    for (const auto* version : { "2", "3" })
    {
        SCOPED_TRACE (version);
        newBundles.deleteRecursively();
        make (newBundles, { { "Dorvel.app/Contents/MacOS/Dorvel", juce::String ("version ") + version },
                            { "Dorvel.app/Contents/Frameworks/lib", juce::String ("library ") + version } });
        giveToNobody (applications);
        setMode (newBundles.getChildFile ("Dorvel.app/Contents/Frameworks"), 0555);

        EXPECT_EQ (installAsNobody (newBundles, bundle, false), "ok");
        EXPECT_EQ (bundle.getChildFile ("Contents/MacOS/Dorvel").loadFileAsString(), juce::String ("version ") + version);
        EXPECT_EQ (bundle.getChildFile ("Contents/Frameworks/lib").loadFileAsString(), juce::String ("library ") + version);
        EXPECT_FALSE (applications.getChildFile (".Dorvel.app.old").exists());
    }
}

TEST_F (UnprivilegedInstallTest, ABundleThatCanNotBePutBackIsKeptAndNamed)
{
    makeOldAndNewBundle();

    // Move 1 takes the old bundle to its backup, 2 fails to bring the new one
    // in, 3 fails to put the old one back.
    const auto kept = applications.getChildFile ("Dorvel.app.kept");
    EXPECT_EQ (installAsNobody (newBundles, bundle, false, "2,3"),
               "failed: Couldn't move the new Dorvel.app into place. Couldn't put back your Dorvel.app: it is kept as "
                   + kept.getFullPathName() + ".");
    EXPECT_EQ (kept.getChildFile ("Contents/MacOS/Dorvel").loadFileAsString(), "old");

    EXPECT_EQ (removeLeftoversAsNobody (bundle, false), "ok");
    EXPECT_EQ (kept.getChildFile ("Contents/MacOS/Dorvel").loadFileAsString(), "old");
}

TEST_F (UnprivilegedInstallTest, AnUnpackedTreeWithReadOnlyFoldersMakesWayForTheNextUnpack)
{
    // What a failed update unpacked, as tar leaves a read-only folder.
    const auto destDir = temp / "staging/unpacked";
    make (destDir, { { "Dorvel-0.9/Presets/factory/a.preset", "earlier" } });
    setMode (destDir.getChildFile ("Dorvel-0.9/Presets/factory"), 0555);

    const auto archive = temp / "staging/Dorvel-0.9-Windows.zip";
    ASSERT_TRUE (dorvel::test::writeZip (archive, { dorvel::test::ArchiveItem::file ("Dorvel-0.9/Dorvel.exe", "new program") }));
    giveToNobody (temp / "staging");

    ProbeOptions asNobody;
    asNobody.asNobody = true;
    EXPECT_EQ (Probe (temp / "probe").run ({ "unpack", archive.getFullPathName(), destDir.getFullPathName() }, asNobody), "ok");
    EXPECT_EQ (read (destDir), (Tree { { "Dorvel-0.9", "<folder>" }, { "Dorvel-0.9/Dorvel.exe", "new program" } }));
}

} // namespace
