/*
 * Tests the updater's archive unpacking and its tool runner with gtest: unpackArchive and
 * unpackZip on zips and gzip-compressed tars, the checks that refuse an archive before anything
 * lands outside the unpack folder, and runTool, which runs a program such as tar with a time-out
 * and a keep-going callback. UnpackTest gives each test a temporary folder, a destination two
 * levels down that doesn't exist yet, and a helper that puts a fake program first on PATH.
 * HostileArchiveTest adds a folder beside the destination holding a victim file, which every
 * refused case must leave as it was. Free helpers build tar blocks, pax records and zip records
 * byte by byte, so that forms no packing tool writes can be fed to the unpacker. Several tests
 * change process-wide state (PATH and other environment variables, signal handlers, the signal
 * mask, umask) and restore it before their assertions or through scope guards.
 */
#include "Updater.h"
#include "ZipArchive.h"

#include "ArchiveMaker.h"
#include "MountNamespace.h"
#include "Probe.h"
#include "Process.h"
#include "ScopedEnvironmentVariable.h"
#include "TemporaryFolder.h"
#include "TreeListing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using namespace dorvel::updater;
using dorvel::test::ArchiveItem;
using dorvel::test::ArchiveItems;
using dorvel::test::endTarGz;
using dorvel::test::ScopedEnvironmentVariable;
using dorvel::test::TemporaryFolder;
using dorvel::test::listing;
using dorvel::test::paxRecord;

//==============================================================================
class UnpackTest : public ::testing::Test
{
protected:
    /** A folder of fake programs placed first on the search path. */
    juce::File fakeProgram (const juce::String& name, const juce::String& script)
    {
        // Every fake program goes into the same "bin" folder under temp, so a second call puts a
        // second program beside the first.
        const auto bin = temp / "bin";
        bin.createDirectory();
        const auto program = bin.getChildFile (name);
        // The two false arguments write plain text with no byte order mark, and "\n" gives Unix
        // line ends, so the kernel finds the "#!/bin/sh" line at the very start of the file and
        // can run the script directly.
        program.replaceWithText ("#!/bin/sh\n" + script + "\n", false, false, "\n");
        // Without the execute bit the script couldn't be started, and the lookup through PATH
        // would end at the real program further on.
        program.setExecutePermission (true);
        // The folder is returned, not the program, because callers put it in front of PATH ("bin:"
        // followed by the old value), so a bare name such as tar resolves to the script first.
        return bin;
    }

    // Root of everything a test writes; operator/ yields a child of it, and every other path in
    // the fixture is built from it.
    TemporaryFolder temp;
    // The unpack folder and its parent "staging" don't exist when a test starts, so the first
    // unpack must create both.
    juce::File dest = temp / "staging/unpacked";
    // One top folder holding two files, one of them a level deeper. A good unpack of it lists four
    // items: "Dorvel-1.2", its program, "Plugins" and the library inside it.
    const ArchiveItems release { ArchiveItem::file ("Dorvel-1.2/Dorvel.exe", "new program"),
                                 ArchiveItem::file ("Dorvel-1.2/Plugins/a.dll", "a") };
};

//==============================================================================
TEST_F (UnpackTest, ChoosesTheKindByTheNameIgnoringCase)
{
    // tar chooses how the test writes the archive; known says whether unpackArchive is expected to
    // accept the name at all.
    struct Case
    {
        const char* name;
        bool tar;
        bool known;
    };

    // The bz2 and 7z cases are written as zips. Their contents would be readable, so a refusal
    // shows that only the name's ending chooses the reader, and the two ".Tar.Gz" and ".TGZ"
    // spellings show the ending is compared without regard to case.
    const Case cases[] = {
        { "Release.TGZ",     true,  true },
        { "Release.Tar.Gz",  true,  true },
        { "Release.tgz",     true,  true },
        { "Release.ZIP",     false, true },
        { "Release.tar.bz2", false, false },
        { "Release.7z",      false, false },
    };

    // All the cases share one destination, so each one also checks that whatever the case before
    // it left there is cleared.
    for (const auto& c : cases)
    {
        // SCOPED_TRACE adds the archive's name to any failure reported inside this loop body.
        SCOPED_TRACE (c.name);
        const auto archive = temp / c.name;

        if (c.tar)
            dorvel::test::writeTarGz (archive, release);
        else
            dorvel::test::writeZip (archive, release);

        // A stale file is planted before every unpack. The known kinds must list only the release,
        // and the unknown kinds an empty but existing folder, so the destination is emptied even
        // when the archive is then refused.
        dest.getChildFile ("left from before").create();
        // The name is all that decides the reader here: writeTarGz or writeZip has already made
        // the bytes match, or not match, that name.
        const auto result = unpackArchive (archive, dest);

        if (c.known)
        {
            // The message is streamed into the failure so a refusal shows why it happened.
            ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
            // listing gives the relative paths of everything under dest, folders included, which
            // is why the folders appear between the files.
            EXPECT_EQ (listing (dest), juce::StringArray ({ "Dorvel-1.2", "Dorvel-1.2/Dorvel.exe", "Dorvel-1.2/Plugins", "Dorvel-1.2/Plugins/a.dll" }));
            EXPECT_EQ (dest.getChildFile ("Dorvel-1.2/Dorvel.exe").loadFileAsString(), "new program");
        }
        else
        {
            // The refusal quotes the archive's file name with its case intact, e.g. "Unknown
            // archive type: Release.tar.bz2".
            EXPECT_EQ (result.getErrorMessage(), "Unknown archive type: " + juce::String (c.name));
            // The folder still exists after the refusal, so it is created, and emptied, before the
            // kind is judged.
            EXPECT_TRUE (dest.isDirectory());
            EXPECT_TRUE (listing (dest).isEmpty());
        }
    }
}

TEST_F (UnpackTest, UnpacksACompressedZipMadeByJuce)
{
    // A single file made by JUCE's own zip writer, to show the unpacker reads deflated entries and
    // not just stored ones.
    const auto source = temp / "source";
    source.getChildFile ("Dorvel.exe").create();
    // "compressible " is 13 characters, so the file holds 130,000 bytes of repeated text, which
    // deflate shrinks a great deal.
    source.getChildFile ("Dorvel.exe").replaceWithText (juce::String::repeatedString ("compressible ", 10000));

    const auto archive = temp / "Dorvel-1.2-Windows.zip";
    {
        juce::ZipFile::Builder builder;
        // Compression level 9, with the entry named at the top of the archive so it unpacks
        // straight into dest.
        builder.addFile (source.getChildFile ("Dorvel.exe"), 9, "Dorvel.exe");
        // The stream lives only inside this block, so the zip is flushed and closed before
        // unpackArchive opens it.
        juce::FileOutputStream out (archive);
        // nullptr is passed where JUCE's writer takes an optional progress value.
        ASSERT_TRUE (builder.writeToStream (out, nullptr));
    }

    // The unpacked copy must match the source byte for byte, which needs the whole entry inflated.
    ASSERT_TRUE (unpackArchive (archive, dest).wasOk());
    EXPECT_EQ (dest.getChildFile ("Dorvel.exe").loadFileAsString(), source.getChildFile ("Dorvel.exe").loadFileAsString());
}

// A name that passed the checks may still be one that a failure names: it
// can't pass for more of the message. The shim fails every write to a file
// whose name ends in ".diskfull", as a full disk does.
TEST_F (UnpackTest, AFileThatCantBeWrittenIsNamedEscaped)
{
    // The name holds a newline, a sentence that looks like a status line, a multi-byte character
    // and ".diskfull" at its end; the expected message below shows how each of these must appear.
    const juce::String name (juce::CharPointer_UTF8 ("Notes\nDorvel 0.9.0 is installed.\xe2\x80\xae.diskfull"));
    const auto archive = temp / "Dorvel-1.2-Windows.zip";
    // The first entry is an ordinary file, so the failure happens part-way through writing, after
    // the entry names have already passed their checks.
    ASSERT_TRUE (dorvel::test::writeZip (archive, { ArchiveItem::file ("Dorvel-1.2/Dorvel.exe", "new program"),
                                                    ArchiveItem::file ("Dorvel-1.2/" + name, "notes") }));

    // The probe runs the unpack with the shim in place; the outcome comes back as text, "ok" or
    // "failed: " followed by the message.
    dorvel::test::ProbeOptions withShim;
    withShim.withShim = true;

    EXPECT_EQ (dorvel::test::Probe (temp / "probe").run ({ "unpack", archive.getFullPathName(), dest.getFullPathName() }, withShim),
               "failed: Couldn't unpack: Failed to write to target file: " + dest.getFullPathName()
                   + "/Dorvel-1.2/Notes\\nDorvel 0.9.0 is installed.\\u202e.diskfull");
}

TEST_F (UnpackTest, AnythingButAZipWithEntriesIsNotAReadableZip)
{
    // A file that merely has a .zip name and holds plain text.
    const auto notAZip = temp / "text.zip";
    notAZip.replaceWithText ("just some text");

    const auto emptyZip = temp / "empty.zip";
    // A real zip with no entries at all, which the test expects to be refused in the same way as
    // text.
    dorvel::test::writeZip (emptyZip, {});

    // Plain text, an empty zip and a file that doesn't exist all give the same message, so an
    // archive with nothing to unpack is never reported as success.
    for (const auto& archive : { notAZip, emptyZip, temp / "missing.zip" })
    {
        SCOPED_TRACE (archive.getFileName());
        // One message for all three, with no "Couldn't unpack: " in front of it, unlike the
        // checks' refusals elsewhere.
        EXPECT_EQ (unpackArchive (archive, dest).getErrorMessage(), "The download isn't a readable zip file.");
        // The destination has been created before the archive was found unreadable.
        EXPECT_TRUE (dest.isDirectory());
    }
}

TEST_F (UnpackTest, EmptiesTheDestinationFirstAndCreatesItWithItsParents)
{
    const auto archive = temp / "Release.zip";
    dorvel::test::writeZip (archive, { ArchiveItem::file ("Dorvel.exe", "new") });
    // Four folders that don't exist yet; the unpack must make each of them in turn.
    const auto deep = temp / "a/b/c/unpacked";

    // The first unpack creates the whole chain a/b/c/unpacked.
    ASSERT_TRUE (unpackArchive (archive, deep).wasOk());
    EXPECT_EQ (listing (deep), juce::StringArray ({ "Dorvel.exe" }));

    // create() also makes the folder "old"; the second listing must show neither it nor its file,
    // so emptying removes whole folders, not just files.
    deep.getChildFile ("old/stale.dll").create();
    ASSERT_TRUE (unpackArchive (archive, deep).wasOk());
    EXPECT_EQ (listing (deep), juce::StringArray ({ "Dorvel.exe" }));
}

TEST_F (UnpackTest, ADestinationThatCantBeCreatedIsNamed)
{
    const auto archive = temp / "Release.zip";
    dorvel::test::writeZip (archive, { ArchiveItem::file ("Dorvel.exe", "new") });
    // A plain file stands where a folder of the destination's path is needed.
    const auto notAFolder = temp / "file";
    notAFolder.replaceWithText ("in the way");
    // The destination would have to be created inside a file, which can't be done.
    const auto blocked = notAFolder.getChildFile ("unpacked");

    // The message names the full path the unpack tried to create, not the file that stands in its
    // way.
    EXPECT_EQ (unpackArchive (archive, blocked).getErrorMessage(), "Couldn't create " + blocked.getFullPathName());
}

TEST_F (UnpackTest, WhatCantBeDeletedOfAnOldDestinationStaysAndTheUnpackGoesOn)
{
    using dorvel::test::Probe;
    using dorvel::test::giveToNobody;

    // Skipped with the reason whenever the probe can't run as the user nobody on this machine.
    if (const auto reason = Probe::whyNobodyIsUnavailable(); reason.isNotEmpty())
        GTEST_SKIP() << reason.toStdString();

    const auto archive = temp / "Release.zip";
    dorvel::test::writeZip (archive, { ArchiveItem::file ("Dorvel.exe", "new") });
    // dest gets two items: a file right inside it, and a folder holding a file.
    dest.getChildFile ("stale.dll").create();
    dest.getChildFile ("held/in use.dll").create();
    // dest itself and stale.dll go to nobody, while "held" and its file stay root's, so nobody can
    // remove stale.dll but can't empty "held".
    giveToNobody (dest, false);
    giveToNobody (dest.getChildFile ("stale.dll"));

    // The user nobody can't empty "held", which stays root's.
    dorvel::test::ProbeOptions asNobody;
    // The unpack runs as nobody, in the probe.
    asNobody.asNobody = true;
    // The outcome is still "ok": failing to delete part of the old contents doesn't stop the
    // unpack.
    EXPECT_EQ (Probe (temp / "probe").run ({ "unpack", archive.getFullPathName(), dest.getFullPathName() }, asNobody), "ok");
    // stale.dll is gone, what couldn't be deleted is still there, and the new program has been
    // unpacked beside it.
    EXPECT_EQ (listing (dest), juce::StringArray ({ "Dorvel.exe", "held", "held/in use.dll" }));
}

TEST_F (UnpackTest, PathsWithBlanksReachTarWhole)
{
    // Blanks appear in the archive's folder, its name and the destination's path, so any splitting
    // of an argument at a blank would break the run.
    const auto folder = temp / "my downloads";
    folder.getChildFile ("content/Dorvel.exe").create();
    folder.getChildFile ("content/Dorvel.exe").replaceWithText ("made by tar");
    const auto archive = folder.getChildFile ("Dorvel 1.2 Windows.tar.gz");
    const auto blankDest = temp / "staging area/un packed";

    // `tar -czf archive -C content .` packs the entries as "./Dorvel.exe", so the file lands
    // straight inside the destination.
    const auto packed = dorvel::test::runProcess ({ "tar", "-czf", archive.getFullPathName().toStdString(),
                                                    "-C", folder.getChildFile ("content").getFullPathName().toStdString(), "." },
                                                  {});
    // The packing tar's error output is shown if it fails, so a missing tar on the machine is
    // clear from the report.
    ASSERT_EQ (packed.exitCode, 0) << packed.error;

    // The checks read this tar, and the system's tar then unpacks it into "staging area/un
    // packed".
    const auto result = unpackArchive (archive, blankDest);

    ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
    // The content reached a destination whose path has two blanks in it.
    EXPECT_EQ (blankDest.getChildFile ("Dorvel.exe").loadFileAsString(), "made by tar");
}

TEST_F (UnpackTest, TarGetsExactlyItsArgumentList)
{
    // A blank in the archive's folder and in its name: each must reach tar as part of one
    // argument.
    const auto archive = temp / "with blanks/Release 1.tgz";
    archive.getParentDirectory().createDirectory();
    // The real release is written so the checks pass and tar is actually started.
    dorvel::test::writeTarGz (archive, release);
    const auto record = temp / "arguments.txt";

    // The fake tar appends each of its arguments to the record on a line of its own; quoting "$a"
    // keeps any blanks inside one line.
    const ScopedEnvironmentVariable path ("PATH", fakeProgram ("tar", "for a in \"$@\"; do echo \"$a\" >> '" + record.getFullPathName() + "'; done").getFullPathName()
                                                  + ":" + juce::SystemStats::getEnvironmentVariable ("PATH", {}));

    // The fake unpacks nothing, yet the result is success, so the result comes from tar's exit
    // code alone; the loop's last echo leaves 0.
    ASSERT_TRUE (unpackArchive (archive, dest).wasOk());
    // trimEnd drops the final newline, so fromLines gives exactly four lines: -xzf, the archive,
    // -C and the destination, with nothing else passed to tar.
    EXPECT_EQ (juce::StringArray::fromLines (record.loadFileAsString().trimEnd()),
               juce::StringArray (juce::String ("-xzf"), archive.getFullPathName(), juce::String ("-C"), dest.getFullPathName()));
}

TEST_F (UnpackTest, ATarThatFailsReportsItsTrimmedErrorOutputOrNothing)
{
    // "a" is a file, so tar can't make the folder that "a/b" needs.
    const auto archive = temp / "Release.tgz";
    // "a" arrives as a file, so the second entry needs "a" to be a folder and the real tar can't
    // write it.
    dorvel::test::writeTarGz (archive, { ArchiveItem::file ("a", "a file"), ArchiveItem::file ("a/b", "inside") });

    const auto withError = unpackArchive (archive, dest).getErrorMessage();
    // tar's own error line follows "tar failed: ", e.g. "tar failed: tar: a/b: " and then tar's
    // reason.
    EXPECT_TRUE (withError.startsWith ("tar failed: tar: a/b: ")) << withError;
    // The message equals its trimmed form, so the newline at the end of tar's output has been
    // removed.
    EXPECT_EQ (withError, withError.trim());

    // PATH holds only the fake's folder; the fake prints to standard output only and exits with 3.
    const ScopedEnvironmentVariable path ("PATH", fakeProgram ("tar", "echo 'only on standard output'; exit 3").getFullPathName());
    // Nothing follows "tar failed: ", since only tar's error output is reported and here it was
    // empty.
    EXPECT_EQ (unpackArchive (archive, dest).getErrorMessage(), "tar failed: ");
}

TEST_F (UnpackTest, TarMissingFromTheSearchPathCantBeRun)
{
    const auto archive = temp / "Release.tgz";
    dorvel::test::writeTarGz (archive, release);
    // An empty folder as the whole search path, so no tar can be found at all.
    const auto emptyFolder = temp / "empty";
    emptyFolder.createDirectory();

    // The checks read the archive in this process and pass; only starting tar fails.
    const ScopedEnvironmentVariable path ("PATH", emptyFolder.getFullPathName());
    // The message says tar couldn't be run, not that it failed, so the two cases can be told
    // apart.
    EXPECT_EQ (unpackArchive (archive, dest).getErrorMessage(), "Couldn't run tar");
}

