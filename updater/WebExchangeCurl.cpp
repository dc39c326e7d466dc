#include "WebExchange.h"

#include <curl/curl.h>

#include <atomic>

namespace dorvel::updater
{

namespace
{
    // libcurl is driven in waits of at most this long, so that a cancel or a
    // deadline is seen even while nothing arrives.
    constexpr int pollSliceMs = 100;

    // A body that brings less than this many bytes a second for as long as the
    // connection time-out has stalled.
    constexpr long stalledBytesPerSecond = 100;

    void initialiseLibcurlOnce()
    {
        // Never cleaned up: a resolver that a cancel let go of may still be
        // ending when the process does.
        static const auto initialised = curl_global_init (CURL_GLOBAL_DEFAULT);
        juce::ignoreUnused (initialised);
    }

    class CurlExchange final : public WebExchange
    {
    public:
        CurlExchange (const juce::String& address, const juce::String& extraHeaders, int connectionTimeoutMs)
            : timeoutMs (connectionTimeoutMs)
        {
            initialiseLibcurlOnce();
            multi = curl_multi_init();
            easy = curl_easy_init();

            for (const auto& line : juce::StringArray::fromLines (extraHeaders))
                if (line.isNotEmpty())
                    headerList = curl_slist_append (headerList, line.toRawUTF8());

            configured = multi != nullptr && easy != nullptr && configure (address);
        }

        ~CurlExchange() override
        {
            // With CURLOPT_QUICK_EXIT, removing a transfer that is still
            // looking up its host lets go of the resolver instead of waiting
            // for it: a slow name lookup can't hold the end of the exchange.
            if (added)
                curl_multi_remove_handle (multi, easy);

            if (easy != nullptr)
                curl_easy_cleanup (easy);

            if (multi != nullptr)
                curl_multi_cleanup (multi);

            curl_slist_free_all (headerList);
        }

        bool open() override
        {
            if (! configured || curl_multi_add_handle (multi, easy) != CURLM_OK)
                return false;

            added = true;
            const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
            runUntil ([this] { return headComplete; }, deadline);
            return headComplete && ! cancelled;
        }

        int getStatus() const override                      { return status; }
        juce::StringArray getHeaderLines() const override    { return headerLines; }

        int read (void* buffer, int size) override
        {
            runUntil ([this] { return body.getSize() > 0; }, 0);

            if (cancelled)
                return -1;

            if (body.getSize() > 0)
            {
                const auto count = juce::jmin ((size_t) size, body.getSize());
                std::memcpy (buffer, body.getData(), count);
                body.removeSection (0, count);
                return (int) count;
            }

            return ended && result == CURLE_OK ? 0 : -1;
        }

        void cancel() override
        {
            cancelled = true;

            if (multi != nullptr)
                curl_multi_wakeup (multi);
        }

    private:
        bool configure (const juce::String& address)
        {
            const auto timeoutSeconds = (long) (timeoutMs + 999) / 1000;

            return curl_easy_setopt (easy, CURLOPT_URL, address.toRawUTF8()) == CURLE_OK
                && curl_easy_setopt (easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK
                && curl_easy_setopt (easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK
                && curl_easy_setopt (easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK
                && curl_easy_setopt (easy, CURLOPT_QUICK_EXIT, 1L) == CURLE_OK
                && curl_easy_setopt (easy, CURLOPT_HTTPHEADER, headerList) == CURLE_OK
                && curl_easy_setopt (easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK
                && curl_easy_setopt (easy, CURLOPT_CONNECTTIMEOUT_MS, (long) timeoutMs) == CURLE_OK
                && curl_easy_setopt (easy, CURLOPT_LOW_SPEED_LIMIT, stalledBytesPerSecond) == CURLE_OK
                && curl_easy_setopt (easy, CURLOPT_LOW_SPEED_TIME, timeoutSeconds) == CURLE_OK
                && curl_easy_setopt (easy, CURLOPT_HEADERFUNCTION, receiveHeader) == CURLE_OK
                && curl_easy_setopt (easy, CURLOPT_HEADERDATA, this) == CURLE_OK
                && curl_easy_setopt (easy, CURLOPT_WRITEFUNCTION, receiveBody) == CURLE_OK
                && curl_easy_setopt (easy, CURLOPT_WRITEDATA, this) == CURLE_OK;
        }

        /** Drives the transfer until done() holds, it has ended, it is
            cancelled, or deadline (a millisecond counter; 0: none) has passed.
        */
        template <typename Done>
        void runUntil (Done done, juce::uint32 deadline)
        {
            while (! done() && ! ended && ! cancelled)
            {
                int running = 0;

                if (curl_multi_perform (multi, &running) != CURLM_OK)
                {
                    endWith (CURLE_FAILED_INIT);
                    return;
                }

                int queued = 0;

                while (const auto* message = curl_multi_info_read (multi, &queued))
                    if (message->msg == CURLMSG_DONE)
                        endWith (message->data.result);

                if (done() || ended)
                    return;

                if (deadline != 0 && (juce::int32) (juce::Time::getMillisecondCounter() - deadline) >= 0)
                {
                    endWith (CURLE_OPERATION_TIMEDOUT);
                    return;
                }

                curl_multi_poll (multi, nullptr, 0, pollSliceMs, nullptr);
            }
        }

        void endWith (CURLcode code)
        {
            ended = true;
            result = code;
        }

        /** Each line of each head that arrives, the status line first. A head
            that passes the bound ends the transfer.
        */
        static size_t receiveHeader (char* data, size_t size, size_t count, void* exchange)
        {
            auto& self = *static_cast<CurlExchange*> (exchange);
            const auto length = size * count;

            self.headBytes += length;

            if (self.headBytes > (size_t) maxResponseHeadBytes)
                return 0;

            const auto line = juce::String::fromUTF8 (data, (int) length).trimCharactersAtEnd ("\r\n");

            if (line.startsWith ("HTTP/"))
            {
                // An interim answer (100 Continue) has a head of its own
                // before the real one.
                self.status = line.fromFirstOccurrenceOf (" ", false, false).getIntValue();
                self.headerLines.clear();
            }
            else if (line.isEmpty())
            {
                self.headComplete = self.status >= 200;
            }
            else
            {
                self.headerLines.add (line);
            }

            return length;
        }

        static size_t receiveBody (char* data, size_t size, size_t count, void* exchange)
        {
            auto& self = *static_cast<CurlExchange*> (exchange);
            self.body.append (data, size * count);
            return size * count;
        }

        const int timeoutMs;
        CURLM* multi = nullptr;
        CURL* easy = nullptr;
        curl_slist* headerList = nullptr;
        bool configured = false, added = false;

        std::atomic<bool> cancelled { false };
        bool ended = false;
        CURLcode result = CURLE_OK;

        size_t headBytes = 0;
        int status = 0;
        juce::StringArray headerLines;
        bool headComplete = false;

        // What a step of libcurl brought that read() hasn't taken yet: at most
        // one receive buffer, since libcurl is stepped only when this is empty.
        juce::MemoryBlock body;
    };
}

std::unique_ptr<WebExchange> WebExchange::create (const juce::String& address, const juce::String& extraHeaders,
                                                  int connectionTimeoutMs)
{
    return std::make_unique<CurlExchange> (address, extraHeaders, connectionTimeoutMs);
}

} // namespace dorvel::updater
