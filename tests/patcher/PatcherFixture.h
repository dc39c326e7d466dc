#pragma once

#include "MessageThread.h"

#include <ArchiveMaker.h>
#include <FixtureServer.h>
#include <Palette.h>
#include <PatcherInternals.h>
#include <ScopedEnvironmentVariable.h>
#include <TemporaryFolder.h>

#include <juce_cryptography/juce_cryptography.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <map>

namespace dorvel::test
{

//==============================================================================
/** What the window shows, read on the message thread in one go. */
struct Screen
{
    juce::String title, message;
    juce::Colour messageColour;
    bool notesVisible = false;
    juce::String notes;
    bool progressVisible = false;
    bool primaryVisible = false;
    juce::String primaryText;
    bool secondaryVisible = false;
    juce::String secondaryText;
};

/** The files of an installation or of a release, by relative path. */
using Files = std::map<juce::String, juce::String>;

//==============================================================================
/** A PatcherComponent on the message thread, working on a temporary
    installation folder and asking a loopback fixture server for the latest
    release ("DORVEL_UPDATE_URL" points there while the test runs).
*/
class PatcherFixture : public testing::Test
{
protected:
    void TearDown() override
    {
        // The window goes the way it goes when the program quits.
        onMessageThread ([this] { patcher.reset(); });
        dorvel::patcher::waitForUpdateJobs();
    }

    //==============================================================================
    static juce::String releaseJson (const juce::String& tag,
                                     const juce::String& body,
                                     const juce::String& assetName,
                                     const juce::String& downloadUrl,
                                     juce::int64 size,
                                     const juce::String& digest,
                                     const juce::String& pageUrl = "https://example.invalid/dorvel/releases/v0.9.0")
    {
        auto* asset = new juce::DynamicObject();
        asset->setProperty ("name", assetName);
        asset->setProperty ("browser_download_url", downloadUrl);
        asset->setProperty ("size", size);
        asset->setProperty ("digest", digest);

        auto* release = new juce::DynamicObject();
        release->setProperty ("tag_name", tag);
        release->setProperty ("body", body);
        release->setProperty ("html_url", pageUrl);
        release->setProperty ("assets", juce::Array<juce::var> { juce::var (asset) });

        return juce::JSON::toString (juce::var (release));
    }

    /** Answers the latest-release query with a release whose only asset needs no download. */
    void serveReleaseWithoutArchive (const juce::String& tag, const juce::String& body = "Fixes.", juce::int64 size = 0)
    {
        server.setRoute ("/latest", FixtureServer::Route::text (200, releaseJson (tag, body, "Dorvel-" + tag + "-Windows-x64.zip",
                                                                                   server.urlFor ("/none.zip"), size, {})));
    }

    /** Writes a zip of files to a temporary file and answers the latest-release
        query with it: correct size and "sha256:" digest unless told otherwise.
    */
    juce::File serveRelease (const juce::String& tag, const Files& files,
                             const juce::String& assetName = "Dorvel-0.9.0-Windows-x64.zip")
    {
        const auto archive = makeZip (files);
        const auto digest = "sha256:" + juce::SHA256 (archive).toHexString();

        server.setRoute ("/Dorvel.zip", FixtureServer::Route::fromFile (archive));
        server.setRoute ("/latest", FixtureServer::Route::text (200, releaseJson (tag, "Better in every way.", assetName,
                                                                                   server.urlFor ("/Dorvel.zip"),
                                                                                   archive.getSize(), digest)));
        return archive;
    }

    juce::File makeZip (const Files& files)
    {
        ArchiveItems items;

        for (const auto& [path, content] : files)
            items.push_back (ArchiveItem::file (path, content));

        const auto archive = temp.getFile().getNonexistentChildFile ("release", ".zip");
        EXPECT_TRUE (writeZip (archive, items));
        return archive;
    }

    static void writeFiles (const juce::File& folder, const Files& files)
    {
        for (const auto& [path, content] : files)
        {
            const auto file = folder.getChildFile (path);
            file.getParentDirectory().createDirectory();
            file.replaceWithText (content);
        }
    }

    /** Every file under folder with its content, the staging folder included. */
    static Files filesIn (const juce::File& folder)
    {
        Files files;

        for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFiles))
            files[entry.getFile().getRelativePathFrom (folder).replaceCharacter ('\\', '/')]
                = entry.getFile().loadFileAsString();

        return files;
    }

    //==============================================================================
    void start (bool launchedFromDaw = false)
    {
        patcher = onMessageThread ([this, launchedFromDaw]
        {
            return dorvel::patcher::createPatcherComponent (installDir, launchedFromDaw);
        });
    }

    dorvel::patcher::PatcherView view()
    {
        return dorvel::patcher::viewOf (*patcher);
    }

    Screen screen()
    {
        return onMessageThread ([this]
        {
            const auto v = view();
            return Screen { v.title.getText(),
                            v.message.getText(),
                            v.message.findColour (juce::TextEditor::textColourId),
                            v.notesView.isVisible(),
                            v.notesView.getText(),
                            v.progressBar.isVisible(),
                            v.primaryButton.isVisible(),
                            v.primaryButton.getButtonText(),
                            v.secondaryButton.isVisible(),
                            v.secondaryButton.getButtonText() };
        });
    }

    /** Waits for a screen whose title is not the given one (the job has delivered). */
    Screen waitForTitleOtherThan (const juce::String& title)
    {
        EXPECT_TRUE (waitUntil ([&] { return view().title.getText() != title; }))
            << "still on \"" << title << "\"";
        return screen();
    }

    Screen waitForTitle (const juce::String& title)
    {
        EXPECT_TRUE (waitUntil ([&] { return view().title.getText() == title; }))
            << "never showed \"" << title << "\"; shows \"" << screen().title << "\"";
        return screen();
    }

    /** Checks everything a screen shows; the notes' text only when they are shown. */
    static void expectScreen (const Screen& shown, const Screen& expected)
    {
        EXPECT_EQ (shown.title, expected.title);
        EXPECT_EQ (shown.message, expected.message);
        EXPECT_EQ (shown.messageColour, expected.messageColour);
        EXPECT_EQ (shown.notesVisible, expected.notesVisible);

        if (expected.notesVisible)
            EXPECT_EQ (shown.notes, expected.notes);

        EXPECT_EQ (shown.progressVisible, expected.progressVisible);
        EXPECT_EQ (shown.primaryVisible, expected.primaryVisible);
        EXPECT_EQ (shown.primaryText, expected.primaryText);
        EXPECT_EQ (shown.secondaryVisible, expected.secondaryVisible);
        EXPECT_EQ (shown.secondaryText, expected.secondaryText);
    }

    /** A click as the user makes it: the button's own click, delivered by the message loop. */
    void clickPrimary()     { onMessageThread ([this] { view().primaryButton.triggerClick(); }); }
    void clickSecondary()   { onMessageThread ([this] { view().secondaryButton.triggerClick(); }); }

    //==============================================================================
    FixtureServer server;
    TemporaryFolder temp;
    const juce::File installDir = temp.getChildFile ("Dorvel");
    const ScopedEnvironmentVariable updateUrl { "DORVEL_UPDATE_URL", server.urlFor ("/latest") };
    std::unique_ptr<juce::Component> patcher;

    const Files oldInstallation { { "Dorvel.exe", "Dorvel 0.8.0" },
                                  { "Data/readme.txt", "old notes" },
                                  { "Plugins/Reverb.dll", "old reverb" } };
};

} // namespace dorvel::test
