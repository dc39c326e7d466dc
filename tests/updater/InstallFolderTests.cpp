/*
 * Tests how the updater finds and treats its installation folder: which folder counts as an
 * install in the Windows or bundle layout, where the staging folder goes, and which leftovers of
 * an earlier install are removed. Most tests build a tree in a TemporaryFolder with makeFile, call
 * the updater function directly, then check what still exists. Tests that need another user or
 * valgrind run a Probe process with a command and its arguments instead, and expect it to print
 * "ok". Together the leftover tests pin down the rule: a name directly in the installation folder
 * that ends in ".old", in any case, goes only while the item it backs up stands again, and links
 * are removed, never followed.
 */
#include <Updater.h>
#include <TemporaryFolder.h>

#include "Probe.h"
#include "TreeSnapshot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

namespace
{

using namespace dorvel::updater;
using dorvel::test::TemporaryFolder;

// Makes the parent folders first, so one call can put a file deep in a tree that doesn't exist
// yet. It returns the file so that a test can keep it, as plainFile and outsideFile do.
juce::File makeFile (const juce::File& file, const juce::String& content = "x")
{
    file.getParentDirectory().createDirectory();
    file.replaceWithText (content);
    return file;
}

/** What findInstallFolder gives a program started from folder. */
juce::String installFolderSeenFrom (const juce::File& folder)
{
    // Runs the probe from folder with the command "install-folder" and returns what it prints; the
    // tests expect an empty string where no installation folder is found.
    return dorvel::test::Probe (folder).run ({ "install-folder" });
}

//==============================================================================
TEST (InstallFolder, ProgramFileAndLayout)
{
    // Pins the program name and the Windows layout that the other tests build their installation
    // folders around.
    EXPECT_EQ (programFileName(), "Dorvel.exe");
    EXPECT_TRUE (runningOnWindows());
}

TEST (InstallFolder, FindsTheFolderOfTheRunningProgramOnlyBesideDorvelExe)
{
    // withProgramFolder has a folder named Dorvel.exe rather than a file, so only withProgram is
    // expected to give back its own full path.
    TemporaryFolder withProgram, withProgramFolder, without;
    makeFile (withProgram.getChildFile ("Dorvel.exe"));
    withProgramFolder.getChildFile ("Dorvel.exe").createDirectory();

    EXPECT_EQ (installFolderSeenFrom (withProgram.getFile()), withProgram.getFile().getFullPathName());
    EXPECT_EQ (installFolderSeenFrom (withProgramFolder.getFile()), "");
    EXPECT_EQ (installFolderSeenFrom (without.getFile()), "");
}

TEST (InstallFolder, LooksLikeInstallOnlyWithTheProgramAsAFile)
{
    TemporaryFolder root;
    const auto windowsInstall = root.getChildFile ("win");
    makeFile (windowsInstall.getChildFile ("Dorvel.exe"));
    const auto programIsFolder = root.getChildFile ("winFolder");
    programIsFolder.getChildFile ("Dorvel.exe").createDirectory();
    const auto bundle = root.getChildFile ("Dorvel.app");
    makeFile (bundle.getChildFile ("Contents/MacOS/Dorvel"));
    const auto bundleProgramIsFolder = root.getChildFile ("Folder.app");
    bundleProgramIsFolder.getChildFile ("Contents/MacOS/Dorvel").createDirectory();
    const auto bundleWithoutProgram = root.getChildFile ("Empty.app");
    bundleWithoutProgram.getChildFile ("Contents/MacOS").createDirectory();
    const auto plainFile = makeFile (root.getChildFile ("Dorvel.exe"));

    struct Case
    {
        const char* name;
        juce::File dir;
        bool windowsLayout;
        bool expected;
    };

    // Each case pairs a folder with a layout, and a folder is expected to look like an install in
    // one layout only. For example, windowsInstall is true in the Windows layout and false in the
    // bundle layout, and bundle is the other way round. An empty juce::File, a plain file and a
    // missing folder never count.
    const Case cases[] = {
        { "windows install",                 windowsInstall,        true,  true },
        { "windows install, bundle layout",  windowsInstall,        false, false },
        { "Dorvel.exe is a folder",          programIsFolder,       true,  false },
        { "a file, not a folder",            plainFile,             true,  false },
        { "missing folder",                  root.getChildFile ("missing"),      true,  false },
        { "empty path",                      juce::File(),          true,  false },
        { "empty path, bundle layout",       juce::File(),          false, false },
        { "bundle",                          bundle,                false, true },
        { "bundle, windows layout",          bundle,                true,  false },
        { "bundle program is a folder",      bundleProgramIsFolder, false, false },
        { "bundle without program",          bundleWithoutProgram,  false, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (looksLikeInstall (c.dir, c.windowsLayout), c.expected);
    }
}

TEST (InstallFolder, StagingFolderIsPathArithmeticOnly)
{
    TemporaryFolder root;
    const auto install = root.getChildFile ("install");
    install.createDirectory();
    const auto bundle = root.getChildFile ("Dorvel.app");

    // In the Windows layout the staging folder is .dorvel-update inside the install. In the bundle
    // layout it lies beside the bundle, so /Applications/Dorvel.app gives
    // /Applications/.dorvel-update.
    EXPECT_EQ (stagingFolderFor (install, true), install.getChildFile (".dorvel-update"));
    EXPECT_EQ (stagingFolderFor (bundle, false), root.getFile().getChildFile (".dorvel-update"));
    EXPECT_EQ (stagingFolderFor (juce::File ("/Applications/Dorvel.app"), false), juce::File ("/Applications/.dorvel-update"));

    // Nothing may be created on disk by computing the path, not even the bundle that was only
    // named.
    EXPECT_FALSE (install.getChildFile (".dorvel-update").exists());
    EXPECT_FALSE (root.getFile().getChildFile (".dorvel-update").exists());
    EXPECT_FALSE (bundle.exists());
}

TEST (InstallFolder, RemovesOldItemsDirectlyInTheInstallFolderWhateverTheirCase)
{
    TemporaryFolder root;
    const auto install = root.getChildFile ("install");
    const auto outside = root.getChildFile ("outside");
    makeFile (outside.getChildFile ("keep.txt"));

    // Each backup's own item stands again, as after an install.
    for (const auto* item : { "Dorvel.exe", "a.dll", "Plugins/one.dll", "X", ".h", "linked", "dangling" })
        makeFile (install.getChildFile (item));

    // Leftovers to remove: a file, a folder with nested content, an upper-case ending, and the
    // hidden .h.old, whose item is .h.
    makeFile (install.getChildFile ("a.dll.old"));
    makeFile (install.getChildFile ("Plugins.old/one.dll"));
    makeFile (install.getChildFile ("Plugins.old/deeper/two.dll"));
    makeFile (install.getChildFile ("X.OLD"));
    makeFile (install.getChildFile (".h.old"));
    // sub/y.old lies below the top level and notes.old.txt doesn't end in .old, so both must stay.
    makeFile (install.getChildFile ("sub/y.old"));
    makeFile (install.getChildFile ("notes.old.txt"));
    makeFile (install.getChildFile ("Presets.older"));             // short Windows name PRESET~1.OLD
    makeFile (install.getChildFile ("Samples.oldies/kick.wav"));   // short Windows name SAMPLE~1.OLD
    // The staging folder isn't a backup, and in the Windows layout it is expected to stay here.
    makeFile (install.getChildFile (".dorvel-update/Dorvel-1.0-Windows.zip"));
    // Three links named as backups: one to a real folder outside, one inside a backup folder, and
    // one that points nowhere. Each must go as a link, and keep.txt shows that its target was
    // never entered.
    outside.createSymbolicLink (install.getChildFile ("linked.old"), true);
    outside.createSymbolicLink (install.getChildFile ("Plugins.old/linkInside"), true);
    root.getChildFile ("nowhere").createSymbolicLink (install.getChildFile ("dangling.old"), true);

    // The second argument selects the Windows layout, as it does for looksLikeInstall and
    // stagingFolderFor.
    removeLeftovers (install, true);

    for (const auto* gone : { "a.dll.old", "Plugins.old", "X.OLD", ".h.old", "linked.old", "dangling.old" })
    {
        SCOPED_TRACE (gone);
        EXPECT_FALSE (install.getChildFile (gone).exists());
        // exists() follows a link and is false for one that points nowhere, so isSymbolicLink is
        // checked too, to see that the link itself is gone.
        EXPECT_FALSE (install.getChildFile (gone).isSymbolicLink());
    }

    for (const auto* kept : { "Dorvel.exe", "a.dll", "X", "sub/y.old", "notes.old.txt", "Presets.older",
                              "Samples.oldies/kick.wav", ".dorvel-update/Dorvel-1.0-Windows.zip" })
    {
        SCOPED_TRACE (kept);
        EXPECT_TRUE (install.getChildFile (kept).existsAsFile());
    }

    EXPECT_TRUE (outside.getChildFile ("keep.txt").existsAsFile()) << "links are removed, not followed";
}

// A leftover that can't be deleted (here: one whose contents belong to another
// user) stays until a later start, and the rest still go.
TEST (InstallFolder, LeftoverThatCantBeDeletedStaysAndTheRestGo)
{
    // Where the probe can't run as nobody, the test is skipped with the reason rather than failed.
    if (const auto why = dorvel::test::Probe::whyNobodyIsUnavailable(); why.isNotEmpty())
        GTEST_SKIP() << why;

    TemporaryFolder root;
    const auto install = root.getChildFile ("install");
    makeFile (install.getChildFile ("a.old"));
    makeFile (install.getChildFile ("locked.old/inside.dll"));
    makeFile (install.getChildFile ("z.old"));

    // Each backup's item is made, so every .old counts as a leftover, and only ownership keeps
    // locked.old from going.
    for (const auto* item : { "a", "locked", "z" })
        makeFile (install.getChildFile (item));

    // The probe runs as the user nobody, who owns everything here but
    // locked.old and what is inside it, and so can't empty that folder.
    using dorvel::test::Probe;
    using dorvel::test::giveToNobody;

    for (const auto& item : { root.getFile(), install, install.getChildFile ("a.old"), install.getChildFile ("z.old") })
        giveToNobody (item, false);

    dorvel::test::ProbeOptions asNobody;
    asNobody.asNobody = true;
    // The probe is expected to report "ok" even though one leftover stays. a.old and z.old sit on
    // either side of locked.old by name, so the checks cover names both before and after the one
    // that can't go.
    EXPECT_EQ (Probe (root / "probe").run ({ "remove-leftovers", install.getFullPathName(), "windows" }, asNobody), "ok");

    EXPECT_TRUE (install.getChildFile ("locked.old/inside.dll").existsAsFile());
    EXPECT_FALSE (install.getChildFile ("a.old").exists());
    EXPECT_FALSE (install.getChildFile ("z.old").exists());
}

// A leftover may hold read-only folders, from a tar release or the user's own
// installation; what a link inside it points to lies outside and keeps its
// mode. The probe runs as the user nobody, who owns all of it, and so could
// change the mode of what lies outside too.
TEST (InstallFolder, LeftoversWithReadOnlyFoldersGoAndWhatTheirLinksPointToIsLeftAlone)
{
    using dorvel::test::Probe;
    using dorvel::test::giveToNobody;

    if (const auto why = Probe::whyNobodyIsUnavailable(); why.isNotEmpty())
        GTEST_SKIP() << why;

    // leftover is resolved from root, not from the install, so a bundle's backup and its staging
    // folder lie beside Dorvel.app.
    struct Case { const char* name; bool windowsLayout; const char* installDir; const char* leftover; };

    const Case cases[] = {
        { "a backup in the installation folder", true,  "install",     "install/Presets.old" },
        { "the bundle's backup",                 false, "Dorvel.app",  ".Dorvel.app.old" },
        { "the bundle's staging folder",         false, "Dorvel.app",  ".dorvel-update" },
    };

    // lstat doesn't follow links, so this reads the permission bits of the item itself; -1 means
    // the item doesn't exist.
    const auto modeOf = [] (const juce::File& item)
    {
        struct stat info {};
        return ::lstat (item.getFullPathName().toRawUTF8(), &info) == 0 ? (int) (info.st_mode & 07777) : -1;
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TemporaryFolder root;
        const auto installDir = root.getChildFile (c.installDir);
        const auto leftover = root.getChildFile (c.leftover);
        const auto outsideFolder = root.getChildFile ("outside/folder");
        const auto outsideFile = makeFile (root.getChildFile ("outside/file"), "outside");
        makeFile (installDir.getChildFile (c.windowsLayout ? "Dorvel.exe" : "Contents/MacOS/Dorvel"));
        makeFile (outsideFolder.getChildFile ("kept"));
        // In the Windows case dropLastCharacters (4) strips ".old", so "install/Presets.old" gives
        // install/Presets/mine.preset. That is the standing item that makes the backup a leftover.
        if (c.windowsLayout)
            makeFile (root.getChildFile (juce::String (c.leftover).dropLastCharacters (4) + "/mine.preset"));

        makeFile (leftover.getChildFile ("factory/a.preset"));
        makeFile (leftover.getChildFile ("factory/deeper/b.preset"));
        // Links inside the leftover point out to a folder and a file that must survive, both in
        // content and in mode.
        outsideFolder.createSymbolicLink (leftover.getChildFile ("factory/toFolder"), true);
        outsideFile.createSymbolicLink (leftover.getChildFile ("factory/toFile"), true);
        outsideFolder.createSymbolicLink (leftover.getChildFile ("toFolder"), true);

        giveToNobody (root.getFile());

        // A folder inside the leftover with mode 0555 can't be emptied until its mode is changed.
        // The things outside get read-only modes too, and the checks afterwards prove they kept
        // them, so modes may be changed only on what lies inside the leftover.
        for (const auto& [item, mode] : { std::pair (leftover.getChildFile ("factory/deeper"), 0555),
                                          std::pair (leftover.getChildFile ("factory"), 0555),
                                          std::pair (outsideFolder, 0555), std::pair (outsideFile, 0444) })
            ::chmod (item.getFullPathName().toRawUTF8(), (mode_t) mode);

        dorvel::test::ProbeOptions asNobody;
        asNobody.asNobody = true;
        EXPECT_EQ (Probe (root / "probe").run ({ "remove-leftovers", installDir.getFullPathName(),
                                                 c.windowsLayout ? "windows" : "bundle" }, asNobody), "ok");

        EXPECT_FALSE (leftover.exists());
        EXPECT_EQ (modeOf (outsideFolder), 0555);
        EXPECT_EQ (modeOf (outsideFile), 0444);
        EXPECT_TRUE (outsideFolder.getChildFile ("kept").existsAsFile());
        EXPECT_EQ (outsideFile.loadFileAsString(), "outside");
        // The install itself stays whatever is removed beside or inside it.
        EXPECT_TRUE (installDir.isDirectory());
    }
}

// A backup is a leftover while its item stands again. Where the item is
// missing, the backup may be all that an install that couldn't put it back
// left of it, and the next start keeps it.
TEST (InstallFolder, ABackupGoesOnlyWhileItsItemStands)
{
    struct Case { const char* name; const char* backup; const char* standing; bool removed; };

    // A numbered backup is the item's name followed by a number, or by "_" and a number where the
    // name ends in a digit, so lib1_2.old backs up lib1. a.dll02.old and lib12.old don't fit that
    // pattern, and they stay even though a.dll and lib1 stand. a.dll2.old goes when a.dll2 itself
    // stands.
    const Case cases[] = {
        { "its item stands",                             "Presets.old",      "Presets",    true },
        { "its item is missing",                         "Presets.old",      nullptr,      false },
        { "the program's backup, the program missing",   "Dorvel.exe.old",   nullptr,      false },
        { "a numbered backup of the program",            "Dorvel.exe2.old",  "Dorvel.exe", true },
        { "numbered after a name ending in a digit",     "lib1_2.old",       "lib1",       true },
        { "a backup named like a numbered one",          "a.dll2.old",       "a.dll2",     true },
        { "numbered, neither name standing",             "a.dll2.old",       nullptr,      false },
        { "a number that numbering never gives",         "a.dll02.old",      "a.dll",      false },
        { "a digit that isn't the number",               "lib12.old",        "lib1",       false },
        { "an ending in capitals",                       "X.OLD",            "X",          true },
        { "a name that is only the ending",              ".old",             nullptr,      false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TemporaryFolder root;
        const auto install = root.getChildFile ("install");
        // Each backup is a folder holding my.preset with "mine", so a kept backup is seen to keep
        // its content. loadFileAsString gives "" for a missing file, which is what the removed
        // cases expect.
        makeFile (install.getChildFile (c.backup).getChildFile ("my.preset"), "mine");

        if (c.standing != nullptr)
            makeFile (install.getChildFile (c.standing));

        removeLeftovers (install, true);
        EXPECT_EQ (install.getChildFile (c.backup).exists(), ! c.removed);
        EXPECT_EQ (install.getChildFile (c.backup).getChildFile ("my.preset").loadFileAsString(), c.removed ? "" : "mine");
    }

    // The bundle layout: the backup beside a bundle that is missing stays.
    TemporaryFolder root;
    const auto bundle = root.getChildFile ("Dorvel.app");
    // In the bundle layout .Dorvel.app.old stays because Dorvel.app is missing, while the staging
    // folder goes regardless.
    makeFile (root.getChildFile (".Dorvel.app.old/Contents/MacOS/Dorvel"), "my Dorvel");
    makeFile (root.getChildFile (".dorvel-update/unpacked/file"));

    removeLeftovers (bundle, false);
    EXPECT_EQ (root.getChildFile (".Dorvel.app.old/Contents/MacOS/Dorvel").loadFileAsString(), "my Dorvel");
    EXPECT_FALSE (root.getChildFile (".dorvel-update").exists());
}

// Old tools write names in Latin-1, which isn't UTF-8, and JUCE would make a
// string from such a name too short for its bytes. The probe runs under
// valgrind, where writing past the string fails the run.
TEST (InstallFolder, NamesThatArentUtf8AreReadAsBytesAndALeftoverOfThemGoes)
{
    // Unlike the tests that need the user nobody, this one fails rather than skips when valgrind
    // is missing.
    if (const auto why = dorvel::test::whyValgrindIsUnavailable(); why.isNotEmpty())
        FAIL() << why;

    TemporaryFolder root;
    // Paths are kept as std::string so that names are written byte for byte, without passing
    // through juce::String.
    const auto install = root.getFile().getFullPathName().toStdString() + "/install";

    struct Case
    {
        const char* what;
        std::string path;       // below the installation folder, as bytes; a folder ends in "/"
        bool kept;
    };

    const Case cases[] = {
        { "the program",                         "Dorvel.exe",                                    true },
        { "what a Latin-1 leftover backs up",    "Copie de \xc0 propos des r\xe9glages",          true },
        { "what a Latin-1 folder backs up",      "R\xe9glages",                                   true },
        { "a Latin-1 leftover",                  "Copie de \xc0 propos des r\xe9glages.old",      false },
        { "a Latin-1 leftover folder",           "R\xe9glages.OLD/",                              false },
        { "a Latin-1 name in a leftover folder", "R\xe9glages.OLD/\xc0 propos",                   false },
        { "a user's Latin-1 file",               "notes d'\xe9t\xe9.txt",                         true },
        { "a user's Latin-1 folder",             "Pr\xe9r\xe9glages/",                            true },
        { "a Latin-1 file in it",                "Pr\xe9r\xe9glages/Copie de \xc0 propos.txt",     true },
        { "an .old file in it",                  "Pr\xe9r\xe9glages/vieux r\xe9glage.old",         true },
        { "a name cut short, not .old",          "Basse \xe2\x82.old.txt",                         true },
    };

    std::filesystem::create_directories (install);

    for (const auto& c : cases)
    {
        const auto path = install + "/" + c.path;

        // A path ending in "/" is made as a folder. Any other path is made as a file holding its
        // own description, which the checks read back afterwards.
        if (path.back() == '/')
            std::filesystem::create_directories (path);
        else
            std::ofstream (path) << c.what;
    }

    dorvel::test::ProbeOptions underValgrind;
    underValgrind.underValgrind = true;
    EXPECT_EQ (dorvel::test::Probe (root / "probe").run ({ "remove-leftovers", juce::String::fromUTF8 (install.c_str()), "windows" },
                                                         underValgrind),
               "ok");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto path = install + "/" + c.path;
        std::error_code error;
        // symlink_status with an error_code reports a missing path without throwing, so a removed
        // link or file simply reads as not existing.
        EXPECT_EQ (std::filesystem::exists (std::filesystem::symlink_status (path, error)), c.kept);

        if (c.kept && path.back() != '/')
        {
            std::ifstream in (path);
            EXPECT_EQ (std::string (std::istreambuf_iterator<char> (in), {}), c.what) << "the file keeps its contents";
        }
    }
}

TEST (InstallFolder, BundleLayoutRemovesOnlyItsTwoSiblings)
{
    TemporaryFolder root;
    const auto bundle = root.getChildFile ("Dorvel.app");
    makeFile (bundle.getChildFile ("Contents/MacOS/Dorvel"));
    makeFile (bundle.getChildFile ("Contents/Resources/r.old"));
    makeFile (root.getChildFile (".Dorvel.app.old/Contents/MacOS/Dorvel"));
    makeFile (root.getChildFile (".dorvel-update/unpacked/file"));
    makeFile (root.getChildFile ("other.old"));
    makeFile (root.getChildFile ("Dorvel.app.old"));

    // Only .Dorvel.app.old and .dorvel-update beside the bundle go. .old names inside the bundle,
    // other .old siblings, and Dorvel.app.old without the leading dot all stay.
    removeLeftovers (bundle, false);

    EXPECT_FALSE (root.getChildFile (".Dorvel.app.old").exists());
    EXPECT_FALSE (root.getChildFile (".dorvel-update").exists());
    EXPECT_TRUE (bundle.getChildFile ("Contents/MacOS/Dorvel").existsAsFile());
    EXPECT_TRUE (bundle.getChildFile ("Contents/Resources/r.old").existsAsFile());
    EXPECT_TRUE (root.getChildFile ("other.old").existsAsFile());
    EXPECT_TRUE (root.getChildFile ("Dorvel.app.old").existsAsFile());

    // The second call finds no leftovers and must leave the bundle as it is.
    removeLeftovers (bundle, false);     // nothing left to remove: nothing happens
    EXPECT_TRUE (bundle.getChildFile ("Contents/MacOS/Dorvel").existsAsFile());
}

// An empty path is no folder: its would-be siblings lie at the root of the
// file system and must be left alone.
TEST (InstallFolder, EmptyPathRemovesNothing)
{
    const juce::File atRoot ("/.dorvel-update");

    // The test needs to create a folder at the root of the file system. It is skipped where that
    // folder already exists or can't be made, so nothing there that isn't its own is at stake.
    if (atRoot.exists() || ! atRoot.createDirectory())
        GTEST_SKIP() << "needs to make " << atRoot.getFullPathName() << " and remove it again";

    // Removes the folder again when the test ends, whatever its expectations found.
    const juce::ScopeGuard removeAgain { [&] { atRoot.deleteRecursively(); } };

    // Both layouts are tried with the empty path, since each would look for siblings in a
    // different way.
    removeLeftovers (juce::File(), false);
    removeLeftovers (juce::File(), true);

    EXPECT_TRUE (atRoot.isDirectory());
}

} // namespace
