#include "RemoveOwned.h"
#include "Updater.h"

#include "ArchiveMaker.h"
#include "Nobody.h"
#include "Probe.h"
#include "Process.h"
#include "TemporaryFolder.h"
#include "TreeListing.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using namespace dorvel::updater;
using dorvel::test::ArchiveItem;
using dorvel::test::TemporaryFolder;

/** Every item below folder with its kind, mode and content or link target,
    links never followed: what must not change outside what is removed.
*/
std::map<juce::String, juce::String> snapshot (const juce::File& folder)
{
    std::map<juce::String, juce::String> items;

    for (const auto& item : folder.findChildFiles (juce::File::findFilesAndDirectories, true, "*",
                                                   juce::File::FollowSymlinks::no))
    {
        struct stat info {};
        ::lstat (item.getFullPathName().toRawUTF8(), &info);

        const auto what = S_ISLNK (info.st_mode) ? "link to " + item.getLinkedTarget().getFullPathName()
                        : S_ISDIR (info.st_mode) ? juce::String ("folder")
                                                 : "file " + item.loadFileAsString();

        items[item.getRelativePathFrom (folder)] = what + ", mode " + juce::String::formatted ("%o", (unsigned) (info.st_mode & 07777))
                                                   + ", owner " + juce::String ((int) info.st_uid);
    }

    return items;
}

