/*
 * Tests the updater's check that refuses an unpacked release, before any item is moved, when
 * something in it could land outside the installation or under a name that gets read as another
 * item. The fixture builds real trees on disk from path-to-contents maps with make and makeRaw. It
 * takes a snapshot of everything under the temporary folder with read, runs installUpdate, and
 * compares the error text and the snapshot taken after. Two layouts are covered: a release folder
 * unpacked into the installation's staging folder, and a bundle unpacked into a staging folder
 * beside it in Applications. One case runs the install through a probe as nobody, and the last
 * test checks windowsReadsOtherwise on single names.
 */
#include "Updater.h"
#include "LandingCheck.h"

#include "Probe.h"
#include "ScopedEnvironmentVariable.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using namespace dorvel::updater;
using dorvel::test::Probe;
using dorvel::test::giveToNobody;
using dorvel::test::ProbeOptions;
using dorvel::test::ScopedEnvironmentVariable;
using dorvel::test::TemporaryFolder;

/** Relative path → what is there: a file's contents, "<folder>", "-> " and a
    link's target, or, to make only, "<pipe>", "<setuid>" or "<setgid>".
*/
using Tree = std::map<juce::String, juce::String>;

//==============================================================================
// Whatever the unpacked tree holds, nothing that the install would move into
// place may reach out of the installation: such a tree is refused before the
// first move, and everything outside the staging folder stays as it was.
class LandingCheckTest : public ::testing::Test
{
protected:
    static void make (const juce::File& root, const Tree& tree)
    {
        // The root is made first so that an empty tree still leaves an empty folder, and so that
        // the install under test always finds its source and target present.
        root.createDirectory();

        for (const auto& [path, contents] : tree)
        {
            const auto item = root.getChildFile (path);
            const auto* const name = item.getFullPathName().toRawUTF8();
            // Parents are made for each entry, so a tree may name "a/b/c" without listing "a" or
            // "a/b". The map's sorted order is then not needed to build folders before their
            // contents.
            item.getParentDirectory().createDirectory();

            // The markers are tested in turn; anything that is not a marker becomes the file's
            // text. For "<setuid>" and "<setgid>" the file is first written with the marker as its
            // text, and the mode bits are set afterwards.
            if (contents == "<folder>")
                item.createDirectory();
            else if (contents.startsWith ("-> "))
                ASSERT_EQ (::symlink (contents.substring (3).toRawUTF8(), name), 0) << path;
            else if (contents == "<pipe>")
                ASSERT_EQ (::mkfifo (name, 0644), 0) << path;
            else
                item.replaceWithText (contents);

            // 04755 and 02755 keep the usual rwxr-xr-x permissions and add only the setuid or the
            // setgid bit.
            if (contents == "<setuid>" || contents == "<setgid>")
                ASSERT_EQ (::chmod (name, contents == "<setuid>" ? 04755 : 02755), 0) << path;
        }
    }

    /** Everything below root but the staging folders, links not followed. */
    static Tree read (const juce::File& root)
    {
        // Keys are paths relative to root, so a snapshot of the whole temporary folder covers the
        // victim, install, home and Applications trees in one map.
        Tree tree;

        for (const auto& item : root.findChildFiles (juce::File::findFilesAndDirectories, true, "*",
                                                     juce::File::FollowSymlinks::no))
        {
            // Items that findChildFiles does not return, such as names JUCE can't list, are absent
            // from the map. A snapshot taken after the install can then match one taken before,
            // even though such names are present on disk.
            const auto path = item.getRelativePathFrom (root);

            // Everything under either staging folder is left out, because the install may use that
            // space freely. Only what lies outside it has to stay the same.
            if (path.contains (".dorvel-update"))
                continue;

            // lstat, not stat, is used so that a link is reported as a link even when its target
            // is missing or lies outside the tree.
            struct stat info {};
            ::lstat (item.getFullPathName().toRawUTF8(), &info);

            // Only a file is opened: a pipe would hold the test up.
            tree[path] = S_ISLNK (info.st_mode) ? "-> " + item.getNativeLinkedTarget()
                       : S_ISDIR (info.st_mode) ? juce::String ("<folder>")
                       : S_ISREG (info.st_mode) ? item.loadFileAsString() + ((info.st_mode & (S_ISUID | S_ISGID)) != 0 ? " <setuid or setgid>" : "")
                                                : juce::String ("<not a file or folder>");
        }

        // A setuid or setgid file shows up with " <setuid or setgid>" after its text, so a change
        // to those bits alone makes two snapshots differ.
        return tree;
    }

