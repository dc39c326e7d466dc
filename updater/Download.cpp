#include "Updater.h"

#include <juce_cryptography/juce_cryptography.h>

namespace dorvel::updater
{

namespace
{
    constexpr int readChunkSize = 65536;
    constexpr int outputBufferSize = 32768;

    // juce::SHA256 asks its stream for 64 bytes at a time; given the file's own
    // stream that is one system call per 64 bytes, so the file is read through
    // a buffer of this size instead.
    constexpr int hashReadBufferSize = 1 << 20;

    juce::String downloadFailure (const Release& release, int status)
    {
        if (status >= 400)
            return "Couldn't download " + release.assetName + " (HTTP " + juce::String (status) + ").";

        return "Couldn't download " + release.assetName + ".";
    }

    juce::Result diskFull()
    {
        return juce::Result::fail ("Couldn't write the download (is the disk full?).");
    }

    /** The file's SHA-256 as 64 lower-case hex digits; empty when it can't be opened. */
    juce::String sha256Of (const juce::File& file)
    {
        juce::FileInputStream fileStream (file);

        if (fileStream.failedToOpen())
            return {};

        juce::BufferedInputStream buffered (fileStream, hashReadBufferSize);
        return juce::SHA256 (buffered).toHexString();
    }
}

//==============================================================================
juce::Result downloadAsset (const Release& release, const juce::File& target, const ProgressCallback& onProgress)
{
    target.getParentDirectory().createDirectory();
    target.deleteFile();

    int status = 0;
    const auto options = juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
                             .withExtraHeaders ("User-Agent: Dorvel-Patcher\r\nAccept: application/octet-stream")
                             .withConnectionTimeoutMs (20000)
                             .withNumRedirectsToFollow (10)
                             .withStatusCode (&status);

    // Taken as it stands: parsing the address would re-encode its query.
    const auto input = juce::URL::createWithoutParsing (release.downloadUrl).createInputStream (options);

    if (input == nullptr || status >= 400)
        return juce::Result::fail (downloadFailure (release, status));

    auto output = target.createOutputStream (outputBufferSize);

    if (output == nullptr || output->failedToOpen())
        return juce::Result::fail ("Couldn't write " + target.getFullPathName());

    juce::HeapBlock<char> buffer (readChunkSize);
    const auto total = release.size > 0 ? release.size : input->getTotalLength();
    juce::int64 written = 0;

    for (;;)
    {
        const auto bytesRead = input->read (buffer, readChunkSize);

        if (bytesRead <= 0)
            break;

        if (! output->write (buffer, (size_t) bytesRead))
            return diskFull();

        written += bytesRead;

        if (onProgress && total > 0 && ! onProgress ((double) written / (double) total))
        {
            output.reset();
            target.deleteFile();
            return juce::Result::fail ("Cancelled.");
        }
    }

    output->flush();

    // The last bytes sit in the output buffer until this flush; a disk that
    // fills up now must not pass for a complete download.
    if (output->getStatus().failed())
        return diskFull();

    if (written == 0)
        return juce::Result::fail ("The download was empty. Try again.");

    return juce::Result::ok();
}

//==============================================================================
juce::Result verifyDownload (const Release& release, const juce::File& file)
{
    if (release.size > 0)
    {
        const auto length = file.getSize();

        if (length != release.size)
            return juce::Result::fail ("The download was incomplete (" + juce::String (length) + " of "
                                       + juce::String (release.size) + " bytes). Try again.");
    }

    // A file that can't be opened has no digest and so never matches, not even
    // a digest of all zeros.
    if (release.sha256.isNotEmpty() && sha256Of (file) != release.sha256)
        return juce::Result::fail ("The download doesn't match GitHub's checksum. Try again.");

    return juce::Result::ok();
}

} // namespace dorvel::updater