/** A chain of folders named "d" below folder, as many as make pathBytes
    bytes of path, one of them read-only, with a file at the bottom. Made
    relative to each opened folder, since the whole path is longer than any
    that the system takes.
*/
bool makeDeepTree (const juce::File& folder, int pathBytes)
{
    auto current = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

    for (int depth = 0; current >= 0 && depth < pathBytes / 2; ++depth)
    {
        ::mkdirat (current, "d", 0755);
        const auto next = ::openat (current, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);

        if (depth == pathBytes / 4)
            ::fchmod (next, 0500);

        ::close (current);
        current = next;
    }

    if (current < 0)
        return false;

    const auto file = ::openat (current, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ::close (current);

    if (file < 0)
        return false;

    ::close (file);
    return true;
}

int openDescriptors()
{
    return juce::File ("/proc/self/fd").getNumberOfChildFiles (juce::File::findFilesAndDirectories);
}

bool isGone (const juce::File& item)
{
    struct stat info {};
    return ::lstat (item.getFullPathName().toRawUTF8(), &info) != 0;
}

//==============================================================================
// Another user who can write inside a leftover swaps a folder of it for a link
// to a folder of their choosing: before the removal starts, or while it runs
// (the swap shim does it at a fixed step of the walk, so each case is the same
// every time). Whoever removes the leftover, root or that user, removes the
// link as a link; what it leads to keeps every item, content and mode.
TEST (RemoveOwnedTest, ALinkSwappedInForAFolderIsRemovedAsALinkAndNeverEntered)
{
    struct Link { const char* path; const char* target; };

    struct Case
    {
        const char* name;
        juce::StringArray folders, files;   // made in install, in this order
        std::vector<Link> links;            // in install, to a path in outside
        const char* readOnly;               // a folder made read-only after it is filled
        const char* swapWhen;               // for the shim: "delete:<name>" or "open:<name>"
        const char* swapFolder;             // in install
        const char* swapAway;               // in the test's folder
        const char* swapLink;               // in outside
        bool leftoverGone;
    };

    const Case cases[] = {
        { "before: the leftover itself is a link to a folder", {}, {}, { { "X.old", "" } }, nullptr,
          nullptr, nullptr, nullptr, nullptr, true },
        { "before: a folder inside is a link", { "X.old" }, { "X.old/f" }, { { "X.old/a", "" } }, nullptr,
          nullptr, nullptr, nullptr, nullptr, true },
        { "before: a folder deep inside is a link", { "X.old", "X.old/a", "X.old/a/b" }, {}, { { "X.old/a/b/c", "b" } }, nullptr,
          nullptr, nullptr, nullptr, nullptr, true },
        { "before: a file inside is a link to a file", { "X.old" }, {}, { { "X.old/f", "keep" } }, nullptr,
          nullptr, nullptr, nullptr, nullptr, true },
        { "before: a read-only folder holds a link to a folder", { "X.old", "X.old/ro" }, { "X.old/ro/f" }, { { "X.old/ro/l", "b" } }, "X.old/ro",
          nullptr, nullptr, nullptr, nullptr, true },
        { "during: a folder is swapped for a link once the folder holding it is open",
          { "X.old", "X.old/a", "X.old/a/b", "X.old/a/b/c" }, { "X.old/a/b/f" }, {}, nullptr,
          "open:a", "X.old/a/b", "away/b", "b", true },
        { "during: the folder being emptied is swapped for a link",
          { "X.old", "X.old/a", "X.old/a/b", "X.old/a/b/c" }, { "X.old/a/b/c/trigger" }, {}, nullptr,
          "delete:trigger", "X.old/a/b/c", "away/c", "b/c", false },
        { "during: a folder above the one being emptied is swapped for a link",
          { "X.old", "X.old/a", "X.old/a/b", "X.old/a/b/c" }, { "X.old/a/b/c/trigger", "X.old/a/b/file" }, {}, nullptr,
          "delete:trigger", "X.old/a", "install/X.old/a-moved", "", false },
        { "during: a folder above the one being emptied is moved out, and a link put in its place",
          { "X.old", "X.old/a", "X.old/a/b", "X.old/a/b/c" }, { "X.old/a/b/c/trigger", "X.old/a/b/file" }, {}, nullptr,
          "delete:trigger", "X.old/a", "away/a", "", false },
    };

    for (const auto asNobody : { false, true })
    {
        if (asNobody && dorvel::test::Probe::whyNobodyIsUnavailable().isNotEmpty())
        {
            ADD_FAILURE() << "not run as an ordinary user: " << dorvel::test::Probe::whyNobodyIsUnavailable();
            continue;
        }

        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (asNobody ? "as nobody, " : "as root, ") + c.name);
            TemporaryFolder temp;
            const dorvel::test::Probe probe (temp / "probe");
            const auto install = temp / "install", outside = temp / "outside", away = temp / "away";
            install.createDirectory();
            away.createDirectory();
            install.getChildFile ("X").replaceWithText ("what X.old backs up");

            // Folders and files of the user's own, or of root's, that the
            // walk must never reach: one read-only, one that the walk would
            // leave empty if it went there.
            outside.getChildFile ("b/c").createDirectory();
            outside.getChildFile ("keep").replaceWithText ("not the leftover's");
            outside.getChildFile ("b/file").replaceWithText ("not the leftover's either");
            outside.getChildFile ("ro").createDirectory();
            outside.getChildFile ("ro/f").replaceWithText ("read-only");
            ::chmod (outside.getChildFile ("b/c").getFullPathName().toRawUTF8(), 0700);
            ::chmod (outside.getChildFile ("ro").getFullPathName().toRawUTF8(), 0555);

            for (const auto& folder : c.folders)
                ASSERT_TRUE (install.getChildFile (folder).createDirectory());

            for (const auto& file : c.files)
                ASSERT_TRUE (install.getChildFile (file).replaceWithText ("the leftover's"));

            for (const auto& link : c.links)
                ASSERT_TRUE (outside.getChildFile (link.target).createSymbolicLink (install.getChildFile (link.path), true));

            if (asNobody)
            {
                dorvel::test::giveToNobody (install);
                dorvel::test::giveToNobody (away);
                dorvel::test::giveToNobody (outside);
            }

            if (c.readOnly != nullptr)
                ::chmod (install.getChildFile (c.readOnly).getFullPathName().toRawUTF8(), 0500);

            const auto before = snapshot (outside);

            std::vector<std::string> command;

            if (asNobody)
                command = { "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups" };

            command.push_back ((temp / "probe/updater_probe").getFullPathName().toStdString());
            command.insert (command.end(), { "remove-leftovers", install.getFullPathName().toStdString(), "windows" });

            dorvel::test::Process::Environment environment;

            if (c.swapWhen != nullptr)
            {
                const auto shim = temp / "probe/swap_shim.so";
                juce::File (DORVEL_SWAP_SHIM).copyFileTo (shim);
                environment = { { "LD_PRELOAD", shim.getFullPathName().toStdString() },
                                { "DORVEL_SWAP_WHEN", c.swapWhen },
                                { "DORVEL_SWAP_FOLDER", install.getChildFile (c.swapFolder).getFullPathName().toStdString() },
                                { "DORVEL_SWAP_AWAY", temp.getChildFile (c.swapAway).getFullPathName().toStdString() },
                                { "DORVEL_SWAP_LINK", outside.getChildFile (c.swapLink).getFullPathName().toStdString() } };
            }

            const auto run = dorvel::test::runProcess (command, {}, environment, 60000);

            EXPECT_EQ (run.exitCode, 0) << run.error;
            EXPECT_EQ (juce::String (run.output).trim(), "ok");
            EXPECT_EQ (snapshot (outside), before);
            EXPECT_EQ (isGone (install.getChildFile ("X.old")), c.leftoverGone);

            if (c.swapWhen != nullptr)
                EXPECT_TRUE (juce::String (run.error).isEmpty()) << "the swap was not made: " << run.error;
        }
    }
}

