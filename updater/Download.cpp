#include "DownloadLimit.h"
#include "WebFetch.h"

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

    // How long a download that ends waits for its network thread to end: every
    // wait there gives up within a slice once cancelled. A call that the system
    // won't cut short is left to end by itself.
    constexpr int networkThreadEndWaitMs = 500;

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

    juce::String largerThanTheRelease (juce::int64 size)
    {
        return "The download was larger than the release says (more than " + juce::String (size) + " bytes). Try again.";
    }

    const juce::String diskFull { "Couldn't write the download (is the disk full?)." };

    /** A stream that ends early once keepGoing says false: juce::SHA256 reads
        its stream to the end in one call, and a large file takes seconds.
    */
    class StoppableInputStream final : public juce::InputStream
    {
    public:
        StoppableInputStream (juce::InputStream& sourceToUse, const std::function<bool()>& keepGoingToUse)
            : source (sourceToUse), keepGoing (keepGoingToUse) {}

        juce::int64 getTotalLength() override       { return source.getTotalLength(); }
        bool isExhausted() override                 { return stopped || source.isExhausted(); }
        juce::int64 getPosition() override          { return source.getPosition(); }
        bool setPosition (juce::int64 position) override  { return source.setPosition (position); }

        int read (void* destBuffer, int maxBytesToRead) override
        {
            stopped = stopped || ! keepGoing();
            return stopped ? 0 : source.read (destBuffer, maxBytesToRead);
        }

        bool wasStopped() const noexcept            { return stopped; }

    private:
        juce::InputStream& source;
        const std::function<bool()>& keepGoing;
        bool stopped = false;
    };

    /** The file's SHA-256 as 64 lower-case hex digits; empty when it can't be
        opened or keepGoing said false before the end.
    */
    juce::String sha256Of (const juce::File& file, const std::function<bool()>& keepGoing)
    {
        juce::FileInputStream fileStream (file);

        if (fileStream.failedToOpen())
            return {};

        juce::BufferedInputStream buffered (fileStream, hashReadBufferSize);
        StoppableInputStream stoppable (buffered, keepGoing);
        const auto digest = juce::SHA256 (stoppable).toHexString();
        return stoppable.wasStopped() ? juce::String() : digest;
    }

    //==============================================================================
    /** The network side of one download, on a thread of its own.

        A read from the network waits for as long as the server keeps the
        connection open and silent, so the thread that writes the file only
        waits for this one in short slices, asking its caller in between
        whether to go on. The connection, every wait on
        it and its end all happen on this thread; the file's side only asks for
        a cancel, which never waits on the network, and then waits a moment for
        this thread's end, which a program that returns just after the
        download must not outlive.

        What arrives is handed over one delivery at a time: whether the
        connection was made, then every chunk, then how the body ended.
    */
    class Transfer final
    {
    public:
        struct Delivery
        {
            enum class Kind { opened, failed, chunk, ended, cutOff };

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

        /** Ends the transfer from the file's side: a connection, name lookup or
            read in progress gives up soon, and nothing more is delivered.
        */
        void stop()
        {
            const std::lock_guard<std::mutex> guard (lock);
            stopped = true;

            if (fetch != nullptr)
                fetch->cancel();

            changed.notify_all();
        }

        /** The total: the size the release gave, else the length the server told. */
        juce::int64 totalFor (juce::int64 streamLength) const noexcept
        {
            return announcedSize > 0 ? announcedSize : streamLength;
        }

        /** The most bytes a download of this total may bring. The server's
            length is no bound of ours: past the bound for an unknown size, it
            only says how far the download would go on.
        */
        juce::int64 limitFor (juce::int64 total) const noexcept
        {
            if (announcedSize > 0)
                return announcedSize;

            return total > 0 ? juce::jmin (total, unknownSizeLimit) : unknownSizeLimit;
        }

    private:
        //==============================================================================
        void run()
        {
            WebFetch web ("User-Agent: Dorvel-Patcher\r\nAccept: application/octet-stream",
                          connectionTimeoutMs, maxRedirects);

            {
                const std::lock_guard<std::mutex> guard (lock);
                fetch = &web;

                if (stopped)
                    web.cancel();
            }

            auto opened = open (web);
            const auto failed = opened.kind == Delivery::Kind::failed;
            const auto limit = limitFor (totalFor (opened.length));
            auto ending = Delivery::Kind::ended;

            if (deliver (std::move (opened)) && ! failed)
                ending = readBody (web, limit);

            {
                const std::lock_guard<std::mutex> guard (lock);
                fetch = nullptr;
            }

            deliver ({ ending });

            const std::lock_guard<std::mutex> guard (lock);
            runEnded = true;
            changed.notify_all();
        }

        Delivery open (WebFetch& web)
        {
            if (! web.open (address))
                return { Delivery::Kind::failed, downloadFailure (assetName, web.getStatus()) };

            const auto status = web.getStatus();

            // A redirect's own body is no archive: one that names no place to
            // go fails here.
            if (status >= 400 || WebFetch::isRedirect (status))
                return { Delivery::Kind::failed, downloadFailure (assetName, status) };

            return { Delivery::Kind::opened, {}, web.getContentLength() };
        }

        /** Reads until the end, or until one byte more than limit has come:
            that one is enough to tell that the download is too long. Says how
            the body ended.
        */
        Delivery::Kind readBody (WebFetch& web, juce::int64 limit)
        {
            for (juce::int64 arrived = 0; arrived <= limit;)
            {
                juce::MemoryBlock chunk ((size_t) juce::jmin ((juce::int64) readChunkSize, limit + 1 - arrived));
                const auto bytesRead = web.read (chunk.getData(), (int) chunk.getSize());

                if (bytesRead == 0)
                    return Delivery::Kind::ended;

                if (bytesRead < 0)
                    return Delivery::Kind::cutOff;

                chunk.setSize ((size_t) bytesRead);
                arrived += bytesRead;

                if (! deliver ({ Delivery::Kind::chunk, {}, -1, std::move (chunk) }))
                    break;
            }

            return Delivery::Kind::ended;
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
        WebFetch* fetch = nullptr;      // run()'s own, while stop() may reach it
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
        return juce::Result::fail (cancelledMessage());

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

    const auto tooLong = [&]() -> juce::String
    {
        if (release.size > 0)
            return largerThanTheRelease (release.size);

        if (limit == total)
            return "The download was larger than the server said (more than " + juce::String (limit) + " bytes). Try again.";

        return "The download went on past " + juce::File::descriptionOfSizeInBytes (limit) + " and was stopped. Try again.";
    };

    for (;;)
    {
        auto delivery = next();

        if (! delivery)
            return discard (cancelledMessage());

        if (delivery->kind == Transfer::Delivery::Kind::cutOff)
            return discard (total > 0 ? incompleteDownload (written, total)
                                      : downloadFailure (release.assetName, 0));

        if (delivery->kind != Transfer::Delivery::Kind::chunk)
            break;

        const auto& chunk = delivery->bytes;
        const auto arrived = written + (juce::int64) chunk.getSize();

        if (arrived > limit)
            return discard (tooLong());

        if (! output->write (chunk.getData(), chunk.getSize()))
            return discard (diskFull);

        written = arrived;

        if (onProgress && ! onProgress (fraction()))
            return discard (cancelledMessage());
    }

    output->flush();

    // The last bytes sit in the output buffer until this flush; a disk that
    // fills up now must not pass for a complete download.
    if (output->getStatus().failed())
        return discard (diskFull);

    if (written == 0)
        return juce::Result::fail ("The download was empty. Try again.");

    // A server that closes before the length it told, or before the release's
    // size, has sent a part of the archive, however cleanly it closed.
    if (total > 0 && written < total)
        return discard (incompleteDownload (written, total));

    return juce::Result::ok();
}

//==============================================================================
juce::Result verifyDownload (const Release& release, const juce::File& file)
{
    return verifyDownload (release, file, [] { return true; });
}

juce::Result verifyDownload (const Release& release, const juce::File& file, const std::function<bool()>& keepGoing)
{
    if (release.size > 0)
    {
        const auto length = file.getSize();

        if (length < release.size)
            return juce::Result::fail (incompleteDownload (length, release.size));

        if (length > release.size)
            return juce::Result::fail (largerThanTheRelease (release.size));
    }

    // A file that can't be opened has no digest and so never matches, not even
    // a digest of all zeros.
    if (release.sha256.isNotEmpty() && sha256Of (file, keepGoing) != release.sha256)
        return juce::Result::fail (keepGoing() ? "The download doesn't match GitHub's checksum. Try again." : cancelledMessage());

    return juce::Result::ok();
}

} // namespace dorvel::updater
