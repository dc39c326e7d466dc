#include "DownloadLimit.h"

#include <juce_cryptography/juce_cryptography.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace dorvel::updater
{

namespace
{
    constexpr int readChunkSize = 65536;
    constexpr int outputBufferSize = 32768;
    constexpr int connectionTimeoutMs = 20000;
    constexpr int maxRedirects = 10;

    // A wait for the network is cut into slices of this length, and the caller
    // is asked after each whether to go on: however slowly the server sends, or
    // if it sends nothing, a cancel takes effect within one slice.
    constexpr int cancelPollMs = 100;

    // How long a download that ends waits for its network thread to unwind a
    // read that it cut short: libcurl's read gives up within a second. A read
    // that the system doesn't cut short is left to end by itself.
    constexpr int networkThreadEndWaitMs = 1000;

    // What onProgress gets while the total is unknown: a juce::ProgressBar shows
    // any value outside 0 to 1 as busy.
    constexpr double unknownFraction = -1.0;

    // juce::SHA256 asks its stream for 64 bytes at a time; given the file's own
    // stream that is one system call per 64 bytes, so the file is read through
    // a buffer of this size instead.
    constexpr int hashReadBufferSize = 1 << 20;

    juce::String downloadFailure (const juce::String& assetName, int status)
    {
        if (status >= 400)
            return "Couldn't download " + assetName + " (HTTP " + juce::String (status) + ").";

        return "Couldn't download " + assetName + ".";
    }

    juce::String incompleteDownload (juce::int64 length, juce::int64 size)
    {
        return "The download was incomplete (" + juce::String (length) + " of " + juce::String (size) + " bytes). Try again.";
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

    //==============================================================================
    /** The scheme of an absolute address, as written; empty for a relative one. */
    juce::String schemeOf (const juce::String& address)
    {
        const auto colon = address.indexOfChar (':');

        if (colon <= 0 || ! juce::CharacterFunctions::isLetter (address[0]))
            return {};

        const auto scheme = address.substring (0, colon);
        return scheme.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ? scheme : juce::String();
    }

    /** Only the web's own schemes are fetched: the system's URL streams would
        as readily copy a local file or talk to an FTP server.
    */
    bool isWebAddress (const juce::String& address)
    {
        const auto scheme = schemeOf (address);
        return scheme.equalsIgnoreCase ("http") || scheme.equalsIgnoreCase ("https");
    }

    /** Where a redirect's Location leads from address, an absolute web address. */
    juce::String resolveLocation (const juce::String& address, const juce::String& location)
    {
        if (schemeOf (location).isNotEmpty())
            return location;

        const auto scheme = schemeOf (address);

        if (location.startsWith ("//"))
            return scheme + ":" + location;

        const auto authorityStart = scheme.length() + 3;
        const auto authorityEnd = [&]
        {
            const auto end = address.indexOfAnyOf ("/?#", authorityStart);
            return end < 0 ? address.length() : end;
        }();

        if (location.startsWithChar ('/'))
            return address.substring (0, authorityEnd) + location;

        const auto pathEnd = [&]
        {
            const auto end = address.indexOfAnyOf ("?#", authorityEnd);
            return end < 0 ? address.length() : end;
        }();

        const auto lastSlash = address.substring (0, pathEnd).lastIndexOfChar ('/');
        const auto folder = lastSlash >= authorityEnd ? address.substring (0, lastSlash + 1)
                                                      : address.substring (0, authorityEnd) + "/";
        return folder + location;
    }

    bool isRedirect (int status)
    {
        return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    }

    //==============================================================================
    /** The network side of one download, on a thread of its own.

        juce::URL's streams block in their reads until a whole buffer has come
        or the connection ends, for as long as the server keeps it open, so the
        thread that writes the file only waits for this one in short slices,
        asking its caller in between whether to go on, and a cancel ends the
        stream from there. Both threads share this object, so that the file's
        side may let go of a read that won't be cut short; otherwise it waits
        for this thread's end, which a program that returns just after the
        download must not outlive.

        What arrives is handed over one delivery at a time: whether the
        connection was made, then every chunk, then the end.
    */
    class Transfer final
    {
    public:
        struct Delivery
        {
            enum class Kind { opened, failed, chunk, ended };

            Kind kind;
            juce::String failure;        // failed: the message for the user
            juce::int64 length = -1;     // opened: the length the server told, -1 when none
            juce::MemoryBlock bytes;     // chunk
        };

        Transfer (const Release& release, juce::int64 limitWhenSizeUnknown)
            : address (release.downloadUrl),
              assetName (release.assetName),
              announcedSize (release.size),
              unknownSizeLimit (limitWhenSizeUnknown)
        {
        }

        static std::thread start (const std::shared_ptr<Transfer>& transfer)
        {
            return std::thread ([transfer] { transfer->run(); });
        }

        /** Stops the transfer, then joins its thread when that ends in time. */
        void finish (std::thread& thread)
        {
            stop();

            std::unique_lock<std::mutex> guard (lock);
            const auto ended = changed.wait_for (guard, std::chrono::milliseconds (networkThreadEndWaitMs),
                                                 [this] { return runEnded; });
            guard.unlock();

            if (ended)
                thread.join();
            else
                thread.detach();
        }

        /** The next delivery, or nothing when none came within timeoutMs. */
        std::optional<Delivery> take (int timeoutMs)
        {
            std::unique_lock<std::mutex> guard (lock);

            if (! changed.wait_for (guard, std::chrono::milliseconds (timeoutMs), [this] { return pending.has_value(); }))
                return {};

            auto delivery = std::move (*pending);
            pending.reset();
            changed.notify_all();
            return delivery;
        }

        /** Ends the transfer from the file's side: a connection or read in
            progress is cut short and nothing more is delivered.
        */
        void stop()
        {
            const std::lock_guard<std::mutex> guard (lock);
            stopped = true;

            if (stream != nullptr)
                stream->cancel();

            changed.notify_all();
        }

        /** The most bytes a download of this total may bring. */
        juce::int64 limitFor (juce::int64 total) const noexcept
        {
            return total > 0 ? total : unknownSizeLimit;
        }

        /** The total: the size the release gave, else the length the server told. */
        juce::int64 totalFor (juce::int64 streamLength) const noexcept
        {
            return announcedSize > 0 ? announcedSize : streamLength;
        }

    private:
        //==============================================================================
        void run()
        {
            auto opened = open();
            const auto failed = opened.kind == Delivery::Kind::failed;
            const auto limit = limitFor (totalFor (opened.length));

            if (deliver (std::move (opened)) && ! failed)
                readBody (limit);

            replaceStream (nullptr);
            deliver ({ Delivery::Kind::ended });

            const std::lock_guard<std::mutex> guard (lock);
            runEnded = true;
            changed.notify_all();
        }

        /** Follows redirects one hop at a time, so that every address is checked
            before anything connects to it.
        */
        Delivery open()
        {
            auto hop = address;

            for (int redirects = 0;; ++redirects)
            {
                if (! isWebAddress (hop) || ! replaceStream (makeStream (hop)))
                    return { Delivery::Kind::failed, downloadFailure (assetName, 0) };

                const auto connected = stream->connect (nullptr);
                const auto status = stream->getStatusCode();

                if (! connected || stream->isError() || status >= 400)
                    return { Delivery::Kind::failed, downloadFailure (assetName, status) };

                const auto location = stream->getResponseHeaders()["Location"].trim();

                if (! isRedirect (status))
                    return { Delivery::Kind::opened, {}, stream->getTotalLength() };

                // A redirect's own body is no archive, whether it names no
                // place to go or its Location was lost on the way in.
                if (location.isEmpty())
                    return { Delivery::Kind::failed, downloadFailure (assetName, status) };

                if (redirects == maxRedirects)
                    return { Delivery::Kind::failed, downloadFailure (assetName, status) };

                hop = resolveLocation (hop, location);
            }
        }

        static std::unique_ptr<juce::WebInputStream> makeStream (const juce::String& hop)
        {
            // Taken as it stands: parsing the address would re-encode its query.
            auto made = std::make_unique<juce::WebInputStream> (juce::URL::createWithoutParsing (hop), false);
            made->withExtraHeaders ("User-Agent: Dorvel-Patcher\r\nAccept: application/octet-stream")
                 .withConnectionTimeout (connectionTimeoutMs)
                 .withNumRedirectsToFollow (0);
            return made;
        }

        /** Reads until the end, or until one byte more than limit has come:
            that one is enough to tell that the download is too long.
        */
        void readBody (juce::int64 limit)
        {
            for (juce::int64 arrived = 0; arrived <= limit;)
            {
                juce::MemoryBlock chunk ((size_t) juce::jmin ((juce::int64) readChunkSize, limit + 1 - arrived));
                const auto bytesRead = stream->read (chunk.getData(), (int) chunk.getSize());

                if (bytesRead <= 0)
                    return;

                chunk.setSize ((size_t) bytesRead);
                arrived += bytesRead;

                if (! deliver ({ Delivery::Kind::chunk, {}, -1, std::move (chunk) }))
                    return;
            }
        }

        /** Makes next the stream that stop() cuts short; false once stopped. */
        bool replaceStream (std::unique_ptr<juce::WebInputStream> next)
        {
            std::unique_ptr<juce::WebInputStream> previous;

            {
                const std::lock_guard<std::mutex> guard (lock);

                if (stopped && next != nullptr)
                    return false;

                previous = std::exchange (stream, std::move (next));
            }

            return true;
        }

        /** Waits until the last delivery has been taken; false once stopped. */
        bool deliver (Delivery delivery)
        {
            std::unique_lock<std::mutex> guard (lock);
            changed.wait (guard, [this] { return stopped || ! pending.has_value(); });

            if (stopped)
                return false;

            pending = std::move (delivery);
            changed.notify_all();
            return true;
        }

        //==============================================================================
        const juce::String address, assetName;
        const juce::int64 announcedSize, unknownSizeLimit;

        std::mutex lock;
        std::condition_variable changed;
        std::unique_ptr<juce::WebInputStream> stream;   // set and reset by run() only
        std::optional<Delivery> pending;
        bool stopped = false;
        bool runEnded = false;
    };
}

//==============================================================================
juce::Result downloadAsset (const Release& release, const juce::File& target, const ProgressCallback& onProgress)
{
    return downloadAsset (release, target, onProgress, unknownSizeDownloadLimit);
}

juce::Result downloadAsset (const Release& release, const juce::File& target,
                            const ProgressCallback& onProgress, juce::int64 limitWhenSizeUnknown)
{
    target.getParentDirectory().createDirectory();
    target.deleteFile();

    // Refused before the thread starts, so nothing connects anywhere.
    if (! isWebAddress (release.downloadUrl))
        return juce::Result::fail (downloadFailure (release.assetName, 0));

    const auto transfer = std::make_shared<Transfer> (release, limitWhenSizeUnknown);
    auto networkThread = Transfer::start (transfer);
    const juce::ScopeGuard stopTransfer { [&] { transfer->finish (networkThread); } };

    juce::int64 total = -1;
    juce::int64 written = 0;

    const auto fraction = [&] { return total > 0 ? (double) written / (double) total : unknownFraction; };

    // The next delivery; nothing when onProgress asked to cancel while waiting.
    const auto next = [&]() -> std::optional<Transfer::Delivery>
    {
        for (;;)
        {
            if (auto delivery = transfer->take (cancelPollMs))
                return delivery;

            if (onProgress && ! onProgress (fraction()))
                return {};
        }
    };

    const auto opened = next();

    if (! opened)
        return juce::Result::fail ("Cancelled.");

    if (opened->kind != Transfer::Delivery::Kind::opened)
        return juce::Result::fail (opened->failure);

    auto output = target.createOutputStream (outputBufferSize);

    if (output == nullptr || output->failedToOpen())
        return juce::Result::fail ("Couldn't write " + target.getFullPathName());

    total = transfer->totalFor (opened->length);
    const auto limit = transfer->limitFor (total);

    // What is left of the file goes with the download: a part of the archive,
    // or of something far longer than it, is of no use to anyone.
    const auto discard = [&] (const juce::String& message)
    {
        output.reset();
        target.deleteFile();
        return juce::Result::fail (message);
    };

    for (;;)
    {
        auto delivery = next();

        if (! delivery)
            return discard ("Cancelled.");

        if (delivery->kind != Transfer::Delivery::Kind::chunk)
            break;

        const auto& chunk = delivery->bytes;
        const auto arrived = written + (juce::int64) chunk.getSize();

        if (arrived > limit)
            return discard (total > 0 ? incompleteDownload (arrived, total)
                                      : "The download went on past " + juce::File::descriptionOfSizeInBytes (limit)
                                            + " and was stopped. Try again.");

        if (! output->write (chunk.getData(), chunk.getSize()))
            return diskFull();

        written = arrived;

        if (onProgress && ! onProgress (fraction()))
            return discard ("Cancelled.");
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