//==============================================================================
// A tree deeper than the longest path that one system call takes (4096 bytes
// on Linux) goes as any other, through each way the program deletes what it
// owns, and the walk holds a bounded number of descriptors open however deep.
TEST (RemoveOwnedTest, ATreeDeeperThanAnyPathIsRemoved)
{
    TemporaryFolder temp;
    const auto install = temp / "install";
    install.getChildFile ("Dorvel.exe").create();
    install.getChildFile ("Y").create();
    install.getChildFile ("Z").create();

    const auto owned = install.getChildFile ("owned");
    const auto leftover = install.getChildFile ("Y.old");
    const auto leftoverLink = install.getChildFile ("Z.old");
    ASSERT_TRUE (owned.createDirectory());
    ASSERT_TRUE (leftover.createDirectory());
    ASSERT_TRUE (makeDeepTree (owned, 5000));
    ASSERT_TRUE (makeDeepTree (leftover, 5000));
    ASSERT_TRUE (owned.createSymbolicLink (leftoverLink, true));

    const auto descriptors = openDescriptors();

    EXPECT_TRUE (removeOwned (owned));
    EXPECT_TRUE (isGone (owned));
    EXPECT_EQ (openDescriptors(), descriptors);

    removeLeftovers (install, true);
    EXPECT_TRUE (isGone (leftover));
    EXPECT_TRUE (isGone (leftoverLink));
    EXPECT_EQ (openDescriptors(), descriptors);
    EXPECT_EQ (dorvel::test::listing (install), juce::StringArray ({ "Dorvel.exe", "Y", "Z" }));
}

// The update job's engine steps in order, for a release whose tar holds a
// path beside its new root that ends deeper in the installation than any
// path the system takes: the release installs, and its staging folder goes.
TEST (RemoveOwnedTest, ATarReleaseWithAPathDeeperThanAnyPathLeavesNoStagingFolder)
{
    TemporaryFolder temp;

    // An installation folder a thousand bytes deep, and a name of 4000 bytes
    // in the release, within what the entry checks allow.
    const auto install = temp.getChildFile (juce::String::repeatedString (juce::String::repeatedString ("i", 199) + "/", 5) + "install");
    ASSERT_TRUE (install.createDirectory());
    install.getChildFile ("Dorvel.exe").replaceWithText ("old program");

    const auto deepName = "extra/" + juce::String::repeatedString ("d/", 1995) + "file";
    const auto archive = temp / "Dorvel-1.2-Windows.tar.gz";
    dorvel::test::writeTarGz (archive, dorvel::test::inTarForm ({ ArchiveItem::file ("Dorvel-1.2/Dorvel.exe", "new program"),
                                                                  ArchiveItem::file (deepName, "deep") }));

    const auto staging = stagingFolderFor (install, true);
    removeOwned (staging);
    ASSERT_TRUE (staging.createDirectory());
    const auto downloaded = staging.getChildFile (archive.getFileName());
    ASSERT_TRUE (archive.copyFileTo (downloaded));

    const auto unpacked = unpackArchive (downloaded, staging.getChildFile ("unpacked"));
    ASSERT_TRUE (unpacked.wasOk()) << unpacked.getErrorMessage();
    ASSERT_GT (staging.getChildFile ("unpacked").getFullPathName().getNumBytesAsUTF8() + 1 + deepName.getNumBytesAsUTF8(), 5000u);

    const auto installed = installUpdate (staging.getChildFile ("unpacked"), install, true);
    EXPECT_TRUE (installed.wasOk()) << installed.getErrorMessage();

    EXPECT_TRUE (removeOwned (staging));
    EXPECT_TRUE (isGone (staging));
    EXPECT_EQ (install.getChildFile ("Dorvel.exe").loadFileAsString(), "new program");
    EXPECT_EQ (dorvel::test::listing (install), juce::StringArray ({ "Dorvel.exe" }));
}

} // namespace
