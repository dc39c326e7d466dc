#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <vector>

/** The update engine: stateless operations that find, download, check,
    unpack and install the latest release of Dorvel.
*/
namespace dorvel::updater
{

//==============================================================================
/** The latest published release, as read from GitHub's answer. */
struct Release
{
    juce::String version;      // "tag_name" through normaliseVersion
    juce::String tag;          // "tag_name" as received
    juce::String notes;        // "body", trimmed
    juce::String pageUrl;      // "html_url"
    juce::String assetName;    // the chosen asset's "name"
    juce::String downloadUrl;  // the chosen asset's "browser_download_url"; empty: no build for this platform
    juce::int64 size = 0;      // the chosen asset's "size"; 0 when not given
    juce::String sha256;       // lower-case digest from "sha256:..."; empty when none
};

/** Takes the fraction of the download done; returns false to cancel. */
using ProgressCallback = std::function<bool (double)>;

/** What every step that can be cancelled fails with once it is. */
inline juce::String cancelledMessage()      { return "Cancelled."; }

//==============================================================================
// Release query

/** Asks GitHub for the latest release of repoSlug ("owner/name"), or fetches
    the address in DORVEL_UPDATE_URL instead whenever that is defined (even
    empty). Blocks until the answer is read. No connection or an error status
    leaves out as passed; an answer that is parsed resets and fills it, so a
    failure there may leave the fields read before it.
*/
juce::Result fetchLatestRelease (Release& out, const juce::String& repoSlug);

/** Resets out, then fills it from a parsed latest-release answer, choosing
    the first asset that serves platform.
*/
juce::Result parseRelease (const juce::var& json, const juce::String& platform, Release& out);

juce::String platformName();
juce::String normaliseVersion (const juce::String& text);
bool isSupportedArchive (const juce::String& name);

//==============================================================================
// Version comparison: -1 when a is older than b, 0 when equal, 1 when newer.
int compareVersions (const juce::String& a, const juce::String& b);

//==============================================================================
// Download and verification
juce::Result downloadAsset (const Release& release, const juce::File& target, const ProgressCallback& onProgress);
juce::Result verifyDownload (const Release& release, const juce::File& file);

/** The same check, which asks keepGoing before each megabyte it hashes; once
    it says false, this fails with "Cancelled.".
*/
juce::Result verifyDownload (const Release& release, const juce::File& file, const std::function<bool()>& keepGoing);

//==============================================================================
// Unpacking
juce::Result unpackArchive (const juce::File& archive, const juce::File& destDir);
juce::Result runTool (const juce::StringArray& args, int timeoutMs);

/** The same unpacking, which asks keepGoing between its steps and, while tar
    runs, every few milliseconds; once it says false, tar is stopped and this
    fails with "Cancelled.". What was unpacked by then stays in destDir.
*/
juce::Result unpackArchive (const juce::File& archive, const juce::File& destDir, const std::function<bool()>& keepGoing);

/** The same run, stopped (the program is killed) once keepGoing says false;
    it then fails with "Cancelled.".
*/
juce::Result runTool (const juce::StringArray& args, int timeoutMs, const std::function<bool()>& keepGoing);

//==============================================================================
// Installation folder and leftovers. windowsLayout true: the installation is a
// folder holding Dorvel.exe; false: it is a Dorvel.app bundle. None of these
// fails or reports.
bool runningOnWindows();
juce::String programFileName();
juce::File findInstallFolder();
bool looksLikeInstall (const juce::File& dir, bool windowsLayout);
juce::File stagingFolderFor (const juce::File& installDir, bool windowsLayout);
void removeLeftovers (const juce::File& installDir, bool windowsLayout);

/** When installDir is no installation because a failed install kept its
    program aside (Dorvel.exe as Dorvel.exe.kept, or the bundle as
    Dorvel.app.kept) or left it in its backup (Dorvel.exe.old, or
    .Dorvel.app.old), where the program is now; an empty File otherwise.
*/
juce::File findKeptProgram (const juce::File& installDir, bool windowsLayout);

//==============================================================================
// Staged install with backups and rollback

/** What a failed install couldn't undo, which its message also says in words:
    the user's items that it couldn't put back under their own names, and the
    new items, or what is left of them, that it couldn't take out again,
    wherever they were renamed to. Callers read this record, never the
    message, whose text holds names that the download chose. Empty after
    success, and after a failure that put everything back.
*/
struct ChangesLeft
{
    struct KeptItem
    {
        juce::String name;      // the item's own name in the installation
        juce::File keptAs;      // where it is now
    };

    struct LeftItem
    {
        juce::String name;      // the new item's name in the installation
        juce::File leftAs;      // where what is left of it is now
    };

    std::vector<KeptItem> keptAside;
    std::vector<LeftItem> newItemsLeft;

    bool any() const noexcept   { return ! keptAside.empty() || ! newItemsLeft.empty(); }
};

juce::Result installUpdate (const juce::File& unpackedRoot, const juce::File& installTarget, bool windowsLayout);

/** The same install, which also tells what a failure left changed. */
juce::Result installUpdate (const juce::File& unpackedRoot, const juce::File& installTarget, bool windowsLayout,
                            ChangesLeft& changesLeft);

juce::File findShallowest (const juce::File& root, int whatToLookFor, const juce::String& name);

} // namespace dorvel::updater