    // Each test gets its own temporary folder, and every path below is built inside it, so a case
    // that escapes still writes only under temp.
    TemporaryFolder temp;
    // install is the Windows-layout target. Its staging folder holds unpacked, so a link that
    // climbs out of the release can land in install itself.
    juce::File install = temp / "install";
    juce::File unpacked = install.getChildFile (".dorvel-update/unpacked");
    juce::File applications = temp / "Applications";
    // bundle is the macOS-layout target. newBundles sits in a staging folder inside Applications,
    // beside the bundle, rather than inside it.
    juce::File bundle = applications.getChildFile ("Dorvel.app");
    juce::File newBundles = applications.getChildFile (".dorvel-update/unpacked");
    // victim lies next to install, outside both staging folders. Links in the cases aim at it, and
    // the snapshot comparison shows whether anything reached it.
    juce::File victim = temp / "victim";
};

// Each case must fail with the exact message and leave every byte under temp as it was. This
// includes the old install and bundle, victim and an item left from an earlier run.
TEST_F (LandingCheckTest, WhatWouldReachOutOfTheInstallationIsRefusedBeforeTheFirstMove)
{
    const auto outside = victim.getFullPathName();
    const auto insideByItsFullPath = unpacked.getChildFile ("Dorvel-0.9.0/Plugins").getFullPathName();

    struct Case
    {
        const char* what;
        bool windowsLayout;
        Tree release;           // below the unpacked folder
        // The expected text after "Couldn't install: Entry ": the path relative to the new root,
        // then the reason.
        juce::String refused;   // the message's end
    };

    // Builds a chain of 41 links, l0 through l40, where each leads to the next and l40 leads to
    // Dorvel.exe. The chain is longer than the system will follow, and the refusal names l0.
    Tree longChain { { "Dorvel-0.9.0/Dorvel.exe", "new" } };

    for (int i = 0; i <= 40; ++i)
        longChain["Dorvel-0.9.0/l" + juce::String (i)] = "-> " + (i < 40 ? "l" + juce::String (i + 1) : juce::String ("Dorvel.exe"));

    const std::vector<Case> cases = {
        { "up out of the new root",
          true,  { { "Dorvel-0.9.0/Dorvel.exe", "new" }, { "Dorvel-0.9.0/Presets", "-> ../victim" }, { "victim/x", "beside" } },
          "Presets links outside the target directory" },
        { "up out from deep inside",
          true,  { { "Dorvel-0.9.0/Dorvel.exe", "new" }, { "Dorvel-0.9.0/Plugins/Vendor/lib", "-> ../../../victim" } },
          "Plugins/Vendor/lib links outside the target directory" },
        { "absolute",
          true,  { { "Dorvel-0.9.0/Dorvel.exe", "new" }, { "Dorvel-0.9.0/Plugins", "-> " + outside } },
          "Plugins links outside the target directory" },
        { "absolute, to the new root's own folder",
          true,  { { "Dorvel-0.9.0/Dorvel.exe", "new" }, { "Dorvel-0.9.0/Plugins/a.dll", "a" }, { "Dorvel-0.9.0/Presets", "-> " + insideByItsFullPath } },
          "Presets links outside the target directory" },
        { "up past a link that leads up",
          true,  { { "Dorvel-0.9.0/Dorvel.exe", "new" }, { "Dorvel-0.9.0/Plugins/up", "-> .." },
                   { "Dorvel-0.9.0/Presets", "-> Plugins/up/../victim" }, { "victim/x", "beside" } },
          "Presets has a link target that goes up after a name" },
        { "up from a name the release lacks",
          true,  { { "Dorvel-0.9.0/Dorvel.exe", "new" }, { "Dorvel-0.9.0/Plugins/a.dll", "a" }, { "Dorvel-0.9.0/Cache", "-> Settings/../Plugins" } },
          "Cache has a link target that goes up after a name" },
        { "a link to itself",
          true,  { { "Dorvel-0.9.0/Dorvel.exe", "new" }, { "Dorvel-0.9.0/loop", "-> loop" } },
          "loop links outside the target directory" },
        { "more links in a row than the system follows",
          true,  longChain,
          "l0 links outside the target directory" },
        { "a pipe",
          true,  { { "Dorvel-0.9.0/Dorvel.exe", "new" }, { "Dorvel-0.9.0/Plugins/pipe", "<pipe>" } },
          "Plugins/pipe is not a file or folder" },
        { "a setuid file",
          true,  { { "Dorvel-0.9.0/Dorvel.exe", "new" }, { "Dorvel-0.9.0/helper", "<setuid>" } },
          "helper has the setuid or setgid bit" },
        { "a setgid file",
          true,  { { "Dorvel-0.9.0/Dorvel.exe", "new" }, { "Dorvel-0.9.0/Tools/helper", "<setgid>" } },
          "Tools/helper has the setuid or setgid bit" },
        { "a program at the top, a link up",
          true,  { { "Dorvel.exe", "new" }, { "Presets", "-> .." } },
          "Presets links outside the target directory" },
        { "a new bundle that is a link",
          false, { { "x/Dorvel.app/Contents/MacOS/Dorvel", "new" }, { "Dorvel.app", "-> x/Dorvel.app" } },
          "Dorvel.app links outside the target directory" },
        { "a link up out of the new bundle",
          false, { { "Dorvel.app/Contents/MacOS/Dorvel", "new" }, { "Dorvel.app/Contents/Frameworks", "-> ../.." } },
          "Contents/Frameworks links outside the target directory" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Passing false does not follow links, so links left by the previous case into victim are
        // removed without touching what victim holds. Each case then starts from an empty folder.
        temp.getFile().deleteRecursively (false);
        make (victim, { { "keep.txt", "beside the installation" } });
        make (install, { { "Dorvel.exe", "old" }, { "Plugins/old.dll", "old plugin" }, { "Presets/mine.txt", "mine" } });
        make (bundle, { { "Contents/MacOS/Dorvel", "old" } });
        // An item already beside the bundle must also survive a refused install unchanged.
        make (applications, { { ".Dorvel.app.old/left", "by an earlier install" } });
        // The release goes under unpacked for the Windows layout and under newBundles for a
        // bundle, matching the source passed to installUpdate.
        make (c.windowsLayout ? unpacked : newBundles, c.release);
        const auto before = read (temp.getFile());

        // The third argument selects the layout. The source and the target change with it:
        // unpacked into install, or newBundles into bundle.
        EXPECT_EQ (installUpdate (c.windowsLayout ? unpacked : newBundles, c.windowsLayout ? install : bundle, c.windowsLayout)
                       .getErrorMessage(),
                   "Couldn't install: Entry " + c.refused);
        // Because the snapshot was taken after all setup, equality shows that the check moved,
        // deleted and followed nothing.
        EXPECT_EQ (read (temp.getFile()), before);
    }
}

/** Relative path → what is there, as make takes it, with paths as bytes that
    a juce::String would not keep, or that JUCE would read as other paths.
*/
using RawTree = std::vector<std::pair<std::string, std::string>>;

void makeRaw (const juce::File& root, const RawTree& tree)
{
    // Plain std::string paths are used so that the bytes reach the system calls as given, without
    // passing through juce::String.
    const auto rootPath = root.getFullPathName().toStdString();

    for (const auto& [path, contents] : tree)
    {
        SCOPED_TRACE (path);
        const auto full = rootPath + "/" + path;

        // Creates each parent from just past the root onwards, ignoring errors for folders that
        // already exist. For example, root "/t" and path "a/b/f" make "/t/a" and then "/t/a/b".
        for (auto slash = full.find ('/', rootPath.size() + 1); slash != std::string::npos; slash = full.find ('/', slash + 1))
            ::mkdir (full.substr (0, slash).c_str(), 0755);

        if (contents == "<folder>")
        {
            ASSERT_EQ (::mkdir (full.c_str(), 0755), 0);
        }
        else if (contents.rfind ("-> ", 0) == 0)
        {
            ASSERT_EQ (::symlink (contents.substr (3).c_str(), full.c_str()), 0);
        }
        else
        {
            // With O_EXCL, an existing item at the path, including a link made by an earlier
            // entry, fails the assertion instead of being written through.
            const auto file = ::open (full.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            ASSERT_GE (file, 0);
            // A short write fails the case, so a file never holds only part of its contents.
            ASSERT_EQ (::write (file, contents.data(), contents.size()), (ssize_t) contents.size());
            ::close (file);
        }
    }
}

// The names here are made as raw bytes because JUCE would either change them or resolve them to
// other paths. Each must be refused with its own reason, and nothing listed may change.
TEST_F (LandingCheckTest, NamesThatJuceReadsOtherwiseAndLinksThatCanBeTurnedOutAreRefused)
{
    // JUCE takes "~" for the home folder: the install would replace it.
    const auto home = temp / "home";
    // Points HOME into temp, so that any "~" JUCE expands lands on a folder the snapshot covers.
    // The variable is restored when the test ends.
    const ScopedEnvironmentVariable homeVariable ("HOME", home.getFullPathName());

    struct Case
    {
        const char* what;
        bool windowsLayout;
        RawTree release;        // below the unpacked folder
        juce::String refused;   // the message's end
    };

    const std::string top = "Dorvel-0.9.0/";
    const RawTree program { { top + "Dorvel.exe", "new" } };
    // Puts the program file first in every release, so a refusal can only come from the entry the
    // case adds.
    const auto with = [&] (RawTree items)
    {
        items.insert (items.begin(), program.begin(), program.end());
        return items;
    };

    // The message ends shared by the cases below; the expected text is the entry's path, a space,
    // and one of these.
    const juce::String unusable = "has a name that can't be used", linksOut = "links outside the target directory",
                       upAfterAName = "has a link target that goes up after a name",
                       unusableTarget = "links to a name that can't be used";

    // Bytes that are not valid UTF-8 appear as one "?" each in the expected message. Control and
    // format characters appear as escapes, so a name can't forge further lines of the message. The
    // long-name case expects the "~" and 79 "a"s, a marker, then the last 39 "b"s out of 200
    // letters.
    const std::vector<Case> cases = {
        // Names that JUCE reads as another item, or never lists.
        { "a folder named ~ at the top",          true,  with ({ { top + "~/only.txt", "release" } }),                    "~ " + unusable },
        // "~user" is that user's home folder: a user that exists here must
        // not be named, lest a fault replace a real home.
        { "a file named ~ and a user's name",     true,  with ({ { top + "~dorvel-no-such-user", "release" } }),          "~dorvel-no-such-user " + unusable },
        { "~ deeper down",                        true,  with ({ { top + "Data/~/x", "release" } }),                      "Data/~ " + unusable },
        { "overlong \"/.\"",                      true,  with ({ { top + "a\xc0\xaf\xc0\xae", "x" } }),                  "a???? " + unusable },
        { "overlong \"/..\"",                     true,  with ({ { top + "a\xc0\xaf\xc0\xae\xc0\xae", "x" } }),          "a?????? " + unusable },
        { "a UTF-16 surrogate",                   true,  with ({ { top + "s\xed\xa0\x80", "x" } }),                      "s??? " + unusable },
        { "above U+10FFFF",                       true,  with ({ { top + "\xf4\x90\x80\x80", "x" } }),                   "???? " + unusable },
        { "a sequence cut short",                 true,  with ({ { top + "Data/a\xe2\x82", "x" } }),                      "Data/a?? " + unusable },
        { "the byte C1",                          true,  with ({ { top + "\xc1\xbf", "x" } }),                             "?? " + unusable },
        { "the byte F5",                          true,  with ({ { top + "\xf5\x80\x80\x80", "x" } }),                   "???? " + unusable },
        { "the byte FF",                          true,  with ({ { top + "x\xff", "x" } }),                                 "x? " + unusable },
        // A name can't pass for more of the message.
        { "~, new lines and a direction override", true, with ({ { top + "~x\n\nDorvel 0.9.0 is installed.\r\nAll went well.\xe2\x80\xae\xe2\x81\xa9\xc2\x85\x1b[2J", "x" } }),
                                                                   "~x\\n\\nDorvel 0.9.0 is installed.\\r\\nAll went well.\\u202e\\u2069\\u0085\\x1b[2J " + unusable },
        { "a new line in bytes that aren't UTF-8", true,  with ({ { top + "Data/x\xff\n\xe2\x80\xa8", "x" } }),             "Data/x?\\n??? " + unusable },
        { "~ and a name past the longest shown",  true,  with ({ { top + "~" + std::string (100, 'a') + std::string (100, 'b'), "x" } }),
                                                                   "~" + juce::String::repeatedString ("a", 79) + juce::String (juce::CharPointer_UTF8 ("\xe2\x80\xa6"))
                                                                       + juce::String::repeatedString ("b", 39) + " " + unusable },
        { "only dots, a link",                    true,  with ({ { top + "sub/deep/f", "x" }, { top + "...", "-> sub/deep" } }), "... " + unusable },
        { "only dots, deeper down",               true,  with ({ { top + "Data/..../f", "x" } }),                           "Data/.... " + unusable },
        { "named like the staging folder",        true,  with ({ { top + ".dorvel-update/unpacked/x", "x" } }),             ".dorvel-update " + unusable },
        { "the same, in other case",              true,  with ({ { top + ".Dorvel-Update", "x" } }),                        ".Dorvel-Update " + unusable },
        { "~ in a new bundle",                    false, { { "Dorvel.app/Contents/MacOS/Dorvel", "new" }, { "Dorvel.app/Contents/~", "<folder>" } },
                                                                                                                         "Contents/~ " + unusable },

        // Links that go on past a name, or into the staging folder.
        { "into the staging folder",              true,  with ({ { top + "Data/Skins", "-> ../.dorvel-update/unpacked/evil" },
                                                                 { "evil", "-> " + victim.getFullPathName().toStdString() } }),
                                                                                                                         "Data/Skins " + linksOut },
        { "into it, through a link to the top",   true,  with ({ { top + "Data/up", "-> .." }, { top + "Data/Skins", "-> up/.Dorvel-Update/unpacked" } }),
                                                                                                                         "Data/Skins " + linksOut },
        { "up after a name, through real folders", true, with ({ { top + "b/x/f", "x" }, { top + "Data/a", "-> ../b/x/../../victim" } }),
                                                                                                                         "Data/a " + upAfterAName },
        { "a target JUCE reads otherwise",        true,  with ({ { top + "Data/x", "-> a\xc0\xaf\xc0\xae" } }),          "Data/x " + unusableTarget },
        { "a target through ~",                   true,  with ({ { top + "Data/x", "-> ../~/Documents" } }),                "Data/x " + unusableTarget },
    };

    // JUCE can't delete what it doesn't list.
    const auto clear = [this]
    {
        // std::filesystem lists by raw bytes, so it also removes names that JUCE can't list or
        // would read as other paths.
        for (const auto& item : std::filesystem::directory_iterator (temp.getFile().getFullPathName().toStdString()))
            std::filesystem::remove_all (item.path());
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        clear();
        // home is rebuilt for each case, so a "~" that resolved to it would change letter.txt and
        // show up in the snapshot.
        make (home, { { "Documents/letter.txt", "the user's" } });
        make (victim, { { "keep.txt", "beside the installation" } });
        make (install, { { "Dorvel.exe", "old" }, { "Data/Skins/mine.txt", "mine" } });
        make (bundle, { { "Contents/MacOS/Dorvel", "old" } });
        const auto unpackedRoot = c.windowsLayout ? unpacked : newBundles;
        // makeRaw only creates the parents of its entries, so the unpacked folder itself is made
        // here.
        unpackedRoot.createDirectory();
        makeRaw (unpackedRoot, c.release);
        const auto before = read (temp.getFile());

        EXPECT_EQ (installUpdate (unpackedRoot, c.windowsLayout ? install : bundle, c.windowsLayout).getErrorMessage(),
                   "Couldn't install: Entry " + c.refused);
        EXPECT_EQ (read (temp.getFile()), before);
    }

    // Removes the last case's raw names by the same means used between cases.
    clear();
}

// Links whose targets stay inside the new root are installed as links with their targets
// unchanged. Only the contents of Dorvel-0.9.0 land in install; the victim folder beside it does
// not.
TEST_F (LandingCheckTest, LinksThatStayInsideAreInstalledAsTheyAre)
{
    // One leads nowhere yet, to a place inside. The install moves a link that
    // leads nowhere only inside a folder it moves.
    make (install, { { "Dorvel.exe", "old" } });
    // Cache leads to a path that does not exist. Docs goes through Vendor/up, which points back to
    // the new root, and then through Presets, so it resolves to Plugins/Shared.
    make (unpacked, { { "Dorvel-0.9.0/Dorvel.exe", "new" },
                      { "Dorvel-0.9.0/Plugins/Shared/lib.dll", "shared" },
                      { "Dorvel-0.9.0/Plugins/Vendor/lib.dll", "-> ../Shared/lib.dll" },
                      { "Dorvel-0.9.0/Plugins/Vendor/up", "-> ../.." },
                      { "Dorvel-0.9.0/Presets", "-> Plugins/Shared" },
                      { "Dorvel-0.9.0/Docs", "-> Plugins/Vendor/up/Presets/." },
                      { "Dorvel-0.9.0/Plugins/Cache", "-> ../Missing/cache" },
                      { "victim/x", "beside" } });

    const auto result = installUpdate (unpacked, install, true);

    ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
    // The staging folder is absent from this snapshot because read skips it.
    EXPECT_EQ (read (install), (Tree { { "Dorvel.exe", "new" },
                                       { "Plugins", "<folder>" },
                                       { "Plugins/Shared", "<folder>" },
                                       { "Plugins/Cache", "-> ../Missing/cache" },
                                       { "Plugins/Shared/lib.dll", "shared" },
                                       { "Plugins/Vendor", "<folder>" },
                                       { "Plugins/Vendor/lib.dll", "-> ../Shared/lib.dll" },
                                       { "Plugins/Vendor/up", "-> ../.." },
                                       { "Presets", "-> Plugins/Shared" },
                                       { "Docs", "-> Plugins/Vendor/up/Presets/." } }));
    // Following Docs after the install shows that the links still resolve within install: up, then
    // Presets, then Plugins/Shared.
    EXPECT_EQ (install.getChildFile ("Docs/lib.dll").loadFileAsString(), "shared");
}

TEST_F (LandingCheckTest, AFolderThatCantBeListedIsRefused)
{
    // Root reads every folder, so the install runs as nobody. A release may
    // leave a folder that its owner can enter and move but not list.
    if (const auto reason = Probe::whyNobodyIsUnavailable(); reason.isNotEmpty())
        GTEST_SKIP() << reason.toStdString();

    // The release's link would reach victim if the unlisted folder were passed over unchecked.
    make (victim, { { "keep.txt", "beside the installation" } });
    make (install, { { "Dorvel.exe", "old" } });
    make (unpacked, { { "Dorvel-0.9.0/Dorvel.exe", "new" }, { "Dorvel-0.9.0/Plugins/lib", "-> ../../victim" } });
    // install is handed to nobody, the user the probe runs as, so the install is not refused
    // merely because it cannot write the target.
    giveToNobody (install);
    const auto before = read (temp.getFile());
    const auto plugins = unpacked.getChildFile ("Dorvel-0.9.0/Plugins");
    // 0300 gives the owner write and search but not read. Plugins can then be entered and moved
    // but not listed, so the link inside it can't be checked.
    ASSERT_EQ (::chmod (plugins.getFullPathName().toRawUTF8(), 0300), 0);

    ProbeOptions asNobody;
    asNobody.asNobody = true;
    // The probe runs the install in its own process with the source, the target and "windows" for
    // the layout, and returns a text outcome.
    const auto outcome = Probe (temp / "probe").run ({ "install", unpacked.getFullPathName(), install.getFullPathName(), "windows" },
                                                     asNobody);

    ::chmod (plugins.getFullPathName().toRawUTF8(), 0755);
    EXPECT_EQ (outcome, "failed: Couldn't install: Entry Plugins can't be read");

    auto after = read (temp.getFile());
    // The probe's own folder and files appear under temp only because the probe ran, so they are
    // dropped before comparing.
    after.erase ("probe"), after.erase ("probe/updater_probe"), after.erase ("probe/fs_shim.so");
    EXPECT_EQ (after, before);
}

// The Windows build refuses these names wherever a release has them; the
// names that Windows reads as they are stay usable.
TEST (WindowsNames, NamesThatWindowsReadsAsAnotherItemOrADeviceAreTold)
{
    // readOtherwise is the expected result of windowsReadsOtherwise for the name.
    struct Case { const char* name; bool readOtherwise; };

    // A device name counts only as the whole part before the first dot, optionally followed by
    // spaces or a colon: PRN.tar.gz and AUX .txt are refused, while COM10, CONSOLE.txt and
    // NULL.txt stay usable. A trailing dot or space is refused, but a leading space is not.
    const Case cases[] = {
        { "NUL",            true },  { "nul.txt",          true },  { "NUL:",             true },
        { "COM1:.txt",      true },  { "com9",             true },  { "LPT0.log",         true },
        { "COM\xc2\xb9",    true },  { "lpt\xc2\xb3.txt",  true },  { "Com\xc2\xb2.ini",  true },
        { "CONIN$",         true },  { "conout$.x",        true },  { "AUX .txt",         true },
        { "PRN.tar.gz",     true },  { "CON",              true },
        { "a:b",            true },  { "a<b",              true },  { "a>b",              true },
        { "a|b",            true },  { "a?b",              true },  { "a*b",              true },
        { "a\"b",           true },  { "tab\tx",           true },  { "new\nline",         true },
        { "\x1b[2J",        true },  { "x.",               true },  { "x ",               true },
        { "Dorvel.exe",     false }, { "COM10",            false }, { "COM",              false },
        { "CONSOLE.txt",    false }, { "NULL.txt",         false }, { "aux-notes.txt",    false },
        { "LPT\xc2\xb4",    false }, { "R\xc3\xa9glages",  false }, { ".dorvel-update",   false },
        { "My Presets",     false }, { "a.b.c",            false }, { " lead",            false },
    };

    for (const auto& c : cases)
    {
        // New lines are escaped so that the trace for "new\nline" stays on one line of test
        // output.
        SCOPED_TRACE (juce::String (juce::CharPointer_UTF8 (c.name)).replace ("\n", "\\n").toStdString());
        EXPECT_EQ (windowsReadsOtherwise (c.name), c.readOtherwise);
    }
}

} // namespace