TEST_F (UnpackTest, ReleasesPackedByTheUsualToolsAreUnpackedWhole)
{
    // Folders, blanks, names beyond ASCII, a path too long for tar's plain
    // header, links that stay inside (also up with ".."), a hard link.
    const auto source = temp / "source";
    // "deep folder " ten times, trimmed, is 119 characters. Two of them with "/Ω.txt" make 246
    // bytes, which no split fits into a plain header: the 119-byte tail "deep folder…/Ω.txt" needs
    // 126 of the name field's 100 bytes, and the 239-byte head overflows the prefix's 155.
    const auto longFolder = juce::String::repeatedString ("deep folder ", 10).trim();
    // An entry ending in "/" is made as an empty folder, the others as files holding "contents of
    // " and their own path.
    const juce::StringArray files { "Dorvel.exe", juce::String::fromUTF8 ("Plug ins/Reverb Ünïcødé.dll"), "Plug ins/empty folder/",
                                    "Sounds/Grand Piano.sfz", "lib/libdorvel.so.1", longFolder + "/" + longFolder + juce::String::fromUTF8 ("/Ω.txt") };

    for (const auto& path : files)
    {
        const auto item = source.getChildFile (path);
        ASSERT_TRUE (item.getParentDirectory().createDirectory());
        // Either branch must succeed; the folder case tests the Result, the file case the bool
        // that replaceWithText returns.
        ASSERT_TRUE (path.endsWithChar ('/') ? item.createDirectory().wasOk() : item.replaceWithText ("contents of " + path));
    }

    ASSERT_TRUE (source.getChildFile ("bin").createDirectory());
    // A relative link that goes up with ".." and back down into lib, and one beside its target;
    // neither leaves the source folder.
    ASSERT_TRUE (juce::File::createSymbolicLink (source.getChildFile ("bin/libdorvel.so"), "../lib/libdorvel.so.1", false));
    ASSERT_TRUE (juce::File::createSymbolicLink (source.getChildFile ("lib/libdorvel.so"), "libdorvel.so.1", false));
    // A hard link gives one file two names; packers store the second as a link to the first.
    ASSERT_EQ (::link (source.getChildFile ("Sounds/Grand Piano.sfz").getFullPathName().toRawUTF8(),
                       source.getChildFile ("Sounds/Grand Piano.sfz.copy").getFullPathName().toRawUTF8()), 0);

    struct Case
    {
        const char* name;
        std::vector<std::string> command;
    };

    const auto sourcePath = source.getFullPathName().toStdString();
    // The archive path for a case, built from temp with the given name.
    const auto archivePath = [this] (const char* name) { return (temp / name).getFullPathName().toStdString(); };

    // GNU tar in two formats, and zip run through sh with the folder as $1 and the archive as $2,
    // "sh" filling $0. zip's -y keeps symbolic links as links, -r recurses and -q quiets it.
    const Case cases[] = {
        { "gnu.tar.gz",   { "tar", "--format=gnu", "-czf", archivePath ("gnu.tar.gz"), "-C", sourcePath, "." } },
        { "pax.tgz",      { "tar", "--format=pax", "-czf", archivePath ("pax.tgz"), "-C", sourcePath, "." } },
        { "release.zip",  { "sh", "-c", "cd \"$1\" && zip -qry \"$2\" .", "sh", sourcePath, archivePath ("release.zip") } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto packed = dorvel::test::runProcess (c.command, {});
        // A failed packer (zip not installed, say) stops this case with the packer's error output.
        ASSERT_EQ (packed.exitCode, 0) << packed.error;

        // Each case unpacks into the same dest, so the listing also shows that the case before it
        // was cleared.
        const auto result = unpackArchive (temp / c.name, dest);

        ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
        // The listings must be equal: the empty folder, both links and the hard-linked copy are
        // all there, with every name as in the source.
        EXPECT_EQ (listing (dest), listing (source));
        // Read through bin/libdorvel.so, whose target "../lib/libdorvel.so.1" has to lead to the
        // same file in the unpacked tree as it did in the source.
        EXPECT_EQ (dest.getChildFile ("bin/libdorvel.so").loadFileAsString(), "contents of lib/libdorvel.so.1");
        // The hard-linked name reads as the original file's contents.
        EXPECT_EQ (dest.getChildFile ("Sounds/Grand Piano.sfz.copy").loadFileAsString(), "contents of Sounds/Grand Piano.sfz");
    }
}

TEST_F (UnpackTest, TarsInEveryFormOfTheSystemTarAreUnpacked)
{
    // A path that the plain POSIX header holds only with its name prefix, a
    // link target too long for any plain header, an empty folder, a hard link.
    const auto source = temp / "source";
    // 9 + 70 + 1 + 80 = 160 bytes, too long for the 100-byte name field alone; split at the last
    // "/", the 80-byte file name fits the name field and the 79-byte folder fits the 155-byte
    // prefix.
    const auto longPath = "Plug ins/" + juce::String::repeatedString ("p", 70) + "/" + juce::String::repeatedString ("n", 76) + ".dll";
    // 163 bytes, past the 100-byte link field, which has no prefix to spill into; only GNU's
    // long-link entries and pax records can hold it.
    const auto longTarget = "../" + longPath;

    for (const auto& path : { juce::String ("Dorvel.exe"), longPath })
    {
        // create() also makes the two folders the long path goes through.
        ASSERT_TRUE (source.getChildFile (path).create().wasOk());
        ASSERT_TRUE (source.getChildFile (path).replaceWithText ("contents of " + path));
    }

    ASSERT_TRUE (source.getChildFile ("Presets").createDirectory().wasOk());
    ASSERT_EQ (::link (source.getChildFile ("Dorvel.exe").getFullPathName().toRawUTF8(),
                       source.getChildFile ("Dorvel copy.exe").getFullPathName().toRawUTF8()), 0);

    struct Case
    {
        const char* what;
        std::vector<std::string> options;
        // false where the format can't hold a 163-byte link target, so that case links to
        // "../Dorvel.exe" instead.
        bool longLinkTarget;
    };

    // The ustar case stays within the plain header alone; the others hold the long target in their
    // own extra headers.
    const Case cases[] = {
        { "GNU",                      { "--format=gnu" },                                        true },
        { "old GNU",                  { "--format=oldgnu" },                                     true },
        { "pax",                      { "--format=pax" },                                        true },
        { "pax with a global header", { "--format=pax", "--pax-option=comment=a global record" }, true },
        { "POSIX without extensions", { "--format=ustar" },                                      false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto link = source.getChildFile ("bin/plugin.dll");
        // bin is removed and made again, so each case starts with a link holding only that case's
        // target; false keeps the deletion from following links.
        link.getParentDirectory().deleteRecursively (false);
        ASSERT_TRUE (link.getParentDirectory().createDirectory().wasOk());
        // The link is relative and goes up one level, so it points back into the tree from bin.
        ASSERT_TRUE (juce::File::createSymbolicLink (link, c.longLinkTarget ? longTarget : "../Dorvel.exe", false));

        const auto archive = temp / "Release.tar.gz";
        // Deleting first keeps every case's archive from holding anything of the case before it.
        archive.deleteFile();
        auto command = c.options;
        command.insert (command.begin(), "tar");
        // The command becomes: tar, the case's format options, -czf, the archive, -C, the source
        // and ".".
        command.insert (command.end(), { "-czf", archive.getFullPathName().toStdString(), "-C", source.getFullPathName().toStdString(), "." });
        const auto packed = dorvel::test::runProcess (command, {});
        ASSERT_EQ (packed.exitCode, 0) << packed.error;

        const auto result = unpackArchive (archive, dest);

        ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
        EXPECT_EQ (listing (dest), listing (source));
        // The content is read through the link, so the target must have been kept whole, 163 bytes
        // in the long cases.
        EXPECT_EQ (dest.getChildFile ("bin/plugin.dll").loadFileAsString(), c.longLinkTarget ? "contents of " + longPath : "contents of Dorvel.exe");
        // The hard link unpacks to a file holding the original's content.
        EXPECT_EQ (dest.getChildFile ("Dorvel copy.exe").loadFileAsString(), "contents of Dorvel.exe");
    }
}

//==============================================================================
// Hostile archives: whatever they hold, nothing outside the unpack folder is
// written, replaced or deleted, and the archive fails before anything is
// unpacked.
class HostileArchiveTest : public UnpackTest
{
protected:
    void SetUp() override
    {
        // The outside folder sits beside "staging", so "../../outside" from dest reaches it:
        // dest/.. is staging, staging/.. is temp.
        outside.createDirectory();
        // The victim's content is compared after each case; any write that left the unpack folder
        // would change it.
        victim.replaceWithText ("original");
    }

    /** Packs the items as a tar or a zip and unpacks that into dest. */
    juce::Result unpackAs (ArchiveItems items, bool tar)
    {
        // The file name chooses the reader, so it must match what is written to it.
        const auto archive = temp / (tar ? "Release.tar.gz" : "Release.zip");

        // A tar folder is an entry kind, not a trailing slash.
        if (tar)
            for (auto& item : items)
                if (item.name.endsWithChar ('/'))
                    item.kind = ArchiveItem::Kind::folder;

        // Both writers take the same items, so a case runs as a zip and then as a tar with the
        // same names.
        if (tar)
            dorvel::test::writeTarGz (archive, items);
        else
            dorvel::test::writeZip (archive, items);

        // Every case unpacks into the fixture's dest, so the checks in expectRefused can read it
        // afterwards.
        return unpackArchive (archive, dest);
    }

    // A refusal has to carry "Couldn't unpack: " and end with problem, and nothing may be written
    // anywhere: the victim keeps its text, outside holds only the victim, and dest stays empty, so
    // the refusal came before any entry was written.
    void expectRefused (const ArchiveItems& items, bool tar, const juce::String& problem)
    {
        const auto result = unpackAs (items, tar);

        EXPECT_TRUE (result.getErrorMessage().startsWith ("Couldn't unpack: ")) << result.getErrorMessage();
        EXPECT_TRUE (result.getErrorMessage().endsWith (problem)) << result.getErrorMessage();
        EXPECT_EQ (victim.loadFileAsString(), "original");
        EXPECT_EQ (listing (outside), juce::StringArray ({ "victim" }));
        // What dest does hold is printed, comma-separated, when it isn't empty.
        EXPECT_TRUE (listing (dest).isEmpty()) << listing (dest).joinIntoString (", ");
    }

    // A sibling of staging: two levels up from dest and then down.
    juce::File outside = temp / "outside";
    juce::File victim = outside.getChildFile ("victim");
};

TEST_F (HostileArchiveTest, EntriesThatLeaveTheFolderAreRefused)
{
    // The victim's full path, to be used as an entry name.
    const auto absolute = victim.getFullPathName();
    const auto outsideDir = outside.getFullPathName();
    // A path outside that doesn't exist yet, for a link whose target is made later.
    const auto gone = outside.getChildFile ("new").getFullPathName();
    const juce::String leaves = "is outside the target directory", linksOut = "links outside the target directory",
                       throughLink = "goes through a link", twice = "appears more than once",
                       upAfterAName = "has a link target that goes up after a name";

    // tar here takes a backslash as part of a name, where the checks split
    // names, so its reader takes no tar that has one.
    const juce::String notReadAlike = "The archive is damaged or not a gzip-compressed tar archive";

    struct Case
    {
        const char* what;
        ArchiveItems items;
        juce::String problem;
        // Empty means the tar run expects problem, the same as the zip run.
        juce::String tarProblem = {};
    };

    // From dest, "../../outside/victim" climbs to temp and reaches the victim. "./link" is the
    // same place as "link", so a file there after a link counts as a second entry, as does
    // "dorvel.EXE" after "Dorvel.exe", since case is ignored. A link inside the tree may still not
    // be gone through by a later entry's name, and a target may not climb with ".." after a name,
    // even past a link to ".".
    const std::vector<Case> cases = {
        { "parent folder",               { ArchiveItem::file ("ok.txt", "fine"), ArchiveItem::file ("../../outside/victim", "PWNED") },  leaves },
        { "parent folder inside a path", { ArchiveItem::file ("a/../../../outside/victim", "PWNED") },                                   leaves },
        { "backslashes",                 { ArchiveItem::file ("..\\..\\outside\\victim", "PWNED") },                                     leaves, notReadAlike },
        { "absolute path",               { ArchiveItem::file (absolute, "PWNED") },                                                      leaves },
        { "drive letter",                { ArchiveItem::file ("C:/Windows/victim", "PWNED") },                                           leaves },
        { "dots Windows takes as up",    { ArchiveItem::file ("a/.../x", "PWNED"), ArchiveItem::file ("b/.. /x", "PWNED") },            leaves },
        { "link up by dots",             { ArchiveItem::folder ("a/"), ArchiveItem::link ("a/up", "... ") },                             linksOut },
        { "link out, then through it",   { ArchiveItem::link ("link", outsideDir), ArchiveItem::file ("link/victim", "PWNED") },         linksOut },
        { "relative link out",           { ArchiveItem::link ("link", "../../outside"), ArchiveItem::file ("link/victim", "PWNED") },    linksOut },
        { "link to a file not yet there",{ ArchiveItem::link ("link", gone), ArchiveItem::file ("link", "PWNED") },                      linksOut },
        { "link inside, then through it",{ ArchiveItem::folder ("real/"), ArchiveItem::link ("link", "real"),
                                           ArchiveItem::file ("link/x", "through") },                                                    throughLink },
        { "up past a link to the top",   { ArchiveItem::link ("top", "."), ArchiveItem::folder ("sub/"),
                                           ArchiveItem::link ("sub/up", "../top/..") },                                                   upAfterAName },
        { "up out of a relative link",   { ArchiveItem::folder ("bin/"), ArchiveItem::link ("bin/tool", "../../outside/victim") },        linksOut },
        { "same file twice",             { ArchiveItem::file ("Dorvel.exe", "first"), ArchiveItem::file ("Dorvel.exe", "second") },      twice },
        { "same file twice, other case", { ArchiveItem::file ("Dorvel.exe", "first"), ArchiveItem::file ("dorvel.EXE", "second") },      twice },
        { "a file where a link was",     { ArchiveItem::link ("link", "real"), ArchiveItem::file ("./link", "PWNED") },                  twice },
    };

    // Every case runs as a zip first and then as a tar.
    for (const auto tar : { false, true })
    {
        for (const auto& c : cases)
        {
            // The trace names the form and the case, e.g. "tar: backslashes".
            SCOPED_TRACE (juce::String (tar ? "tar: " : "zip: ") + c.what);
            // The tar problem is used only in the tar run and only when the case gives one.
            expectRefused (c.items, tar, tar && c.tarProblem.isNotEmpty() ? c.tarProblem : c.problem);
        }
    }
}

TEST_F (HostileArchiveTest, AZipLinkLongerThanAnyPathIsRefused)
{
    // "a/" 2,500 times is a 5,000-byte target, longer than Linux's 4,096-byte PATH_MAX, which the
    // zip run must refuse as leading outside.
    expectRefused ({ ArchiveItem::link ("link", juce::String::repeatedString ("a/", 2500)) }, false,
                   "links outside the target directory");
}

TEST_F (HostileArchiveTest, TarsOwnWaysOfNamingAndLinkingAreChecked)
{
    // The victim's absolute path, used as a hard link's target.
    const auto absolute = victim.getFullPathName();

    struct Case
    {
        const char* what;
        ArchiveItems items;
        juce::String problem;
    };

    // Items built with braces give name, content and kind. A long-name entry's content becomes the
    // name of the entry after it, and a pax header's content is one key=value record; so "safe"
    // and "x" are really "../../outside/victim". When a long name and a pax name both rename one
    // entry, the archive is refused as damaged.
    const std::vector<Case> cases = {
        { "hard link out",               { ArchiveItem::hardLink ("h", absolute), ArchiveItem::file ("h", "PWNED") },                    "links outside the target directory" },
        { "hard link through a link",    { ArchiveItem::link ("l", "sub"), ArchiveItem::hardLink ("h", "l/x") },                         "goes through a link" },
        { "device",                      { { "dev", {}, ArchiveItem::Kind::characterDevice } },                                          "is not a file or folder" },
        { "long name",                   { { "x", "../../outside/victim", ArchiveItem::Kind::longName }, ArchiveItem::file ("x", "PWNED") }, "is outside the target directory" },
        { "extended header name",        { { "safe", "path=../../outside/victim", ArchiveItem::Kind::paxHeader }, ArchiveItem::file ("safe", "PWNED") }, "is outside the target directory" },
        { "extended header link",        { { "l", "linkpath=" + absolute, ArchiveItem::Kind::paxHeader }, ArchiveItem::link ("l", "fine") }, "links outside the target directory" },
        { "long name and extended name", { { "x", "../../outside/victim", ArchiveItem::Kind::longName },
                                           { "x", "path=safe", ArchiveItem::Kind::paxHeader }, ArchiveItem::file ("x", "PWNED") },
                                                                                                                        "not a gzip-compressed tar archive" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Only the tar form is tried, since each case relies on a kind of entry that only tar has.
        expectRefused (c.items, true, c.problem);
    }
}

/** Writes a tar header's checksum again after a change, so that only the
    change is wrong.
*/
void resum (juce::MemoryBlock& tar, size_t headerOffset = 0)
{
    // The test library's writeTarChecksum fills the checksum of the 512-byte header at
    // headerOffset, so a test can damage one field and have only that field be wrong.
    dorvel::test::writeTarChecksum (static_cast<char*> (tar.getData()) + headerOffset);
}

/** Replaces every copy of placeholder in an archive by bytes of the same
    length that a juce::String can't hold (a byte order mark, UTF-16, bytes
    that aren't UTF-8). A tar is unpacked first and each changed header's
    checksum written again.
*/
void putBytes (const juce::File& archive, bool tar, const juce::String& placeholder, const juce::MemoryBlock& bytes)
{
    // The bytes must be as long as the placeholder's UTF-8, so every size and offset in the
    // archive stays true after the swap.
    ASSERT_EQ (placeholder.getNumBytesAsUTF8(), bytes.getSize());
    juce::MemoryBlock data;

    if (tar)
    {
        juce::FileInputStream in (archive);
        // A tar is searched after gunzip, since its headers are only readable in the uncompressed
        // stream; false leaves the stream owned by in.
        juce::GZIPDecompressorInputStream gzip (&in, false, juce::GZIPDecompressorInputStream::gzipFormat);
        gzip.readIntoMemoryBlock (data);
    }
    else
    {
        // A zip is searched as it stands on disk.
        archive.loadFileAsData (data);
    }

    auto* begin = static_cast<char*> (data.getData());
    auto* end = begin + data.getSize();
    const auto* found = begin;
    auto numFound = 0;

    // std::search looks for the placeholder's bytes from found onwards and returns end when there
    // are no more copies.
    while ((found = std::search (found, (const char*) end, placeholder.toRawUTF8(), placeholder.toRawUTF8() + bytes.getSize())) != end)
    {
        // The position is taken in bytes from the start, for the copy and for finding its header.
        const auto offset = (size_t) (found - begin);
        std::memcpy (begin + offset, bytes.getData(), bytes.getSize());
        // The search goes on after the copy just written, so replacement bytes are never searched
        // again.
        found = begin + offset + bytes.getSize();
        ++numFound;

        if (tar)
            resum (data, offset / 512 * 512);
    }

    // At least one copy must have been found; ASSERT_GT returns from this helper only, not from
    // the test that called it.
    ASSERT_GT (numFound, 0);
    // JUCE's FileOutputStream writes on from the end of a file that exists, so the old archive is
    // deleted first.
    archive.deleteFile();
    juce::FileOutputStream out (archive);

    if (tar)
    {
        // Level 6 with gzip's own window bits, so the output has the gzip header that the tar
        // reader expects.
        juce::GZIPCompressorOutputStream gzip (out, 6, juce::GZIPCompressorOutputStream::windowBitsGZIP);
        gzip << data;
    }
    else
    {
        // A zip's bytes go back unchanged apart from the replaced copies.
        out << data;
    }
}


TEST_F (HostileArchiveTest, NamesAndLinksAreCheckedAsTheyWillBeUnpacked)
{
    // A zip link's target is read as JUCE reads text in whatever encoding its
    // bytes suggest (byte order marks, UTF-16, Windows-1252), and made so;
    // tar takes the target's bytes as they stand.
    const auto utf16 = [] (const juce::String& text)
    {
        // Little-endian UTF-16: the byte order mark bytes 0xff 0xfe, then each character as a
        // short.
        juce::MemoryOutputStream out;
        out.writeByte ((char) 0xff);
        out.writeByte ((char) 0xfe);

        for (auto c : text)
            out.writeShort ((short) c);

        return out.getMemoryBlock();
    };

    // "a", the bytes given, then a path up and out of the unpack folder.
    const auto upAndOutAfter = [] (const char* notUtf8, size_t size)
    {
        // Starts with the single byte "a", so the target has a name in front of the bytes.
        juce::MemoryBlock target ("a", 1);
        target.append (notUtf8, size);
        // "/../../../outside" is 17 bytes; from dest, "a…/.." returns to dest, the next ".."
        // reaches staging, the third temp, and "outside" then leads out.
        target.append ("/../../../outside", 17);
        return target;
    };

    // The absolute path of outside with the character 0xfeff in front of it, as a byte order mark.
    const auto withByteOrderMark = juce::String::charToString (0xfeff) + outside.getFullPathName();

    struct Case
    {
        const char* what;
        bool tar;
        juce::MemoryBlock target;
        juce::String problem;
    };

    // The bytes reach the link target after the archive is written. A zip target is read as JUCE
    // would decode it, so its order mark or UTF-16 still leads outside; tar takes the bytes as
    // they are, so a name made of bytes that aren't valid UTF-8 is still a name that ".." follows.
    const std::vector<Case> cases = {
        { "zip: byte order mark, absolute", false, { withByteOrderMark.toRawUTF8(), withByteOrderMark.getNumBytesAsUTF8() },
                                                   "links outside the target directory" },
        { "zip: UTF-16, absolute",          false, utf16 (outside.getFullPathName()), "links outside the target directory" },
        { "zip: Windows-1252, parent",      false, upAndOutAfter ("\x80", 1),         "has a link target that goes up after a name" },
        { "tar: not UTF-8, parent",         true,  upAndOutAfter ("\x80", 1),         "has a link target that goes up after a name" },
        { "tar: overlong zero, parent",     true,  upAndOutAfter ("\xc0\x80", 2),     "has a link target that goes up after a name" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto archive = temp / (c.tar ? "Release.tar.gz" : "Release.zip");
        // One "Q" per byte of the target, so the placeholder and the bytes that replace it are the
        // same length.
        const auto placeholder = juce::String::repeatedString ("Q", (int) c.target.getSize());
        // A normal file before the link, so a refusal is seen to cost the whole archive and not
        // just the link.
        const ArchiveItems items { ArchiveItem::file ("Dorvel.exe", "program"), ArchiveItem::link ("link", placeholder) };

        if (c.tar)
            dorvel::test::writeTarGz (archive, items);
        else
            dorvel::test::writeZip (archive, items);

        // The Qs in the archive are swapped for the case's bytes, and a tar's header checksum is
        // written again.
        putBytes (archive, c.tar, placeholder, c.target);
        const auto result = unpackArchive (archive, dest);

        EXPECT_TRUE (result.getErrorMessage().startsWith ("Couldn't unpack: ")) << result.getErrorMessage();
        EXPECT_TRUE (result.getErrorMessage().endsWith (c.problem)) << result.getErrorMessage();
        // Nothing is unpacked, not even the harmless program that comes first.
        EXPECT_TRUE (listing (dest).isEmpty()) << listing (dest).joinIntoString (", ");
        EXPECT_EQ (listing (outside), juce::StringArray ({ "victim" }));
    }
}

// Names that JUCE, and so the install, would read as another item: tar
// writes a name's bytes as they stand, and the zip reader keeps them too,
// so the checks read the bytes. Such an archive is refused before anything
// is unpacked, and the install that would follow finds nothing to move.
TEST_F (HostileArchiveTest, NamesThatTheInstallWouldReadOtherwiseAreRefused)
{
    // HOME points into temp, so any "~" that got expanded would land in a folder the test lists
    // afterwards.
    const auto home = temp / "home";
    const auto install = temp / "install";
    // The previous HOME comes back when homeVariable goes out of scope at the end of the test.
    const ScopedEnvironmentVariable homeVariable ("HOME", home.getFullPathName());

    // The refusal texts for a name and for a link's target, and the one for a link that leads out.
    const juce::String unusable = "has a name that can't be used", unusableTarget = "links to a name that can't be used",
                       linksOut = "links outside the target directory";

    struct Case
    {
        const char* what;
        juce::String name;          // of the entry; "Q"s stand for the bytes
        juce::MemoryBlock bytes;
        juce::String target;        // a link's, when not empty; "Q"s stand for the bytes
        juce::String shown;         // the refused entry as the message names it
        juce::String problem;
    };

    // A block of exactly the string's bytes; strlen stops at a NUL, and none of these strings
    // holds one.
    const auto bytes = [] (const char* text) { return juce::MemoryBlock (text, std::strlen (text)); };

    // In shown, each replaced byte is a "?" and control characters are escaped, e.g. "\\n". The
    // long name is 212 characters: "Dorvel-1.2/~" and 100 "a"s and 100 "b"s. It is shown as its
    // first 80 characters, an ellipsis and its last 39, 120 in all. The last two cases leave the
    // folder or climb after a name only through a link's target.
    const std::vector<Case> cases = {
        { "a folder named ~",                 "Dorvel-1.2/~/only.txt",         {},                                 {},      "Dorvel-1.2/~/only.txt",          unusable },
        { "~ and a user's name",              "Dorvel-1.2/~dorvel-no-such-user", {},                               {},      "Dorvel-1.2/~dorvel-no-such-user", unusable },
        { "named like the staging folder",    "Dorvel-1.2/.Dorvel-Update/x",   {},                                 {},      "Dorvel-1.2/.Dorvel-Update/x",    unusable },
        { "only dots",                        "Dorvel-1.2/.../x",              {},                                 {},      "Dorvel-1.2/.../x",               "is outside the target directory" },
        { "overlong \"/.\"",                  "Dorvel-1.2/aQQQQ",              bytes ("\xc0\xaf\xc0\xae"),         {},      "Dorvel-1.2/a????",               unusable },
        { "overlong \"/..\"",                 "Dorvel-1.2/aQQQQQQ",            bytes ("\xc0\xaf\xc0\xae\xc0\xae"), {},      "Dorvel-1.2/a??????",             unusable },
        { "a UTF-16 surrogate",               "Dorvel-1.2/QQQ",                bytes ("\xed\xb0\x80"),             {},      "Dorvel-1.2/???",                 unusable },
        { "above U+10FFFF",                   "Dorvel-1.2/QQQQ",               bytes ("\xf4\x90\x80\x80"),         {},      "Dorvel-1.2/????",                unusable },
        { "a sequence cut short",             "Dorvel-1.2/QQ_x/y",             bytes ("\xf0\x9f"),                 {},      "Dorvel-1.2/??_x/y",              unusable },
        { "the byte C0",                      "Dorvel-1.2/QQ",                 bytes ("\xc0\x80"),                 {},      "Dorvel-1.2/??",                  unusable },
        { "the byte F8",                      "Dorvel-1.2/QQQQQ",              bytes ("\xf8\x88\x80\x80\x80"),     {},      "Dorvel-1.2/?????",               unusable },
        // A name can't pass for more of the message: the failure screen
        // adds "Your current Dorvel is unchanged." after the reason.
        { "~, new lines and a direction override", "Dorvel-1.2/~x\n\nDorvel 0.9.0 is installed.\r\nEverything went well.QQQQQQ\x1b[2J\x7f",
                                              bytes ("\xe2\x80\xae\xe2\x81\xa6"), {},
                                              "Dorvel-1.2/~x\\n\\nDorvel 0.9.0 is installed.\\r\\nEverything went well.\\u202e\\u2066\\x1b[2J\\x7f", unusable },
        { "~ and a line separator, not UTF-8", "Dorvel-1.2/~QQQQ\nx",        bytes ("\xe2\x80\xa8\xff"),     {},      "Dorvel-1.2/~????\\nx",          unusable },
        { "~ and a name past the longest shown", "Dorvel-1.2/~" + juce::String::repeatedString ("a", 100) + juce::String::repeatedString ("b", 100),
                                              {},                                 {},
                                              "Dorvel-1.2/~" + juce::String::repeatedString ("a", 68) + juce::String (juce::CharPointer_UTF8 ("\xe2\x80\xa6"))
                                                  + juce::String::repeatedString ("b", 39),                                              unusable },
        { "a link to overlong bytes",         "Dorvel-1.2/Data/x",             bytes ("\xc0\xae\xc0\xae"),         "QQQQ",  "Dorvel-1.2/Data/x",              unusableTarget },
        { "a link into the staging folder",   "Dorvel-1.2/Data/Skins",         {},                                 "../.dorvel-update/unpacked/evil", "Dorvel-1.2/Data/Skins", unusableTarget },
        { "a link up after a name",           "Dorvel-1.2/Data/a",             {},                                 "../b/x/../../victim", "Dorvel-1.2/Data/a", "has a link target that goes up after a name" },
    };

    for (const auto tar : { false, true })
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (tar ? "tar: " : "zip: ") + c.what);
            // The whole staging folder, dest included, goes, so each case starts with nothing left
            // from the one before.
            std::filesystem::remove_all ((temp / "staging").getFullPathName().toStdString());
            install.deleteRecursively();
            home.deleteRecursively();
            // create() makes Documents and an empty letter.txt; the listing must stay exactly
            // that.
            ASSERT_TRUE (home.getChildFile ("Documents/letter.txt").create().wasOk());
            ASSERT_TRUE (install.createDirectory().wasOk());
            // The old program, which must still be in place after the failed install.
            ASSERT_TRUE (install.getChildFile ("Dorvel.exe").replaceWithText ("old"));

            const auto archive = temp / (tar ? "Release.tar.gz" : "Release.zip");
            // Two good files come before the case's entry, so a refusal can't be just a stop at
            // the first bad entry.
            ArchiveItems items { ArchiveItem::file ("Dorvel-1.2/Dorvel.exe", "new"), ArchiveItem::file ("Dorvel-1.2/b/x/f", "f") };
            // An entry with no target is a file holding "release"; otherwise it is a link with the
            // case's target.
            items.push_back (c.target.isEmpty() ? ArchiveItem::file (c.name, "release") : ArchiveItem::link (c.name, c.target));

            if (tar)
                dorvel::test::writeTarGz (archive, dorvel::test::inTarForm (items));
            else
                ASSERT_TRUE (dorvel::test::writeZip (archive, items));

            // Cases that give bytes have Qs in their name or target that putBytes swaps for them.
            if (! c.bytes.isEmpty())
                putBytes (archive, tar, juce::String::repeatedString ("Q", (int) c.bytes.getSize()), c.bytes);

            // The whole message is compared: the prefix, "Entry ", the name as shown, a blank and
            // the problem.
            EXPECT_EQ (unpackArchive (archive, dest).getErrorMessage(), "Couldn't unpack: Entry " + c.shown + " " + c.problem);
            // std::filesystem::is_empty is true for an empty folder, so dest exists but holds
            // nothing.
            EXPECT_TRUE (std::filesystem::is_empty (dest.getFullPathName().toStdString()));

            // The install that would follow is tried on the empty dest and must fail.
            EXPECT_FALSE (installUpdate (dest, install, true).wasOk());
            // The install folder still holds only the old program with its old content, and home
            // and outside are as they were set up.
            EXPECT_EQ (listing (install), juce::StringArray ({ "Dorvel.exe" }));
            EXPECT_EQ (install.getChildFile ("Dorvel.exe").loadFileAsString(), "old");
            EXPECT_EQ (listing (home), juce::StringArray ({ "Documents", "Documents/letter.txt" }));
            EXPECT_EQ (listing (outside), juce::StringArray ({ "victim" }));
        }
    }
}

TEST_F (HostileArchiveTest, AnArchiveThatCantBeReadToItsEndIsRefused)
{
    const auto archive = temp / "Release.tgz";
    // The real release as a gzip-compressed tar, to be damaged in its uncompressed form.
    dorvel::test::writeTarGz (archive, release);

    juce::MemoryBlock unpackedTar;
    {
        juce::FileInputStream in (archive);
        juce::GZIPDecompressorInputStream gzip (&in, false, juce::GZIPDecompressorInputStream::gzipFormat);
        // The tar's uncompressed bytes, copied for each case so every case damages a fresh copy.
        gzip.readIntoMemoryBlock (unpackedTar);
    }

    struct Case
    {
        const char* what;
        std::function<void (juce::MemoryBlock&)> damage;
    };

    // Offsets are those of a tar header: the size field at 124, the type flag at 156. The first
    // case changes the name's first byte without writing the checksum again, so only the checksum
    // is wrong. The fourth keeps 1,024 bytes, the first header and its one data block, cutting off
    // the rest and the end-of-archive blocks.
    const Case cases[] = {
        { "checksum wrong",        [] (juce::MemoryBlock& tar) { tar[0] = 'X'; } },
        { "size not a number",     [] (juce::MemoryBlock& tar) { tar[124] = 'x'; resum (tar); } },
        { "sparse file",           [] (juce::MemoryBlock& tar) { tar[156] = 'S'; resum (tar); } },
        { "no end-of-archive",     [] (juce::MemoryBlock& tar) { tar.setSize (1024); } },

        // An old GNU sparse file whose size, real size and two regions are
        // each 2^62 - 1, in base 256: the regions' blocks add up past what
        // a 64-bit number holds.
        { "sparse regions past the largest number", [] (juce::MemoryBlock& tar)
          {
              // A 12-byte number field in base 256: a first byte of 0x80 marks it binary, then
              // eleven bytes big-endian, the loop writing the lowest byte last at field + 11.
              const auto base256 = [&tar] (int field, juce::uint64 value)
              {
                  tar[field] = (char) 0x80;

                  for (int i = 11; i > 0; --i, value >>= 8)
                      tar[field + i] = (char) (value & 0xff);
              };

              tar[156] = 'S';
              // Eight bytes: GNU's "ustar" and two blanks, then its NUL, where the type of header
              // is identified.
              std::memcpy (static_cast<char*> (tar.getData()) + 257, "ustar  ", 8);

              // Size, both regions' lengths and the real size are 2^62 - 1; each region rounds up
              // to 2^62 bytes of whole blocks, so the two together make 2^63, one past the largest
              // signed 64-bit number.
              for (const auto field : { 124, 398, 422, 483 })
                  base256 (field, (juce::uint64 { 1 } << 62) - 1);

              // Both regions start at offset 0.
              for (const auto field : { 386, 410 })
                  base256 (field, 0);

              resum (tar);
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // A copy, so the next case starts from the undamaged tar.
        auto damaged = unpackedTar;
        c.damage (damaged);
        {
            // The archive is deleted first, since the output stream would otherwise write on from
            // its end.
            archive.deleteFile();
            juce::FileOutputStream out (archive);
            juce::GZIPCompressorOutputStream gzip (out, 6, juce::GZIPCompressorOutputStream::windowBitsGZIP);
            // The gzip stream writes its end when it is destroyed at the end of this block, before
            // the archive is read.
            gzip << damaged;
        }

        const auto result = unpackArchive (archive, dest);
        // One message for every damage, so a reader that stops early can't tell a damaged tar from
        // any other.
        EXPECT_EQ (result.getErrorMessage(), "Couldn't unpack: The archive is damaged or not a gzip-compressed tar archive");
        // The refusal comes before the first entry is written.
        EXPECT_TRUE (listing (dest).isEmpty());
    }
}

TEST_F (HostileArchiveTest, LinksThatStayInsideAreUnpacked)
{
    for (const auto tar : { false, true })
    {
        SCOPED_TRACE (tar ? "tar" : "zip");
        // A link to a folder through another link, targets with "./" and "..", and two links in a
        // chain; none of them leaves dest.
        const ArchiveItems items { ArchiveItem::file ("Versions/A/Dorvel", "program"),
                                   ArchiveItem::link ("Versions/Current", "A"),
                                   ArchiveItem::link ("Dorvel", "Versions/Current/Dorvel"),
                                   ArchiveItem::file ("lib/tool", "tool"),
                                   ArchiveItem::link ("bin/tool", "../lib/tool"),
                                   ArchiveItem::link ("bin/lib", "./../lib") };

        // Run once as a zip and once as a tar with the same items.
        const auto result = unpackAs (items, tar);

        ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
        // The link stays a link rather than becoming a copy of its target.
        EXPECT_TRUE (dest.getChildFile ("Dorvel").isSymbolicLink());
        // Dorvel → Versions/Current/Dorvel → Versions/A/Dorvel, so a target may go through a link
        // that the archive made, though an entry's name may not.
        EXPECT_EQ (dest.getChildFile ("Dorvel").loadFileAsString(), "program");
        EXPECT_EQ (dest.getChildFile ("bin/tool").loadFileAsString(), "tool");
        // Through "./../lib", a target that climbs from bin and then goes down into lib.
        EXPECT_EQ (dest.getChildFile ("bin/lib/tool").loadFileAsString(), "tool");
        // The victim is checked in both runs, since nothing here should ever touch it.
        EXPECT_EQ (victim.loadFileAsString(), "original");
    }
}

//==============================================================================
// Tars whose headers the system's tar reads otherwise than a plain reader
// would: it made entries that the checks never saw, or saw differently. Each
// archive is written block by block, since no tool writes these forms.

/** One tar header, every field as given; the checksum in octal, as every
    tool writes it, or as a binary number.
*/
struct RawHeader
{
    // The name field; may be empty when the prefix holds the whole path.
    juce::String name;
    // The type flag as a character: '0' a file, '2' a symbolic link, '5' a folder, 'x' a pax
    // header, and others as the cases give them.
    char type = '0';
    // What the size field says, which may differ from the data that follows it.
    size_t size = 0;
    // The link field, for types '1' and '2'.
    juce::String linkTarget = {};
    // The prefix field, which a reader puts before the name with a "/".
    juce::String prefix = {};
    // When set, the checksum is written in base 256 instead of octal.
    bool binaryChecksum = false;
};

juce::MemoryBlock rawHeader (const RawHeader& fields)
{
    // The test library's tarHeader writes the fields and a checksum; the block below only rewrites
    // the checksum's 8 bytes, at 148 to 155.
    auto header = dorvel::test::tarHeader (fields.name, fields.type, fields.linkTarget, fields.size, fields.prefix);

    if (fields.binaryChecksum)
    {
        auto* bytes = static_cast<char*> (header.getData());
        // The sum is taken before the field changes; a tar checksum counts its own field as
        // blanks, so it is the same either way.
        const auto sum = dorvel::test::tarChecksum (bytes);
        std::memset (bytes + 148, 0, 8);
        // 0x80 in the first byte marks a base-256 number.
        bytes[148] = (char) 0x80;

        for (int i = 0; i < 4; ++i)
            bytes[155 - i] = (char) (sum >> (8 * i));
    }

    return header;
}

/** Data padded to whole blocks. */
juce::MemoryBlock rawData (const juce::MemoryBlock& data)
{
    auto padded = data;
    // Rounds up to the next multiple of 512 and fills with zeros: 7 bytes become 512, 512 stay
    // 512, and 0 stay 0.
    padded.setSize ((data.getSize() + 511) / 512 * 512, true);
    return padded;
}

juce::MemoryBlock bytesOf (const juce::String& text)
{
    // The text's UTF-8 bytes, with no NUL after them.
    return { text.toRawUTF8(), text.getNumBytesAsUTF8() };
}

/** The text and the NUL after it, as tar writes a long name. */
juce::MemoryBlock withNul (const juce::String& text)
{
    // toRawUTF8 ends in a NUL, so one more byte takes it in.
    return { text.toRawUTF8(), text.getNumBytesAsUTF8() + 1 };
}

/** A header of the type given, and its data whole; its size field says size
    bytes, or the data's own size.
*/
juce::MemoryBlock rawEntry (RawHeader fields, const juce::MemoryBlock& data, std::optional<size_t> size = {})
{
    // With no size given, the size field says the data's own length.
    fields.size = size.value_or (data.getSize());
    auto entry = rawHeader (fields);
    // The data is padded to whole blocks after the header, as in a real tar.
    const auto padded = rawData (data);
    entry.append (padded.getData(), padded.getSize());
    return entry;
}

/** Extended header records, each given from the blank after its length to
    before its newline, blanks and all.
*/
juce::MemoryBlock paxRecords (const juce::StringArray& records)
{
    // Each record is "<length> <key>=<value>\n", where the length counts its own digits too.
    juce::String all;

    for (const auto& record : records)
    {
        // The record brings its own leading blank; only the newline is added.
        const auto body = record + "\n";
        // A first guess: the body and one digit.
        auto length = body.getNumBytesAsUTF8() + 1;

        // Grows until the digits and the body add up to the length; " mtime=1\n" is 9 bytes, so 10
        // fails (2 + 9 = 11) and 11 holds.
        while (juce::String (length).length() + body.getNumBytesAsUTF8() != length)
            ++length;

        // Records are simply joined; the length of each lets a reader find the next one.
        all << juce::String (length) << body;
    }

    return bytesOf (all);
}

juce::MemoryBlock bytesWithNul (const char* before, const char* after)
{
    // The first part with its NUL, then the second part without one, so the NUL sits inside the
    // value.
    juce::MemoryBlock bytes (before, std::strlen (before) + 1);
    bytes.append (after, std::strlen (after));
    return bytes;
}

/** A sparse file in the old GNU form: a header of GNU's own magic with the
    map's first four regions, given as offset and size, and the real size.
*/
juce::MemoryBlock oldGnuSparseHeader (const juce::String& name, size_t size, size_t realSize,
                                      const std::vector<std::pair<size_t, size_t>>& regions)
{
    // A header with the type 'S', whose size field says size bytes of stored data.
    auto header = rawHeader ({ name, 'S', size });
    auto* bytes = static_cast<char*> (header.getData());
    // GNU's magic of eight bytes, the NUL included, in place of the POSIX one.
    std::memcpy (bytes + 257, "ustar  ", 8);

    for (size_t i = 0; i < regions.size() && i < 4; ++i)
    {
        // Each region takes 24 bytes, an offset and a length of 12 bytes each, as 11 octal digits
        // and a NUL; at most four fit in the header.
        std::snprintf (bytes + 386 + 24 * i, 12, "%011o", (unsigned) regions[i].first);
        std::snprintf (bytes + 398 + 24 * i, 12, "%011o", (unsigned) regions[i].second);
    }

    // The real size, at 483, is what the file unpacks to, while the size field says how much data
    // is stored.
    std::snprintf (bytes + 483, 12, "%011o", (unsigned) realSize);
    // Written last, so the checksum covers every field changed above.
    dorvel::test::writeTarChecksum (bytes);
    return header;
}

void writeRawTarGz (const juce::File& archive, const std::vector<juce::MemoryBlock>& parts)
{
    juce::MemoryOutputStream tar;

    // The parts are joined as they are; nothing is added between them.
    for (const auto& part : parts)
        tar << part;

    // The test library's endTarGz writes the blocks out as the gzip-compressed archive.
    endTarGz (archive, tar);
}

/** Where a link leads, every link on the way followed; empty when nowhere. */
juce::String resolvedPath (const juce::File& link)
{
    // Room for the longest path realpath can return.
    char resolved[PATH_MAX];
    // realpath follows every link in the path; when any part of it is missing it fails, and the
    // result is empty.
    return ::realpath (link.getFullPathName().toRawUTF8(), resolved) != nullptr ? juce::String (resolved) : juce::String();
}

TEST_F (HostileArchiveTest, TarHeadersThatTarReadsOtherwiseAreRefused)
{
    // The victim's folder, as an absolute link target.
    const auto outsideDir = outside.getFullPathName();
    const auto longTarget = juce::String::repeatedString ("a/", 2500);
    const juce::String notReadAlike = "The archive is damaged or not a gzip-compressed tar archive",
                       pluginsLinksOut = "Entry Dorvel-1.2/Plugins links outside the target directory";

    // A header that only tar sees, where a file's data should be: a link out.
    const auto hidden = rawHeader ({ "Dorvel-1.2/hidden", '2', 0, outsideDir });
    // program is a plain file; pluginsOut links Plugins to outside, plugins links it to "Presets"
    // inside.
    const RawHeader program { "Dorvel-1.2/Dorvel.exe" }, pluginsOut { "Dorvel-1.2/Plugins", '2', 0, outsideDir },
                    plugins { "Dorvel-1.2/Plugins", '2', 0, "Presets" };

    // From the link's folder down into the folder "a\a\a" and four folders
    // up, which for tar here goes two folders above the unpack folder.
    const auto upPastTheTop = juce::String ("a\\a\\a/../../../../outside");

    // Twenty folders deeper for the checks than for tar, then down from the
    // top of the disk.
    const auto deepName = "Dorvel-1.2/" + juce::String::repeatedString ("a\\", 20) + "Plugins";
    // 21 "../" take 63 bytes; the outside path follows without its leading "/", so for tar the
    // climb ends at the top of the disk and goes down into outside.
    const auto upToTheTop = juce::String::repeatedString ("../", 21) + outsideDir.substring (1);

    struct Case
    {
        const char* what;
        std::vector<juce::MemoryBlock> parts;
        juce::String problem;
        // Where set, the system tar run on the same archive must have made a link there that
        // resolves to outside.
        juce::String madeByTar = {};    // a link out of the unpack folder that the system's tar makes
    };

    // Each case gives the blocks in order. For tar a header may hide another: in the data of a
    // file whose name ends in "/", after a checksum it takes as damaged, past a NUL in a record,
    // or after a sparse map that claims more data than follows. Every case must be refused before
    // anything is written, and where madeByTar is set the real tar is also seen to make the link
    // out.
    const std::vector<Case> cases = {
        // Read on past a link target longer than any path on a file, which
        // tar doesn't use.
        { "a file's pax link target longer than any path",
          { rawEntry ({ "PaxHeaders/readme", 'x' }, paxRecords ({ " linkpath=" + longTarget })),
            rawEntry ({ "Dorvel-1.2/readme.txt" }, bytesOf ("read me")), rawEntry (program, bytesOf ("program")),
            rawHeader (pluginsOut) },
          pluginsLinksOut, "Dorvel-1.2/Plugins" },
        { "a file's long link target longer than any path",
          { rawEntry ({ "././@LongLink", 'K' }, withNul (longTarget)),
            rawEntry ({ "Dorvel-1.2/readme.txt" }, bytesOf ("read me")), rawHeader (pluginsOut) },
          pluginsLinksOut },
        { "a link's pax link target longer than any path",
          { rawEntry ({ "PaxHeaders/Plugins", 'x' }, paxRecords ({ " linkpath=" + longTarget })), rawHeader (plugins) },
          pluginsLinksOut },

        // A backslash is a character of a name for tar here.
        { "backslashes in a link's name",       { rawEntry ({ "PaxHeaders/Plugins", 'x' }, paxRecords ({ " linkpath=" + upToTheTop })),
                                                  rawHeader ({ deepName, '2', 0, "Presets" }) },             notReadAlike, deepName },
        { "backslashes in a link's target",     { rawHeader ({ "Dorvel-1.2/a\\a\\a/", '5' }), rawHeader ({ "Dorvel-1.2/Plugins", '2', 0, upPastTheTop }) },
                                                                                                             notReadAlike, "Dorvel-1.2/Plugins" },

        // A file whose name ends in a slash: tar makes a folder and reads the
        // data as headers.
        { "file, name field",                   { rawEntry ({ "Dorvel-1.2/x/" }, hidden) },                  notReadAlike, "Dorvel-1.2/hidden" },
        { "file of type NUL, name field",       { rawEntry ({ "Dorvel-1.2/x/", '\0' }, hidden) },            notReadAlike, "Dorvel-1.2/hidden" },
        { "file of type 7, name field",         { rawEntry ({ "Dorvel-1.2/x/", '7' }, hidden) },             notReadAlike, "Dorvel-1.2/hidden" },
        { "file, prefix and an empty name",     { rawEntry ({ "", '0', 0, {}, "Dorvel-1.2/x" }, hidden) },   notReadAlike, "Dorvel-1.2/hidden" },
        { "file, long name",                    { rawEntry ({ "././@LongLink", 'L' }, withNul ("Dorvel-1.2/x/")),
                                                  rawEntry ({ "x" }, hidden) },                              notReadAlike, "Dorvel-1.2/hidden" },
        { "file, pax name",                     { rawEntry ({ "PaxHeaders/x", 'x' }, paxRecords ({ " path=Dorvel-1.2/x/" })),
                                                  rawEntry ({ "x" }, hidden) },                              notReadAlike, "Dorvel-1.2/hidden" },

        // tar skips every blank after a record's length.
        { "two blanks after the length",        { rawEntry ({ "PaxHeaders/Plugins", 'x' }, paxRecords ({ "  linkpath=" + outsideDir })),
                                                  rawHeader (plugins) },                                     notReadAlike, "Dorvel-1.2/Plugins" },
        { "a blank and a tab after the length", { rawEntry ({ "PaxHeaders/Plugins", 'x' }, paxRecords ({ " \tlinkpath=" + outsideDir })),
                                                  rawHeader (plugins) },                                     notReadAlike, "Dorvel-1.2/Plugins" },
        { "two blanks, global header",          { rawEntry ({ "GlobalHead", 'g' }, paxRecords ({ "  linkpath=" + outsideDir })),
                                                  rawEntry (program, bytesOf ("program")), rawHeader (plugins) },
                                                                                                             notReadAlike, "Dorvel-1.2/Plugins" },

        // tar reads a long name or target to the first NUL, past its size,
        // and so does the reader: what it reads there is checked.
        { "long name past its size",            { rawEntry ({ "././@LongLink", 'L' }, withNul ("Dorvel-1.2/x/"), 12),
                                                  rawEntry ({ "x" }, hidden) },                              notReadAlike, "Dorvel-1.2/hidden" },
        { "long link target past its size",     { rawHeader ({ "Dorvel-1.2/Presets/", '5' }),
                                                  rawEntry ({ "././@LongLink", 'K' }, withNul ("Presets/../../../../outside"), 7),
                                                  rawHeader (plugins) },                                     "Entry Dorvel-1.2/Plugins has a link target that goes up after a name",
                                                                                                             "Dorvel-1.2/Plugins" },

        // tar reads the checksum as octal only, takes the header as damaged
        // and reads the next block as a header.
        { "binary checksum",                    { rawEntry ({ "Dorvel-1.2/readme.txt", '0', 0, {}, {}, true }, hidden) }, notReadAlike, "Dorvel-1.2/hidden" },

        // tar stops reading the header's records at one without "=".
        { "a record without an equals sign",    { rawEntry ({ "PaxHeaders/Plugins", 'x' }, paxRecords ({ " nothing", " linkpath=Presets" })),
                                                  rawHeader (pluginsOut) },                                  notReadAlike, "Dorvel-1.2/Plugins" },
        { "the same, global header",            { rawEntry ({ "GlobalHead", 'g' }, paxRecords ({ " nothing", " comment=none" })),
                                                  rawEntry (program, bytesOf ("program")) },                 notReadAlike },

        // Records are read by their length, whatever their values hold; but
        // tar reads a name, a link target, a size or a key up to a NUL.
        { "a pax name with a NUL",              { rawEntry ({ "PaxHeaders/x", 'x' }, paxRecord ("path", bytesWithNul ("Dorvel-1.2/x", "/../../../outside"))),
                                                  rawEntry ({ "x" }, bytesOf ("data")) },                    notReadAlike },
        { "a pax link target with a NUL",       { rawEntry ({ "PaxHeaders/Plugins", 'x' }, paxRecord ("linkpath", bytesWithNul ("Presets", "/../../../outside"))),
                                                  rawHeader (plugins) },                                     notReadAlike },
        { "a pax size with a NUL",              { rawEntry ({ "PaxHeaders/readme", 'x' }, paxRecord ("size", bytesWithNul ("0", "512"))),
                                                  rawEntry ({ "Dorvel-1.2/readme.txt" }, hidden) },          notReadAlike, "Dorvel-1.2/hidden" },
        { "a pax size that isn't a number",     { rawEntry ({ "PaxHeaders/readme", 'x' }, paxRecords ({ " size=0x200" })),
                                                  rawEntry ({ "Dorvel-1.2/readme.txt" }, hidden) },          notReadAlike },
        { "a key with a NUL",                   { rawEntry ({ "PaxHeaders/readme", 'x' }, paxRecord (bytesWithNul ("SCHILY.xattr.user.a", "b=c"))),
                                                  rawEntry ({ "Dorvel-1.2/readme.txt" }, bytesOf ("read me")) }, notReadAlike },

        // A sparse file: its real name is what tar makes, and its map says how
        // much data tar reads. One that needs more than the entry stores makes
        // tar read the next header as data, and the block after it as a header.
        { "a sparse file of the 1.0 form whose real name leads out",
          { rawEntry ({ "PaxHeaders/victim", 'x' }, paxRecords ({ " GNU.sparse.major=1", " GNU.sparse.minor=0",
                                                                   " GNU.sparse.name=../../outside/victim", " GNU.sparse.realsize=5" })),
            rawEntry ({ "GNUSparseFile.0/victim" }, [] { auto map = rawData (bytesOf ("1\n0\n5\n")); map.append ("PWNED", 5); return map; }()) },
          "Entry ../../outside/victim is outside the target directory" },
        { "a sparse file of the 0.1 form whose real name leads out",
          { rawEntry ({ "PaxHeaders/victim", 'x' }, paxRecords ({ " GNU.sparse.size=5", " GNU.sparse.numblocks=1",
                                                                   " GNU.sparse.name=../../outside/victim", " GNU.sparse.map=0,5" })),
            rawEntry ({ "GNUSparseFile.1/victim" }, bytesOf ("PWNED")) },
          "Entry ../../outside/victim is outside the target directory" },
        { "a 1.0 sparse map past the data",     { rawEntry ({ "PaxHeaders/samples", 'x' }, paxRecords ({ " GNU.sparse.major=1", " GNU.sparse.minor=0",
                                                                                                          " GNU.sparse.name=Dorvel-1.2/samples.bin",
                                                                                                          " GNU.sparse.realsize=512" })),
                                                  rawEntry ({ "GNUSparseFile.0/samples.bin" }, bytesOf ("1\n0\n512\n")),
                                                  rawEntry ({ "Dorvel-1.2/readme.txt" }, hidden) },          notReadAlike, "Dorvel-1.2/hidden" },
        { "a 0.0 sparse map past the data",     { rawEntry ({ "PaxHeaders/samples", 'x' }, paxRecords ({ " GNU.sparse.size=512", " GNU.sparse.numblocks=1",
                                                                                                          " GNU.sparse.offset=0", " GNU.sparse.numbytes=512" })),
                                                  rawEntry ({ "Dorvel-1.2/samples.bin" }, {}),
                                                  rawEntry ({ "Dorvel-1.2/readme.txt" }, hidden) },          notReadAlike, "Dorvel-1.2/hidden" },
        { "an old GNU sparse map past the data",{ oldGnuSparseHeader ("Dorvel-1.2/samples.bin", 0, 512, { { 0, 512 } }),
                                                  rawEntry ({ "Dorvel-1.2/readme.txt" }, hidden) },          notReadAlike, "Dorvel-1.2/hidden" },
        { "a sparse region past the real size", { oldGnuSparseHeader ("Dorvel-1.2/samples.bin", 512, 100, { { 0, 512 } }),
                                                  rawData (bytesOf ("samples")) },                           notReadAlike },
        { "a real size on a file that isn't sparse",
                                                { rawEntry ({ "PaxHeaders/readme", 'x' }, paxRecords ({ " GNU.sparse.realsize=0" })),
                                                  rawEntry ({ "Dorvel-1.2/readme.txt" }, hidden) },          notReadAlike, "Dorvel-1.2/hidden" },
        { "an old GNU sparse file in a POSIX header",
                                                { rawEntry ({ "Dorvel-1.2/samples.bin", 'S' }, hidden) },    notReadAlike },
        { "a 0.1 sparse map longer than its count",
                                                { rawEntry ({ "PaxHeaders/samples", 'x' }, paxRecords ({ " GNU.sparse.size=1024", " GNU.sparse.numblocks=1",
                                                                                                          " GNU.sparse.map=0,5,512,5" })),
                                                  rawEntry ({ "Dorvel-1.2/samples.bin" }, rawData (bytesOf ("hello"))), hidden },
                                                                                                             notReadAlike, "Dorvel-1.2/hidden" },

        // Of two extended headers tar takes the last, and Solaris' kind of
        // one is one to tar too.
        { "two extended headers",               { rawEntry ({ "PaxHeaders/Plugins", 'x' }, paxRecords ({ " linkpath=Presets" })),
                                                  rawEntry ({ "PaxHeaders/Plugins", 'x' }, paxRecords ({ " linkpath=" + outsideDir })),
                                                  rawHeader (plugins) },                                     notReadAlike, "Dorvel-1.2/Plugins" },
        { "a Solaris extended header",          { rawEntry ({ "PaxHeaders/Plugins", 'X' }, paxRecords ({ " linkpath=" + outsideDir })),
                                                  rawHeader (plugins) },                                     notReadAlike, "Dorvel-1.2/Plugins" },

        // tar reads a header's records no further than a NUL between them.
        { "a NUL between records",              { rawEntry ({ "PaxHeaders/Plugins", 'x' }, [] { auto records = paxRecords ({ " mtime=1" });
                                                                                                   // One NUL after the first record; by the length
                                                                                                   // alone the record that follows still reads, but tar
                                                                                                   // stops at the NUL and never sees it.
                                                                                                   records.append ("", 1);
                                                                                                   // paxRecords is called twice, once for the bytes and
                                                                                                   // once for their count, and gives the same record
                                                                                                   // both times.
                                                                                                   records.append (paxRecords ({ " linkpath=Presets" }).getData(),
                                                                                                                   paxRecords ({ " linkpath=Presets" }).getSize());
                                                                                                   // The lambda is called at once, so the case holds
                                                                                                   // the finished bytes.
                                                                                                   return records; }()),
                                                  rawHeader (pluginsOut) },                                  notReadAlike, "Dorvel-1.2/Plugins" },

        // A long link target and an extended header's, in either order.
        { "a long link target, then a pax one", { rawEntry ({ "././@LongLink", 'K' }, withNul ("Presets")),
                                                  rawEntry ({ "PaxHeaders/Plugins", 'x' }, paxRecords ({ " linkpath=" + outsideDir })),
                                                  rawHeader (plugins) },                                     notReadAlike, "Dorvel-1.2/Plugins" },
        { "a pax link target, then a long one", { rawEntry ({ "PaxHeaders/Plugins", 'x' }, paxRecords ({ " linkpath=" + outsideDir })),
                                                  rawEntry ({ "././@LongLink", 'K' }, withNul ("Presets")),
                                                  rawHeader (plugins) },                                     notReadAlike, "Dorvel-1.2/Plugins" },

        // tar reads no data after a link or a folder, whatever its size says:
        // what a reader would skip as its data is the next header to tar.
        { "a symbolic link with data",          { rawEntry ({ "Dorvel-1.2/Presets", '2', 0, "Plugins" }, hidden) }, notReadAlike, "Dorvel-1.2/hidden" },
        { "a hard link with data",              { rawEntry (program, bytesOf ("program")),
                                                  rawEntry ({ "Dorvel-1.2/Copy.exe", '1', 0, "Dorvel-1.2/Dorvel.exe" }, hidden) },
                                                                                                             notReadAlike, "Dorvel-1.2/hidden" },
        { "a folder with data",                 { rawEntry ({ "Dorvel-1.2/Presets/", '5' }, hidden) },       notReadAlike, "Dorvel-1.2/hidden" },
        { "a link with a pax size",             { rawEntry ({ "PaxHeaders/Plugins", 'x' }, paxRecords ({ " size=512" })), rawHeader (plugins),
                                                  hidden },                                                  notReadAlike, "Dorvel-1.2/hidden" },
    };

    // Each case writes its own archive over the last.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto archive = temp / "Release.tar.gz";
        // The blocks go out as they are, gzip-compressed.
        writeRawTarGz (archive, c.parts);

        const auto result = unpackArchive (archive, dest);

        // The message must match exactly, so a refusal for some other reason fails the case.
        EXPECT_EQ (result.getErrorMessage(), "Couldn't unpack: " + c.problem);
        EXPECT_TRUE (listing (dest).isEmpty()) << listing (dest).joinIntoString (", ");
        // outside still holds only the victim, with its text intact.
        EXPECT_EQ (listing (outside), juce::StringArray ({ "victim" }));
        EXPECT_EQ (victim.loadFileAsString(), "original");

        // What the system's tar makes of the same archive.
        if (c.madeByTar.isNotEmpty())
        {
            // As deep as the unpack folder, so that relative targets lead where they would from there.
            const auto byTar = temp / "by tar/unpacked";
            // Cleared each time, so a link left by an earlier case can't pass for this one.
            byTar.deleteRecursively (false);
            ASSERT_TRUE (byTar.createDirectory());
            // The real tar's exit status is ignored: it may fail part-way yet leave the link
            // behind.
            dorvel::test::runProcess ({ "tar", "-xzf", archive.getFullPathName().toStdString(), "-C", byTar.getFullPathName().toStdString() }, {});

            // The two resolved paths are equal only when tar made a link at madeByTar that leads
            // to outside.
            EXPECT_EQ (resolvedPath (byTar.getChildFile (c.madeByTar)), resolvedPath (outside)) << "tar should have made a link out";
        }
    }
}

//==============================================================================
// Zips whose entries pass the checks but that can't be unpacked into a
// folder: the unpack stops at the first entry it can't write, names it as
// JUCE's zip code did, and what it wrote before stays in the unpack folder
// only.
TEST_F (UnpackTest, AZipThatJuceCantUnpackFailsWithJucesMessage)
{
    struct Case
    {
        const char* what;
        ArchiveItems items;
        // dest joined with this path is what the message must end with, after ": ".
        juce::String failingPath;   // the path JUCE's message ends with
        // What the unpack leaves behind: everything written before the failure, in listing order.
        juce::StringArray unpacked;
    };

    // The first case writes "a" as a file, then can't make a folder of it for "a/b", and never
    // reaches z.dll. The second makes "a" a folder for "a/b", then can't write the file "a" over
    // it.
    const Case cases[] = {
        { "a file, then a file inside it",  { ArchiveItem::file ("Dorvel.exe", "new"), ArchiveItem::file ("a", "a file"),
                                              ArchiveItem::file ("a/b", "inside"), ArchiveItem::file ("z.dll", "never") },
                                            "a", { "Dorvel.exe", "a" } },
        { "a file inside, then the folder", { ArchiveItem::file ("a/b", "inside"), ArchiveItem::file ("a", "a file") },
                                            "a", { "a", "a/b" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto archive = temp / "Release.zip";
        // writeZip takes these names, since each is valid alone.
        ASSERT_TRUE (dorvel::test::writeZip (archive, c.items));

        const auto message = unpackArchive (archive, dest).getErrorMessage();

        // The prefix shows the failure came from the unpack itself, not from the checks.
        EXPECT_TRUE (message.startsWith ("Couldn't unpack: ")) << message;
        // The path is named with the destination in front of it.
        EXPECT_TRUE (message.endsWith (": " + dest.getChildFile (c.failingPath).getFullPathName())) << message;
        // Only what came before the failing entry is there, so the unpack stopped at once.
        EXPECT_EQ (listing (dest), c.unpacked);
    }
}

// A release may hold a folder that its owner can't write to; a user who
// isn't root can still unpack it, since its mode is set once it is filled.
TEST_F (UnpackTest, AZipFolderWithoutWritePermissionIsFilledBeforeItGetsItsMode)
{
    using dorvel::test::Probe;

    // Skipped with the reason when the probe can't run as nobody.
    if (const auto reason = Probe::whyNobodyIsUnavailable(); reason.isNotEmpty())
        GTEST_SKIP() << reason.toStdString();

    // With umask 022 the modes read back below don't depend on the umask of whatever started the
    // tests.
    const auto previousUmask = ::umask (022);
    // The old umask comes back when the guard leaves scope, at any return.
    const juce::ScopeGuard restoreUmask { [previousUmask] { ::umask (previousUmask); } };

    const auto source = temp / "source";
    ASSERT_TRUE (source.getChildFile ("sealed/inner/inside.txt").create().wasOk());
    ASSERT_TRUE (source.getChildFile ("sealed/inner/inside.txt").replaceWithText ("inside"));
    // 0500 lets only the owner read and enter the inner folder, and no one write to it.
    ASSERT_EQ (::chmod (source.getChildFile ("sealed/inner").getFullPathName().toRawUTF8(), 0500), 0);
    // 0555 leaves sealed readable and enterable by everyone and writable by no one.
    ASSERT_EQ (::chmod (source.getChildFile ("sealed").getFullPathName().toRawUTF8(), 0555), 0);

    const auto archive = temp / "Release.zip";
    // zip records each folder's mode; the same $0, $1 and $2 pattern as before.
    const auto packed = dorvel::test::runProcess ({ "sh", "-c", "cd \"$1\" && zip -qr \"$2\" .", "sh",
                                                    source.getFullPathName().toStdString(), archive.getFullPathName().toStdString() }, {});
    ASSERT_EQ (packed.exitCode, 0) << packed.error;

    const auto staging = temp / "staging";
    ASSERT_TRUE (staging.createDirectory().wasOk());
    // nobody owns staging, so an unpack run as nobody can create dest inside it.
    dorvel::test::giveToNobody (staging);

    dorvel::test::ProbeOptions asNobody;
    asNobody.asNobody = true;
    // Run as nobody, the unpack must create sealed and fill it even though its mode forbids
    // writing.
    ASSERT_EQ (Probe (temp / "probe").run ({ "unpack", archive.getFullPathName(), dest.getFullPathName() }, asNobody), "ok");

    struct stat sealed {}, inner {};
    ASSERT_EQ (::stat (dest.getChildFile ("sealed").getFullPathName().toRawUTF8(), &sealed), 0);
    ASSERT_EQ (::stat (dest.getChildFile ("sealed/inner").getFullPathName().toRawUTF8(), &inner), 0);
    // 07777 keeps all the permission bits of st_mode, so the folders have exactly the modes they
    // were packed with.
    EXPECT_EQ (sealed.st_mode & 07777, 0555u);
    EXPECT_EQ (inner.st_mode & 07777, 0500u);
    // The file two read-only folders deep was written before those folders got their modes.
    EXPECT_EQ (dest.getChildFile ("sealed/inner/inside.txt").loadFileAsString(), "inside");
}

//==============================================================================
// A zip states what each entry unpacks to, and no more is ever inflated or
// written: one that states more than the disk has free is refused before
// anything is, since it could only fill the disk and fail then. Made here by
// JUCE from zeros, which deflate about a thousand times over, onto a disk of
// 8 MiB.
TEST_F (UnpackTest, AZipThatUnpacksToMoreThanTheDiskHasFreeIsRefusedBeforeAnythingIsWritten)
{
    // A mount namespace of the test's own, where a small disk can be mounted without root on the
    // host.
    dorvel::test::MountNamespace space;

    // Skipped with the reason when no namespace can be made.
    if (const auto reason = space.whyUnavailable(); reason.isNotEmpty())
        GTEST_SKIP() << "no small disk can be made: " << reason;

    struct Case
    {
        const char* what;
        int numFiles;
        size_t mebibytesEach;
        bool fits;
    };

    const Case cases[] = {
        { "a release that fits",                        3, 2,  true },
        { "one entry larger than the disk",             1, 12, false },
        { "entries that together pass the free space",  3, 4,  false },
    };

    // The unpack runs in the probe, in the namespace, where the small disk is mounted.
    const dorvel::test::Probe probe (temp / "probe");
    dorvel::test::ProbeOptions inSpace;
    // enter() gives the probe what it needs to join the namespace.
    inSpace.enter = space.enter();

    const auto disk = temp / "disk";
    // The unpack folder lies on the small disk, two folders down.
    const auto unpacked = disk.getChildFile ("staging/unpacked");
    ASSERT_TRUE (disk.createDirectory().wasOk());

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Every case gets a new, empty 8 MiB tmpfs; the first umount has nothing to unmount, and
        // its error is thrown away. Any other output fails the assertion.
        ASSERT_EQ (space.run ("umount " + disk.getFullPathName() + " 2>/dev/null; mount -t tmpfs -o size=8m tmpfs " + disk.getFullPathName()), "");

        const auto archive = temp / "Release.zip";
        {
            juce::ZipFile::Builder builder;
            // mebibytesEach << 20 turns mebibytes into bytes: 2 gives 2,097,152 zeros. The cases
            // come to 3 × 2 = 6 MiB, which fits in 8; one 12 MiB file, which doesn't; and 3 × 4 =
            // 12 MiB, each file fitting alone but not all three.
            const juce::MemoryBlock zeros (c.mebibytesEach << 20, true);

            for (int i = 0; i < c.numFiles; ++i)
                builder.addEntry (new juce::MemoryInputStream (zeros, false), 9, "Dorvel-1.2/Samples/silence" + juce::String (i) + ".raw",
                                  juce::Time::getCurrentTime());

            // Deleted first, since the output stream would append to the zip from the case before.
            archive.deleteFile();
            juce::FileOutputStream out (archive);
            ASSERT_TRUE (builder.writeToStream (out, nullptr));
        }

        const auto outcome = probe.run ({ "unpack", archive.getFullPathName(), unpacked.getFullPathName() }, inSpace);
        // The unpack folder as seen inside the namespace, listed.
        const auto onDisk = listing (space.seen (unpacked));

        if (c.fits)
        {
            EXPECT_EQ (outcome, "ok");
            // The release folder and Samples, plus one entry per file: five for the case that
            // fits.
            EXPECT_EQ (onDisk.size(), 2 + c.numFiles) << onDisk.joinIntoString (", ");
        }
        else
        {
            // The message states the free space and names the disk by the unpack folder's path.
            EXPECT_TRUE (outcome.startsWith ("failed: Couldn't unpack: The zip file unpacks to more than the ")
                          && outcome.endsWith (" free on the disk of " + unpacked.getFullPathName())) << outcome;
            // Nothing at all is on the disk, so the sizes were added up before a single entry was
            // written.
            EXPECT_TRUE (onDisk.isEmpty()) << onDisk.joinIntoString (", ");
        }
    }
}

//==============================================================================
// The zip unpack asks before each entry whether to go on: first while every
// entry's data is read and checked, then while the entries are written.
TEST_F (UnpackTest, AZipUnpackStopsBetweenEntriesWhenToldTo)
{
    const auto archive = temp / "Release.zip";
    // Three small entries, so three questions come in each of the two passes.
    ASSERT_TRUE (dorvel::test::writeZip (archive, { ArchiveItem::file ("Dorvel.exe", "program"), ArchiveItem::file ("a.dll", "a"),
                                                    ArchiveItem::file ("b.dll", "b") }));
    struct Case
    {
        const char* what;
        int answersBeforeStop;
        juce::StringArray unpacked;
    };

    // answers++ < N says yes N times and then no. With 0 it stops before the first entry; with 2,
    // at the third entry's check; with 3 + 2, the three checks and two writes are allowed and
    // b.dll's write is not.
    const Case cases[] = {
        { "before the first entry",             0,       {} },
        { "while the entries are checked",      2,       {} },
        { "after two entries are written",      3 + 2,   { "Dorvel.exe", "a.dll" } },
        { "never",                              INT_MAX, { "Dorvel.exe", "a.dll", "b.dll" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Each case starts from an empty dest that exists.
        dest.deleteRecursively();
        ASSERT_TRUE (dest.createDirectory().wasOk());
        auto answers = 0;

        // unpackZip is called directly with the callback, without going through unpackArchive.
        const auto result = unpackZip (archive, dest, [&] { return answers++ < c.answersBeforeStop; });

        // Any stop gives "Cancelled."; only never stopping gives success.
        EXPECT_EQ (result.getErrorMessage(), c.answersBeforeStop == INT_MAX ? juce::String() : juce::String ("Cancelled."));
        EXPECT_EQ (listing (dest), c.unpacked);
    }
}

//==============================================================================
// Within one large entry the unpack asks again every 64 MiB, in both passes,
// so a cancel doesn't wait for the whole file to be inflated.
TEST_F (UnpackTest, AZipUnpackStopsWithinALargeEntryWhenToldTo)
{
    const auto archive = temp / "Release.zip";
    // Python writes one deflated zip64 entry of 256 MiB of zeros, 1 MiB at a time; the last
    // argument gives the script up to 60 seconds.
    const auto made = dorvel::test::runProcess ({ "python3", "-c",
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    with z.open('Samples.bank', 'w', force_zip64=True) as f:\n"
        "        for _ in range(256): f.write(bytes(1 << 20))\n",
        archive.getFullPathName().toStdString() }, {}, {}, 60000);
    // exitCode is compared as an optional holding 0.
    ASSERT_EQ (made.exitCode, std::optional<int> (0)) << made.error;

    struct Case
    {
        const char* what;
        int answersBeforeStop;
        const char* expected;
        int fewestQuestions;
    };

    // 256 MiB asked about before the entry and after each 64 MiB, in the
    // checking pass and in the writing pass.
    const Case cases[] = {
        { "while the entry is checked", 2,       "Cancelled.", 3 },
        { "while the entry is written", 7,       "Cancelled.", 8 },
        { "never",                      INT_MAX, "",           10 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        dest.deleteRecursively();
        ASSERT_TRUE (dest.createDirectory().wasOk());
        auto answers = 0;

        // The result's message is compared straight away, so success is the empty string.
        EXPECT_EQ (unpackZip (archive, dest, [&] { return answers++ < c.answersBeforeStop; }).getErrorMessage(), c.expected);
        // At least the fewest questions such a stop needs were asked.
        EXPECT_GE (answers, c.fewestQuestions);

        // After the first "no" nothing more is asked, so answers is exactly one more than the
        // yeses.
        if (c.answersBeforeStop < INT_MAX)
            EXPECT_EQ (answers, c.answersBeforeStop + 1) << "went on after the cancel";
    }
}

//==============================================================================
// Names as deep as an archive can make them: a check reads each name once,
// however many folders it goes through, and a name longer than any path is
// refused before JUCE or tar gets it.

TEST_F (HostileArchiveTest, NamesThousandsOfFoldersDeepAreCheckedWithinSeconds)
{
    // Each of these takes well under a second. Before each name was read only
    // once, each took 15 to 25 seconds, and the tar name of a megabyte many
    // minutes.
    constexpr juce::uint32 timeLimitMs = 5000;

    // The longest name taken, which no path here can hold with the unpack
    // folder's own in front of it; and names that fit.
    const auto longest = juce::String::repeatedString ("d/", 2043) + "f";
    // "d/" 2,043 times and "f" make 4,087 characters; with a 9-digit number each name is 4,096
    // bytes, which with dest's path in front is longer than Linux's PATH_MAX. The deep names are
    // 3,809 bytes, which the test expects to fit.
    const auto deep = juce::String::repeatedString ("d/", 1900);
    ArchiveItems longestFiles, deepFiles, deepLinks;

    for (int i = 0; i < 1000; ++i)
    {
        // A 9-digit number keeps every name distinct and the same length, e.g. "000000042".
        const auto number = juce::String (i).paddedLeft ('0', 9);
        longestFiles.push_back (ArchiveItem::file (longest + number, "longest"));
        deepFiles.push_back (ArchiveItem::file (deep + number, "deep"));
        // Each link's target is a deep path inside dest that doesn't exist.
        deepLinks.push_back (ArchiveItem::link ("link " + number, deep + number));
    }

    // The most a zip name can hold, and a tar name of the most its reader takes.
    const auto deepest = juce::String::repeatedString ("d/", 32760);
    // 65,520 bytes of "d/", just under a zip name's 16-bit limit of 65,535 with a file name after
    // it. megabyteDeep is 1,048,512 bytes; with "Dorvel.exe" added, 1,048,522, just under 1 MiB.
    const auto megabyteDeep = juce::String::repeatedString ("d/", (1 << 19) - 32);

    // Refused by the checks, failing when the path is actually made, or unpacked.
    enum class Outcome { refusedAsTooLong, failsWhereThePathIsTooLong, unpacked };

    struct Case
    {
        const char* what;
        bool tar;
        ArchiveItems items;
        Outcome outcome;
    };

    // The longest names pass the checks but can't be made: tar fails on them, and the zip unpack
    // stops with its own message.
    const std::vector<Case> cases = {
        { "zip: three names 32,760 folders deep", false, { ArchiveItem::file (deepest + "a.dll", "a"), ArchiveItem::file (deepest + "b.dll", "b"),
                                                           ArchiveItem::file (deepest + "Dorvel.exe", "program") },  Outcome::refusedAsTooLong },
        { "tar: a name a megabyte long",          true,  { ArchiveItem::file (megabyteDeep + "Dorvel.exe", "program") }, Outcome::refusedAsTooLong },
        { "zip: 1,000 of the longest names",      false, longestFiles,   Outcome::failsWhereThePathIsTooLong },
        { "tar: 1,000 of the longest names",      true,  longestFiles,   Outcome::failsWhereThePathIsTooLong },
        { "tar: 1,000 names 1,900 folders deep",  true,  deepFiles,      Outcome::unpacked },
        { "zip: 1,000 links 1,900 folders deep",  false, deepLinks,      Outcome::unpacked },
        { "tar: 1,000 links 1,900 folders deep",  true,  deepLinks,      Outcome::unpacked },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The name chooses the reader, as elsewhere.
        const auto archive = temp / (c.tar ? "Release.tar.gz" : "Release.zip");

        if (c.tar)
            dorvel::test::writeTarGz (archive, dorvel::test::inTarForm (c.items));
        else
            ASSERT_TRUE (dorvel::test::writeZip (archive, c.items));

        // Deleting what the case before unpacked takes a while, and is not timed.
        dest.deleteRecursively();
        const auto started = juce::Time::getMillisecondCounter();
        // Only the unpack is timed; writing and deleting are left out.
        const auto result = unpackArchive (archive, dest);
        // The first 300 characters are enough for the checks below and keep a failure's report
        // short.
        const auto message = result.getErrorMessage().substring (0, 300);

        // Each case must finish within the five-second limit.
        EXPECT_LT (juce::Time::getMillisecondCounter() - started, timeLimitMs);
        EXPECT_EQ (victim.loadFileAsString(), "original");
        EXPECT_EQ (listing (outside), juce::StringArray ({ "victim" }));

        if (c.outcome == Outcome::refusedAsTooLong)
        {
            // The name is shown from its start and cut in the middle, so the message stays short.
            EXPECT_TRUE (message.startsWith ("Couldn't unpack: Entry d/d/d/")) << message;
            EXPECT_TRUE (message.endsWith (" is longer than any path")) << message;
            EXPECT_TRUE (message.contains (juce::CharPointer_UTF8 ("d/\xe2\x80\xa6"))) << message;
            // Under 200 characters, from a name of up to a megabyte.
            EXPECT_LT (result.getErrorMessage().length(), 200) << "the name is shortened in the middle";
            EXPECT_TRUE (listing (dest).isEmpty());
        }
        else if (c.outcome == Outcome::failsWhereThePathIsTooLong)
        {
            // Which one fails depends on the form: tar itself for a tar, the unpack for a zip.
            EXPECT_TRUE (message.startsWith (c.tar ? "tar failed: " : "Couldn't unpack: ")) << message;
        }
        else
        {
            ASSERT_TRUE (result.wasOk()) << message;
            // The last entry is checked, since it is the last to be written.
            const auto& last = c.items.back();
            // A link must be a link at its path; a file must hold "deep".
            EXPECT_TRUE (last.kind == ArchiveItem::Kind::symbolicLink ? dest.getChildFile (last.name).isSymbolicLink()
                                                                      : dest.getChildFile (last.name).loadFileAsString() == "deep");
        }
    }
}

TEST_F (HostileArchiveTest, ATarIsReadNoFurtherThanANameLongerThanAnyPath)
{
    // Names of a megabyte compress to almost nothing, so a small tar could
    // hold thousands; what follows the first is never read, here a cut.
    const auto archive = temp / "Release.tgz";
    // 100,000 "d/" make a name of 200,010 bytes with the file name, which inTarForm writes into
    // the tar; "after" follows it.
    dorvel::test::writeTarGz (archive, dorvel::test::inTarForm ({ ArchiveItem::file (juce::String::repeatedString ("d/", 100000) + "Dorvel.exe", "program"),
                                                    ArchiveItem::file ("after", "after") }));
    juce::MemoryBlock tar;
    {
        juce::FileInputStream in (archive);
        juce::GZIPDecompressorInputStream gzip (&in, false, juce::GZIPDecompressorInputStream::gzipFormat);
        gzip.readIntoMemoryBlock (tar);
    }

    // Without the last entry (a header and a block of data) and the end-of-archive blocks.
    tar.setSize (tar.getSize() - 4 * 512);
    // Deleted first, so the output stream starts a new file.
    archive.deleteFile();
    {
        juce::FileOutputStream out (archive);
        juce::GZIPCompressorOutputStream gzip (out, 6, juce::GZIPCompressorOutputStream::windowBitsGZIP);
        gzip << tar;
    }

    const auto result = unpackArchive (archive, dest);
    // The long-name message, not the damage message, so reading stopped at the first name.
    EXPECT_TRUE (result.getErrorMessage().endsWith ("is longer than any path")) << result.getErrorMessage();
    EXPECT_TRUE (listing (dest).isEmpty());
}

//==============================================================================
// A zip is read by its central directory, which may lie about where and how
// large everything is; each lie is found before anything is written.

juce::uint32 littleEndian32 (const juce::MemoryBlock& data, size_t at)
{
    // A 4-byte little-endian value at byte at of the zip.
    return juce::ByteOrder::littleEndianInt (static_cast<const char*> (data.getData()) + at);
}

void putLittleEndian32 (juce::MemoryBlock& data, size_t at, juce::uint32 value)
{
    // Swapped to little-endian when the machine is big-endian, then copied in byte by byte.
    const auto bytes = juce::ByteOrder::swapIfBigEndian (value);
    data.copyFrom (&bytes, (int) at, 4);
}

// The end record is 22 bytes when the zip has no comment, which these test zips don't.
size_t endRecordOf (const juce::MemoryBlock& data)   { return data.getSize() - 22; }

/** Where the index-th header of the central directory starts. */
size_t directoryHeaderOf (const juce::MemoryBlock& data, int index)
{
    // Bytes 16 to 19 of the end record give where the central directory starts.
    auto at = (size_t) littleEndian32 (data, endRecordOf (data) + 16);

    for (int i = 0; i < index; ++i)
        at += 46 + (littleEndian32 (data, at + 28) & 0xffff) + (littleEndian32 (data, at + 30) & 0xffff)
                 + (littleEndian32 (data, at + 32) & 0xffff);

    return at;
}

size_t localHeaderOf (const juce::MemoryBlock& data, int index)
{
    // Bytes 42 to 45 of a central header give where its local header starts.
    return littleEndian32 (data, directoryHeaderOf (data, index) + 42);
}

/** A stored zip of one file whose directory gives its sizes and its local
    header's place in a zip64 field, as writers do past 4 GiB.
*/
juce::MemoryBlock zip64SizedZip (const juce::String& content, juce::uint64 statedSize)
{
    // One stored file; a stored entry's compressed and uncompressed sizes are the same, the
    // content's byte count.
    const juce::String name ("Dorvel.exe");
    const auto crc = dorvel::test::crc32Of (content.toRawUTF8(), content.getNumBytesAsUTF8());
    const auto size = (int) content.getNumBytesAsUTF8();
    juce::MemoryOutputStream out;

    // The local header: signature, version 45, no flags, method 0 for stored, a DOS time and date,
    // the CRC and both sizes, then the name's length and no extra field.
    out.writeInt (0x04034b50);
    out.writeShort (45);
    out.writeShort (0);
    out.writeShort (0);
    out.writeShort (0);
    out.writeShort (0x21);
    out.writeInt ((int) crc);
    out.writeInt (size);
    out.writeInt (size);
    out.writeShort ((short) name.length());
    out.writeShort (0);
    out << name << content;

    // The directory starts right after the name and the content.
    const auto directoryStart = (int) out.getPosition();
    out.writeInt (0x02014b50);
    // Version made by: the Unix system in the high byte, 45 in the low one.
    out.writeShort (0x032d);
    out.writeShort (45);
    out.writeShort (0);
    out.writeShort (0);
    out.writeShort (0);
    out.writeShort (0x21);
    out.writeInt ((int) crc);
    // Both sizes as 0xffffffff, the zip64 marker that sends a reader to the extra field for them.
    out.writeInt (-1);
    out.writeInt (-1);
    out.writeShort ((short) name.length());
    // The extra field is 28 bytes: a 4-byte header (id and length) and three 8-byte values.
    out.writeShort (28);
    out.writeShort (0);
    out.writeShort (0);
    out.writeShort (0);
    out.writeInt ((int) 0x81a40000);
    // The local header's place also carries the marker, so it too is taken from the extra field.
    out.writeInt (-1);
    out << name;
    // Tag 1 is zip64's, with 24 bytes of data: both sizes and the place.
    out.writeShort (1);
    out.writeShort (24);
    // Stated size for both; 2^40 would be a terabyte from a file of about a hundred bytes, while 7
    // is the content's true length.
    out.writeInt64 ((juce::int64) statedSize);
    out.writeInt64 ((juce::int64) statedSize);
    out.writeInt64 (0);                             // the local header's place

    // The directory's length, for the end record.
    const auto directorySize = (int) out.getPosition() - directoryStart;
    // The end record: signature, both disk numbers 0, one entry on this disk and one in all, the
    // directory's size and place, and no comment: 22 bytes.
    out.writeInt (0x06054b50);
    out.writeShort (0);
    out.writeShort (0);
    out.writeShort (1);
    out.writeShort (1);
    out.writeInt (directorySize);
    out.writeInt (directoryStart);
    out.writeShort (0);
    return out.getMemoryBlock();
}

TEST_F (HostileArchiveTest, AZipWhoseDirectoryLiesIsRefusedBeforeAnythingIsWritten)
{
    const ArchiveItems items { ArchiveItem::file ("Dorvel.exe", "program"), ArchiveItem::file ("a.dll", "library a"),
                               ArchiveItem::file ("b.dll", "library b") };
    // One message for every lie in the list of entries.
    const juce::String damagedList = "Couldn't unpack: The zip file's list of entries is damaged";

    struct Case
    {
        const char* what;
        std::function<juce::MemoryBlock (juce::MemoryBlock)> damage;
        juce::String message;       // empty: unpacked
    };

    const std::vector<Case> cases = {
        { "a count past the end of the directory", [] (juce::MemoryBlock zip)
          {
              // Bytes 8 and 10 of the end record hold the counts of entries, on this disk and in
              // all; 0x04000400 sets both to 1,024 for a zip that has three.
              putLittleEndian32 (zip, endRecordOf (zip) + 8, 0x04000400);
              return zip;
          }, damagedList },
        { "the directory past the end of the file", [] (juce::MemoryBlock zip)
          {
              // The directory's start 1,000 bytes past the end of the file.
              putLittleEndian32 (zip, endRecordOf (zip) + 16, (juce::uint32) zip.getSize() + 1000);
              return zip;
          }, damagedList },
        { "an entry past the end of the file", [] (juce::MemoryBlock zip)
          {
              // The second entry's local header placed far past the end of the file.
              putLittleEndian32 (zip, directoryHeaderOf (zip, 1) + 42, 0x7ffffff0);
              return zip;
          }, "Couldn't unpack: Entry a.dll is damaged" },
        { "a local header that names another file", [] (juce::MemoryBlock zip)
          {
              // Byte 30 of a local header is the first byte of its name, so the local header names
              // "z.dll" where the directory names "a.dll".
              zip[localHeaderOf (zip, 1) + 30] = 'z';
              return zip;
          }, "Couldn't unpack: Entry a.dll is damaged" },
        { "data that doesn't match its CRC-32", [] (juce::MemoryBlock zip)
          {
              // Past the 30-byte header and the 5-byte name "b.dll" lies the data when there is no
              // extra field; one changed byte spoils its CRC-32.
              zip[localHeaderOf (zip, 2) + 30 + 5] = 'L';
              return zip;
          }, "Couldn't unpack: Entry b.dll is damaged" },
        { "one entry listed twice, sharing its bytes", [] (juce::MemoryBlock zip)
          {
              // The second entry's central header runs from its own start to the third's.
              const auto first = directoryHeaderOf (zip, 1), second = directoryHeaderOf (zip, 2);
              const auto end = endRecordOf (zip);
              juce::MemoryBlock copy (static_cast<const char*> (zip.getData()) + first, second - first);
              // The copy goes just before the end record, so two directory headers point at the
              // same local header.
              zip.insert (copy.getData(), copy.getSize(), end);
              const auto movedEnd = endRecordOf (zip);
              // Four entries on this disk and four in all.
              putLittleEndian32 (zip, movedEnd + 8, 0x00040004);
              // Bytes 12 to 15 of the end record, the directory's size, grow by the copy.
              putLittleEndian32 (zip, movedEnd + 12, littleEndian32 (zip, movedEnd + 12) + (juce::uint32) copy.getSize());
              return zip;
          }, damagedList },
        { "a zip64 size past the end of the file", [] (juce::MemoryBlock)
          {
              // The zip written for the case is ignored; this one is made entirely by hand.
              return zip64SizedZip ("program", juce::uint64 { 1 } << 40);
          }, "Couldn't unpack: Entry Dorvel.exe is damaged" },
        { "a zip64 size that is true", [] (juce::MemoryBlock)
          {
              // 7 is the byte length of "program", so the stated sizes are true and the zip
              // unpacks.
              return zip64SizedZip ("program", 7);
          }, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto archive = temp / "Release.zip";
        // A fresh zip for every case, damaged by the case's function.
        ASSERT_TRUE (dorvel::test::writeZip (archive, items));
        juce::MemoryBlock zip;
        ASSERT_TRUE (archive.loadFileAsData (zip));
        // damage takes a copy, so zip stays as written.
        const auto damaged = c.damage (zip);
        ASSERT_TRUE (archive.replaceWithData (damaged.getData(), damaged.getSize()));

        const auto result = unpackArchive (archive, dest);

        // An empty message means the case must unpack.
        if (c.message.isEmpty())
        {
            ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
            EXPECT_EQ (dest.getChildFile ("Dorvel.exe").loadFileAsString(), "program");
        }
        else
        {
            EXPECT_EQ (result.getErrorMessage(), c.message);
            EXPECT_TRUE (listing (dest).isEmpty()) << listing (dest).joinIntoString (", ");
        }

        // The victim is checked in every case, the good one too.
        EXPECT_EQ (victim.loadFileAsString(), "original");
    }
}

TEST_F (HostileArchiveTest, AnArchiveListingMoreThanAReleaseNeedsIsRefused)
{
    // 17,000 links that stay inside, each with a target of 4,000 bytes: over
    // 64 MiB of targets, which compress to almost nothing in a tar.
    const auto target = juce::String::repeatedString ("d/", 1999) + "x";
    ArchiveItems items { ArchiveItem::file ("Dorvel.exe", "program") };

    // Every link has its own name, and every target stays inside dest.
    for (int i = 0; i < 17000; ++i)
        items.push_back (ArchiveItem::link ("link" + juce::String (i), target));

    for (const auto tar : { false, true })
    {
        SCOPED_TRACE (tar ? "tar" : "zip");
        const auto archive = temp / (tar ? "Release.tar.gz" : "Release.zip");

        if (tar)
            dorvel::test::writeTarGz (archive, dorvel::test::inTarForm (items));
        else
            ASSERT_TRUE (dorvel::test::writeZip (archive, items));

        // The limit is counted over the names and targets before anything is written, for both
        // forms alike.
        EXPECT_EQ (unpackArchive (archive, dest).getErrorMessage(),
                   "Couldn't unpack: The archive lists more than a release needs: over 64 MiB of names and link targets");
        EXPECT_TRUE (listing (dest).isEmpty());
        // Each archive is deleted after its run, since both are large.
        archive.deleteFile();
    }
}

//==============================================================================
// Windows drops the dots and blanks at the end of each name in a path, so
// names that differ only there are one place; the archive is meant for
// Windows, so every build compares them that way.
TEST_F (HostileArchiveTest, NamesThatWindowsReadsAsOnePlaceAreOnePlace)
{
    // The refusal texts the cases expect.
    const juce::String twice = "appears more than once", throughLink = "goes through a link",
                       linksOut = "links outside the target directory";

    struct Case
    {
        const char* what;
        ArchiveItems items;
        juce::String problem;
        bool tarOnly = false;
    };

    // "Dorvel.exe." and "dorvel.EXE  " lose their trailing dot and blanks and, compared without
    // case, are "Dorvel.exe"; "Plugins. . ." is "Plugins". A link named "Plugins." makes
    // "Plugins/x.dll" go through a link. The last case is run only for tar.
    const std::vector<Case> cases = {
        { "a file and its name with a dot",        { ArchiveItem::file ("Dorvel.exe", "first"), ArchiveItem::file ("Dorvel.exe.", "second") },      twice },
        { "a file and its name with blanks",       { ArchiveItem::file ("Dorvel.exe", "first"), ArchiveItem::file ("dorvel.EXE  ", "second") },     twice },
        { "a folder with dots and blanks",         { ArchiveItem::file ("Plugins/x.dll", "first"), ArchiveItem::file ("Plugins. . ./x.dll", "second") }, twice },
        { "a link named with a dot",               { ArchiveItem::folder ("real/"), ArchiveItem::link ("Plugins.", "real"),
                                                     ArchiveItem::file ("Plugins/x.dll", "through") },                                           throughLink },
        { "through a link by a name with a blank", { ArchiveItem::folder ("real/"), ArchiveItem::link ("Plugins", "real"),
                                                     ArchiveItem::file ("plugins /x.dll", "through") },                                          throughLink },
        { "up past a link named with a dot",       { ArchiveItem::link ("top", "."), ArchiveItem::folder ("sub/"),
                                                     ArchiveItem::link ("sub/up", "../top./..") },                                               "has a link target that goes up after a name" },
        { "a hard link through a link with a dot", { ArchiveItem::link ("l", "sub"), ArchiveItem::hardLink ("h", "l./x") },                     throughLink, true },
    };

    for (const auto tar : { false, true })
    {
        for (const auto& c : cases)
        {
            // Cases marked tarOnly are skipped in the zip run.
            if (c.tarOnly && ! tar)
                continue;

            SCOPED_TRACE (juce::String (tar ? "tar: " : "zip: ") + c.what);
            // Each case must be refused with nothing written, as expectRefused checks.
            expectRefused (c.items, tar, c.problem);
        }
    }
}

TEST_F (HostileArchiveTest, NamesThatDifferBeforeTheirEndStayApart)
{
    // These differ in the middle or at the start, not just in trailing dots or blanks, so each
    // stays a separate item. "lib" is a link to "Plugins.d", while "lib.d" is a folder of its own.
    const ArchiveItems items { ArchiveItem::file ("Dorvel.exe", "1"),      ArchiveItem::file ("Dorvel.ex", "2"),
                               ArchiveItem::file (".Dorvel.exe", "3"),     ArchiveItem::file ("Dorvel .exe", "4"),
                               ArchiveItem::file ("Dorvel..exe", "5"),     ArchiveItem::file ("Plugins/x.dll", "6"),
                               ArchiveItem::file ("Plugins.d/x.dll", "7"), ArchiveItem::file (".Plugins/x.dll", "8"),
                               ArchiveItem::file ("Plug ins/x.dll", "9"),  ArchiveItem::link ("lib", "Plugins.d"),
                               ArchiveItem::file ("lib.d/x.dll", "10") };

    for (const auto tar : { false, true })
    {
        SCOPED_TRACE (tar ? "tar" : "zip");
        // Every name, as a zip and as a tar, must unpack without a refusal.
        const auto result = unpackAs (items, tar);

        ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();

        for (const auto& item : items)
            if (item.kind == ArchiveItem::Kind::file)
                EXPECT_EQ (dest.getChildFile (item.name).loadFileAsString(), item.content) << item.name;

        // Read through the link "lib", which reaches the file that holds "7".
        EXPECT_EQ (dest.getChildFile ("lib/x.dll").loadFileAsString(), "7");
    }
}

//==============================================================================
/** A shell that writes its process id to pidFile, then sleeps past any test. */
juce::StringArray sleepsWritingItsPid (const juce::File& pidFile)
{
    // $$ is the shell's process id; exec replaces the shell with sleep under the same id, so the
    // file names the process that must be killed.
    return { "sh", "-c", "echo $$ > '" + pidFile.getFullPathName() + "'; exec sleep 60" };
}

/** The process whose id is in pidFile is gone: killed and reaped. */
void expectGone (const juce::File& pidFile)
{
    // Written by the child before its sleep began.
    const auto pid = pidFile.loadFileAsString().trim();
    ASSERT_TRUE (pid.isNotEmpty());
    // A process that ended but was never reaped still has an entry under /proc, so no entry means
    // killed and reaped.
    EXPECT_FALSE (juce::File ("/proc/" + pid).exists()) << "the child still exists";
}

TEST (RunToolTest, SucceedsOnExitCodeZeroAndDropsWhatTheProgramWrote)
{
    // Output on both streams, exit 0: success, with nothing of what was written carried in the
    // result.
    EXPECT_TRUE (runTool ({ "sh", "-c", "echo output; echo warning >&2; exit 0" }, 30000).wasOk());
}

TEST (RunToolTest, AFailureCarriesTheErrorOutputOnly)
{
    // Standard output is dropped, and the error output's blanks are trimmed: "  went wrong  "
    // becomes "went wrong".
    EXPECT_EQ (runTool ({ "sh", "-c", "echo on output; echo '  went wrong  ' >&2; exit 2" }, 30000).getErrorMessage(),
               "sh failed: went wrong");
    // false writes nothing, so nothing follows "false failed: ", and the program is named as it
    // was given.
    EXPECT_EQ (runTool ({ "false" }, 30000).getErrorMessage(), "false failed: ");
}

TEST (RunToolTest, AProgramThatCantBeFoundCantBeRun)
{
    // A bare name not found on PATH.
    EXPECT_EQ (runTool ({ "dorvel-no-such-program" }, 30000).getErrorMessage(), "Couldn't run dorvel-no-such-program");
    // An absolute path that doesn't exist; either way the message names the program as given.
    EXPECT_EQ (runTool ({ "/nonexistent/tar" }, 30000).getErrorMessage(), "Couldn't run /nonexistent/tar");
}

TEST (RunToolTest, AProgramPastItsTimeOutIsKilled)
{
    TemporaryFolder temp;
    const auto pidFile = temp / "pid";
    const auto started = juce::Time::getMillisecondCounter();

    // A 500 ms limit on a shell that would otherwise sleep for 60 seconds.
    const auto result = runTool (sleepsWritingItsPid (pidFile), 500);

    EXPECT_EQ (result.getErrorMessage(), "sh took too long.");
    const auto elapsed = juce::Time::getMillisecondCounter() - started;
    // The run lasted at least most of the limit, so the time-out didn't fire early.
    EXPECT_GE (elapsed, 450u);
    // Far under the 60-second sleep, so the child was stopped rather than waited for.
    EXPECT_LT (elapsed, 5000u);

    // Killed and reaped, not left behind.
    expectGone (pidFile);
}

TEST (RunToolTest, TheTimeOutAlsoBoundsAChildThatClosesItsErrorOutputEarly)
{
    const auto started = juce::Time::getMillisecondCounter();
    // The error output closes at once, so its end can't signal that the child has ended; the limit
    // must still hold.
    EXPECT_EQ (runTool ({ "sh", "-c", "exec 2>&-; exec sleep 60" }, 500).getErrorMessage(), "sh took too long.");
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 5000u);
}

TEST (RunToolTest, TheTimeOutHoldsWhenWhatTheChildStartedKeepsItsErrorOutputOpen)
{
    const auto started = juce::Time::getMillisecondCounter();
    // The background sleep outlives the kill and holds the pipe for a while.
    EXPECT_EQ (runTool ({ "sh", "-c", "sleep 6 & exec sleep 60" }, 500).getErrorMessage(), "sh took too long.");
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 5500u);
}

TEST (RunToolTest, AChildThatWritesALotToItsErrorOutputNeverStalls)
{
    const auto started = juce::Time::getMillisecondCounter();
    // Three million "e"s to the error output, far more than a pipe buffers; unless the runner
    // reads while it waits, the child blocks and the run hits its limit.
    const auto result = runTool ({ "sh", "-c", "head -c 3000000 /dev/zero | tr '\\000' e >&2; exit 4" }, 60000);

    // The message starts with the output's start.
    EXPECT_TRUE (result.getErrorMessage().startsWith ("sh failed: eeee"));
    // At most 70,000 characters are kept of the three million.
    EXPECT_LE (result.getErrorMessage().length(), 70000) << "the message keeps a bounded part of the output";
    // Well under the 60-second limit, so the child never stalled.
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 20000u);
}

//==============================================================================
// How the tool runner sees its child end: only an exit with code 0 is
// success, and a tool ended by a signal (the out-of-memory killer, a user's
// kill) never exited at all, so the message says it was stopped, and by
// which signal. Every end is reaped and leaves nothing open, and signals that
// interrupt the wait change nothing.
TEST (RunToolTest, AToolEndedByASignalSaysSoWithItsErrorOutput)
{
    struct Case
    {
        const char* name;
        juce::String script, expected;
    };

    // "ulimit -c 0": the signals whose default is to dump core leave no core file.
    const Case cases[] = {
        { "SIGKILL",                    "echo '  boom ' >&2; kill -KILL $$",         "Unpacking was stopped before it finished (sh was ended by signal 9). boom" },
        { "SIGTERM",                    "echo boom >&2; kill -TERM $$",              "Unpacking was stopped before it finished (sh was ended by signal 15). boom" },
        { "SIGSEGV",                    "ulimit -c 0; echo boom >&2; kill -SEGV $$", "Unpacking was stopped before it finished (sh was ended by signal 11). boom" },
        { "SIGABRT",                    "ulimit -c 0; echo boom >&2; kill -ABRT $$", "Unpacking was stopped before it finished (sh was ended by signal 6). boom" },
        { "SIGPIPE, with no output",    "kill -PIPE $$",                             "Unpacking was stopped before it finished (sh was ended by signal 13)." },
        { "SIGKILL with output closed", "exec 2>&-; kill -KILL $$",                  "Unpacking was stopped before it finished (sh was ended by signal 9)." },
        { "exit code 137, no signal",   "echo boom >&2; exit 137",                   "sh failed: boom" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A new folder for each case, so a leftover pid file can't pass for the current one.
        TemporaryFolder temp;
        const auto pidFile = temp / "pid";

        // The shell writes its process id before running the case's script.
        EXPECT_EQ (runTool ({ "sh", "-c", "echo $$ > '" + pidFile.getFullPathName() + "'; " + c.script }, 30000).getErrorMessage(),
                   c.expected);

        // Reaped, not left a zombie, which would still show in /proc.
        const auto pid = pidFile.loadFileAsString().trim();
        // The id was written before the signal, so it is never empty.
        ASSERT_TRUE (pid.isNotEmpty());
        // No /proc entry: the child ended and the runner reaped it.
        EXPECT_FALSE (juce::File ("/proc/" + pid).exists()) << "the child was not reaped";
    }
}

TEST (RunToolTest, AToolIsKilledOnceKeepGoingSaysSo)
{
    TemporaryFolder temp;
    const auto pidFile = temp / "pid";
    const auto started = juce::Time::getMillisecondCounter();
    // Says yes for 400 ms, then no from then on.
    const auto keepGoing = [&] { return juce::Time::getMillisecondCounter() - started < 400u; };

    // A 30-second limit, so only the cancel can end this run early.
    const auto result = runTool (sleepsWritingItsPid (pidFile), 30000, keepGoing);

    // A cancel gives "Cancelled.", not the time-out's message.
    EXPECT_EQ (result.getErrorMessage(), "Cancelled.");
    const auto elapsed = juce::Time::getMillisecondCounter() - started;
    // Not before the first "no", and soon after it.
    EXPECT_GE (elapsed, 400u);
    EXPECT_LT (elapsed, 3000u);

    // The sleeping child was killed and reaped.
    expectGone (pidFile);
}

TEST (RunToolTest, AProgramFoundButNotExecutableCantBeRun)
{
    TemporaryFolder temp;

    struct Case
    {
        const char* name;
        juce::String content;
    };

    // A script whose interpreter doesn't exist, and an executable file that is no program at all.
    const Case cases[] = {
        { "its interpreter is missing", "#!/nonexistent/interpreter\necho ran\n" },
        { "it is no program at all",    "\x01\x02 neither a script nor a binary\n" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto program = temp / "tool";
        // No byte order mark and "\n" line ends, so the first line is exactly the "#!" line.
        ASSERT_TRUE (program.replaceWithText (c.content, false, false, "\n"));
        ASSERT_TRUE (program.setExecutePermission (true));

        // Both cases fail to start and are reported as "Couldn't run", with the program's full
        // path.
        EXPECT_EQ (runTool ({ program.getFullPathName() }, 30000).getErrorMessage(), "Couldn't run " + program.getFullPathName());
    }
}

TEST (RunToolTest, AToolThatHasEndedIsNotWaitedForWhileWhatItStartedHoldsItsErrorOutput)
{
    const auto started = juce::Time::getMillisecondCounter();

    // The background sleep keeps the error output open for 10 s after sh ends.
    EXPECT_EQ (runTool ({ "sh", "-c", "sleep 10 & echo went wrong >&2; exit 3" }, 60000).getErrorMessage(), "sh failed: went wrong");
    // The same with exit 0: success, without waiting.
    EXPECT_TRUE (runTool ({ "sh", "-c", "sleep 10 & exit 0" }, 60000).wasOk());

    // Both runs together take well under the 10-second sleep.
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 5000u);
}

TEST (RunToolTest, SignalsThatInterruptTheWaitChangeNothing)
{
    // With a handler installed without SA_RESTART, a signal makes the system
    // call it interrupts fail with EINTR. One arrives every millisecond.
    struct sigaction interrupting {};
    // sa_flags is zero from the braces, so SA_RESTART is not set; a lambda with no captures
    // converts to the handler's plain function pointer.
    interrupting.sa_handler = [] (int) {};
    sigemptyset (&interrupting.sa_mask);
    struct sigaction previous {};
    // The old action is saved, to be put back after the runs.
    ASSERT_EQ (::sigaction (SIGUSR1, &interrupting, &previous), 0);

    std::atomic<bool> running { true };
    // The signal is aimed at this thread, the one that waits in runTool.
    const auto testThread = ::pthread_self();
    // Runs until running is false, sending SIGUSR1 to the test thread each millisecond.
    std::thread interrupter ([&]
    {
        while (running)
        {
            ::pthread_kill (testThread, SIGUSR1);
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    });

    // A failure whose error output comes in five lines, 50 ms apart, so many signals arrive
    // between them.
    const auto failed = runTool ({ "sh", "-c", "for i in 1 2 3 4 5; do echo line $i >&2; sleep 0.05; done; exit 1" }, 30000);
    // A success after 200 ms.
    const auto succeeded = runTool ({ "sh", "-c", "sleep 0.2; echo fine >&2" }, 30000);
    // A time-out of 300 ms, which must still fire on time.
    const auto tookTooLong = runTool ({ "sleep", "10" }, 300);

    // The interrupter stops before the old action is put back, since SIGUSR1's default action
    // would end the whole test process.
    running = false;
    interrupter.join();
    ::sigaction (SIGUSR1, &previous, nullptr);

    // Every line is kept, with the newlines between them; only the end is trimmed.
    EXPECT_EQ (failed.getErrorMessage(), "sh failed: line 1\nline 2\nline 3\nline 4\nline 5");
    EXPECT_TRUE (succeeded.wasOk()) << succeeded.getErrorMessage();
    EXPECT_EQ (tookTooLong.getErrorMessage(), "sleep took too long.");
}

TEST (RunToolTest, TheToolsStandardOutputGoesNowhere)
{
    // readlink shows where the shell's descriptor 1 leads; the exit status of the test is the
    // run's result, so success means it leads to /dev/null.
    EXPECT_TRUE (runTool ({ "sh", "-c", "[ \"$(readlink /proc/$$/fd/1)\" = /dev/null ]" }, 30000).wasOk());
}

TEST (RunToolTest, EveryEndClosesWhatTheRunOpened)
{
    const auto openDescriptors = []
    {
        // The number of entries in /proc/self/fd; listing it opens one descriptor, but it does so
        // on every count alike.
        return juce::File ("/proc/self/fd").getNumberOfChildFiles (juce::File::findFilesAndDirectories);
    };

    TemporaryFolder temp;
    const auto notAProgram = temp / "not a program";
    notAProgram.replaceWithText ("\x01\x02\n");
    notAProgram.setExecutePermission (true);

    // Success, failure, death by a signal, a time-out, a file that can't be run, and a name not
    // found: every way a run ends.
    const juce::StringArray runs[] = {
        { "true" },
        { "sh", "-c", "echo failed >&2; exit 1" },
        { "sh", "-c", "kill -KILL $$" },
        { "sh", "-c", "exec sleep 60" },
        { notAProgram.getFullPathName() },
        { "dorvel-no-such-program" },
    };

    // Counted before any run, so a descriptor left open by any one of them shows.
    const auto before = openDescriptors();

    for (const auto& args : runs)
    {
        SCOPED_TRACE (args.joinIntoString (" "));
        // A 300 ms limit, so the sleeping case ends by the time-out.
        runTool (args, 300);
        // After each run the count is back to what it was.
        EXPECT_EQ (openDescriptors(), before);
    }
}

// A process started with SIGCHLD ignored keeps that across exec, and the
// system would then reap the tool before the runner could learn how it ended.
// SA_NOCLDWAIT does the same.
TEST (RunToolTest, AToolsEndIsKnownWhenThisProcessLetsTheSystemReapItsChildren)
{
    struct Case
    {
        const char* name;
        juce::StringArray args;
        juce::String expected;      // empty: success
    };

    const Case cases[] = {
        { "exit code 0",      { "sh", "-c", "echo fine >&2; exit 0" },       {} },
        { "exit code 3",      { "sh", "-c", "echo went wrong >&2; exit 3" }, "sh failed: went wrong" },
        { "ended by SIGKILL", { "sh", "-c", "kill -KILL $$" },               "Unpacking was stopped before it finished (sh was ended by signal 9)." },
    };

    // With SIGCHLD ignored, or with SA_NOCLDWAIT, the kernel reaps children itself, and a wait for
    // one can't learn how it ended.
    struct sigaction ignored {}, noChildWait {};
    ignored.sa_handler = SIG_IGN;
    noChildWait.sa_handler = SIG_DFL;
    noChildWait.sa_flags = SA_NOCLDWAIT;

    struct sigaction previous {};
    // The current action is only read here, to be restored later.
    ASSERT_EQ (::sigaction (SIGCHLD, nullptr, &previous), 0);
    // The guard puts it back at any exit from the test, an ASSERT's return included.
    const juce::ScopeGuard restore { [&] { ::sigaction (SIGCHLD, &previous, nullptr); } };

    // Each setting is tried with every case.
    for (const auto& [setting, action] : { std::pair { "SIGCHLD ignored", ignored }, std::pair { "SA_NOCLDWAIT", noChildWait } })
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (setting) + ", " + c.name);
            // Set before every run, since the runner may change the action while it works.
            ASSERT_EQ (::sigaction (SIGCHLD, &action, nullptr), 0);

            // The expected results are the same as with the default action.
            const auto result = runTool (c.args, 30000);

            if (c.expected.isEmpty())
                EXPECT_TRUE (result.wasOk()) << result.getErrorMessage();
            else
                EXPECT_EQ (result.getErrorMessage(), c.expected);
        }
    }
}

TEST (RunToolTest, TheToolHoldsNoDescriptorButItsStandardStreams)
{
    TemporaryFolder temp;
    const auto fds = temp / "fds";

    // One that stays open across exec, as a process may hold from whatever
    // started it, besides those of the test runner itself.
    const auto inherited = ::open ("/dev/null", O_RDONLY);
    ASSERT_GE (inherited, 0);
    // Closed when the test ends.
    const juce::ScopeGuard closeInherited { [&] { ::close (inherited); } };

    // The tool lists what it holds through a shell of its own, which opens
    // and moves descriptors for its redirection.
    const auto result = runTool ({ "sh", "-c", "sh -c 'ls /proc/$PPID/fd > \"$0\"' \"$0\"; exit 0", fds.getFullPathName() },
                                 30000);

    ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
    // The tool holds only standard input, output and error: the file from /dev/null stayed behind.
    EXPECT_EQ (juce::StringArray::fromLines (fds.loadFileAsString().trim()).joinIntoString (" "), "0 1 2");
}

TEST_F (UnpackTest, ATarKilledPartWayFailsTheUnpack)
{
    const auto archive = temp / "Release.tar.gz";
    dorvel::test::writeTarGz (archive, release);

    // The real tar unpacks the program only, then the tar that was started is killed.
    const auto originalPath = juce::SystemStats::getEnvironmentVariable ("PATH", {});
    // The fake runs the real tar with the same arguments and one member named, so only the program
    // is unpacked; then the fake kills itself with SIGKILL.
    const auto bin = fakeProgram ("tar", "PATH='" + originalPath + "' tar \"$@\" Dorvel-1.2/Dorvel.exe\nkill -KILL $$");
    // The fake is found first as "tar".
    const ScopedEnvironmentVariable path ("PATH", bin.getFullPathName() + ":" + originalPath);

    // The signal reaches the message: tar was ended by signal 9, not merely failed.
    EXPECT_EQ (unpackArchive (archive, dest).getErrorMessage(), "Unpacking was stopped before it finished (tar was ended by signal 9).");
    // The part tar wrote before it was killed stays in dest.
    EXPECT_EQ (listing (dest), juce::StringArray ({ "Dorvel-1.2", "Dorvel-1.2/Dorvel.exe" })) << "the real tar should have run part-way";
}

// A cancel reaches the unpacking: tar is stopped while it runs, and nothing
// starts once the caller has said to stop.
TEST_F (UnpackTest, UnpackingStopsOnceKeepGoingSaysSo)
{
    struct Case
    {
        const char* name;
        const char* archiveName;
        int stopAfterMs;            // keepGoing says false from then on
    };

    // 0 means keepGoing says no from its first call, so nothing starts; 300 lets tar start and
    // stops it while it runs.
    const Case cases[] = {
        { "tar while it runs",      "Release.tar.gz", 300 },
        { "tar before it starts",   "Release.tgz",    0 },
        { "a zip before it starts", "Release.zip",    0 },
    };

    const auto originalPath = juce::SystemStats::getEnvironmentVariable ("PATH", {});
    const auto ranOn = temp / "tar ran on";
    // The fake sleeps 2 s, touches ranOn, then runs the real tar in its own place; a stop that
    // kills it before 2 s leaves no ranOn.
    const auto bin = fakeProgram ("tar", "sleep 2\ntouch '" + ranOn.getFullPathName() + "'\n"
                                         "PATH='" + originalPath + "' exec tar \"$@\"");
    // Kept for every case and the final run.
    const ScopedEnvironmentVariable path ("PATH", bin.getFullPathName() + ":" + originalPath);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto archive = temp / c.archiveName;

        // The name chooses how the archive is written.
        if (archive.getFileName().endsWith (".zip"))
            ASSERT_TRUE (dorvel::test::writeZip (archive, release));
        else
            dorvel::test::writeTarGz (archive, release);

        const auto started = juce::Time::getMillisecondCounter();
        // With 0 the difference is never under 0, so the first answer is already no.
        const auto keepGoing = [&] { return juce::Time::getMillisecondCounter() - started < (juce::uint32) c.stopAfterMs; };

        // Every case ends in "Cancelled.", for a tar and a zip alike.
        EXPECT_EQ (unpackArchive (archive, dest, keepGoing).getErrorMessage(), "Cancelled.");
        // Under 1.5 s although the fake sleeps for 2, so tar was stopped rather than waited for.
        EXPECT_LT (juce::Time::getMillisecondCounter() - started, 1500u) << "tar should have been stopped at once";
        // Nothing reached dest in any case.
        EXPECT_EQ (listing (dest), juce::StringArray()) << "nothing was unpacked";
    }

    // Half a second past the fake's sleep, so a fake left running would have touched ranOn by now.
    juce::Thread::sleep (2500);
    // No script went on after its tar was stopped.
    EXPECT_FALSE (ranOn.exists()) << "the stopped tar went on";

    // Unstopped, the same unpacking runs to its end.
    const auto archive = temp / "Release.tar.gz";
    // A callback that always says yes lets the fake sleep out its 2 s and run the real tar.
    EXPECT_TRUE (unpackArchive (archive, dest, [] { return true; }).wasOk());
    // The whole release is unpacked.
    EXPECT_EQ (listing (dest), juce::StringArray ({ "Dorvel-1.2", "Dorvel-1.2/Dorvel.exe", "Dorvel-1.2/Plugins", "Dorvel-1.2/Plugins/a.dll" }));
}

//==============================================================================
// What a user set up for their own use of tar, or what started the patcher
// left ignored, never reaches the tar that unpacks a release.
TEST_F (UnpackTest, TarStartsWithoutTheUsersTarSettingsAndWithNoSignalIgnoredOrBlocked)
{
    const auto archive = temp / "Release.tar.gz";
    dorvel::test::writeTarGz (archive, release);
    const auto record = temp / "seen.txt";

    // GNU tar reads the three TAR_ variables for options; GZIP is one more such setting.
    const char* const settings[] = { "TAR_OPTIONS", "TAR_READER_OPTIONS", "TAR_WRITER_OPTIONS", "GZIP" };
    std::vector<std::unique_ptr<ScopedEnvironmentVariable>> set;

    // Each is set to options that would read past the end of the archive and keep absolute names.
    for (const auto* name : settings)
        set.push_back (std::make_unique<ScopedEnvironmentVariable> (name, "--ignore-zeros --absolute-names"));

    // One variable that must reach tar, so the environment is seen to be filtered, not wiped.
    const ScopedEnvironmentVariable kept ("DORVEL_TEST_KEPT", "kept");

    // The fake tar reads its own status with the shell's builtins only: the
    // shell blocks every signal for a moment whenever it starts a program.
    juce::String script;
    // For each name, eval prints "name=value" or "name=unset"; then the SigBlk and SigIgn lines of
    // the fake's own /proc status are copied, using read, case and echo, which are shell builtins.
    script << "{ for v in " << juce::StringArray (settings, (int) std::size (settings)).joinIntoString (" ") << " DORVEL_TEST_KEPT; do"
           << " eval \"echo $v=\\${$v-unset}\"; done;"
           << " while read -r line; do case $line in SigBlk:*|SigIgn:*) echo \"$line\";; esac; done < /proc/$$/status; } > '"
           << record.getFullPathName() << "'";
    // The fake is found first as "tar".
    const ScopedEnvironmentVariable path ("PATH", fakeProgram ("tar", script).getFullPathName()
                                                  + ":" + juce::SystemStats::getEnvironmentVariable ("PATH", {}));

    // Ignored as a starter may leave them (nohup, a service manager), and one
    // blocked in the thread that starts tar.
    const int ignoredSignals[] = { SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGTERM, SIGPIPE, SIGALRM };
    // Each signal with its old action, so it can be put back.
    std::vector<std::pair<int, struct sigaction>> previous;

    for (const auto signal : ignoredSignals)
    {
        struct sigaction ignore {}, before {};
        ignore.sa_handler = SIG_IGN;
        // Ignored for the whole process, as when the test runner itself starts that way.
        ASSERT_EQ (::sigaction (signal, &ignore, &before), 0);
        previous.emplace_back (signal, before);
    }

    sigset_t blocked, previousMask;
    sigemptyset (&blocked);
    // SIGWINCH is blocked in the test thread only, so tar must start with an empty mask whatever
    // the thread's mask was.
    sigaddset (&blocked, SIGWINCH);
    ::pthread_sigmask (SIG_BLOCK, &blocked, &previousMask);

    // The fake records what it sees; the checks still read the real archive first.
    const auto result = unpackArchive (archive, dest);

    ::pthread_sigmask (SIG_SETMASK, &previousMask, nullptr);

    // Every old action is put back before the assertions, so a failure there can't leave signals
    // ignored for later tests.
    for (const auto& [signal, before] : previous)
        ::sigaction (signal, &before, nullptr);

    ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
    auto seen = juce::StringArray::fromLines (record.loadFileAsString().trim());
    // Seven lines: the four settings, the kept variable, SigBlk and SigIgn.
    ASSERT_EQ (seen.size(), 7) << seen.joinIntoString ("\n");

    // The first six lines, joined with "|": the settings unset, the kept variable kept, and no
    // signal blocked.
    EXPECT_EQ (seen.joinIntoString ("|", 0, 6),
               "TAR_OPTIONS=unset|TAR_READER_OPTIONS=unset|TAR_WRITER_OPTIONS=unset|GZIP=unset|DORVEL_TEST_KEPT=kept"
               "|SigBlk:\t0000000000000000");

    // Signal n is bit n - 1. glibc's posix_spawn itself leaves its two
    // internal signals, 32 and 33, ignored in every child it starts; no
    // program but glibc's own threads uses them.
    ASSERT_TRUE (seen[6].startsWith ("SigIgn:")) << seen[6];
    // The mask after the tab is in hexadecimal.
    const auto ignored = std::strtoull (seen[6].fromFirstOccurrenceOf ("\t", false, false).toRawUTF8(), nullptr, 16);
    // Bits 31 and 32, which stand for signals 32 and 33.
    const auto glibcsOwn = (1ull << 31) | (1ull << 32);
    // No signal is ignored apart from those two.
    EXPECT_EQ (ignored & ~glibcsOwn, 0u) << seen[6];
}

// With TAR_OPTIONS="--ignore-zeros", the system's tar would read on past the
// end of the archive, where the checks stopped reading, and unpack a link out.
TEST_F (UnpackTest, TarReadsNoFurtherThanTheChecksWhateverTheUsersTarOptions)
{
    const auto archive = temp / "Release.tar.gz";
    const auto outside = temp / "outside";
    outside.createDirectory();

    // 1,024 zeros, two blocks, which end a tar.
    const char endOfArchive[1024] = {};
    // A file, the end of the archive, and after it a link from Plugins to outside, which only a
    // reader going past the end sees.
    writeRawTarGz (archive, { rawEntry ({ "Dorvel-1.2/Dorvel.exe" }, bytesOf ("new program")),
                              juce::MemoryBlock (endOfArchive, sizeof (endOfArchive)),
                              rawHeader ({ "Dorvel-1.2/Plugins", '2', 0, outside.getFullPathName() }) });

    // Options that would make GNU tar read on past the zeros, and keep an absolute link target.
    const ScopedEnvironmentVariable options ("TAR_OPTIONS", "--ignore-zeros --absolute-names");
    const auto result = unpackArchive (archive, dest);

    ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
    // Only the program before the end was unpacked: no Plugins link to outside.
    EXPECT_EQ (listing (dest), juce::StringArray ({ "Dorvel-1.2", "Dorvel-1.2/Dorvel.exe" }));
}

} // namespace
