#include "WebExchange.h"

#include <windows.h>
#include <wininet.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dorvel::updater
{

namespace
{
    /** What an exchange shares with its worker thread, which may outlive the
        exchange while WinINet holds on to a call.
    */
    struct Shared
    {
        std::mutex lock;
        std::condition_variable changed;

        HINTERNET session = nullptr, connection = nullptr, request = nullptr;
        bool closed = false;        // the handles are closed and stay so
        bool cancelled = false;

        std::function<bool()> call; // posted to the worker
        bool callDone = false, callSucceeded = false;
        bool ending = false;        // the worker ends once idle

        std::vector<char> readBuffer;   // what the worker's last read brought
        DWORD readCount = 0;

        HINTERNET currentRequest()
        {
            const std::lock_guard<std::mutex> guard (lock);
            return request;
        }

        /** Closing a handle ends a call waiting on it, in whichever thread,
            where the system allows it.
        */
        void closeHandles()
        {
            HINTERNET toClose[3];

            {
                const std::lock_guard<std::mutex> guard (lock);
                closed = true;
                toClose[0] = std::exchange (request, nullptr);
                toClose[1] = std::exchange (connection, nullptr);
                toClose[2] = std::exchange (session, nullptr);
            }

            for (auto* handle : toClose)
                if (handle != nullptr)
                    InternetCloseHandle (handle);
        }
    };

    void work (std::shared_ptr<Shared> shared)
    {
        std::unique_lock<std::mutex> guard (shared->lock);

        for (;;)
        {
            shared->changed.wait (guard, [&] { return shared->ending || shared->call != nullptr; });

            if (shared->call == nullptr)
                return;

            const auto call = std::move (shared->call);
            shared->call = nullptr;
            guard.unlock();

            const auto succeeded = call();

            guard.lock();
            shared->callSucceeded = succeeded;
            shared->callDone = true;
            shared->changed.notify_all();
        }
    }

    /** WinINet's calls that wait on the network block, and not every WinINet
        cuts them short when their handles close, or keeps their time-outs
        (Wine does neither), so they run on a worker thread of the exchange's
        own, under a deadline of the exchange's own: at a cancel, or when a
        call waits past its deadline, the exchange closes its handles and gives
        up on the call at once, leaving the worker to end whenever WinINet lets
        go of it.
    */
    class WinInetExchange final : public WebExchange
    {
    public:
        WinInetExchange (const juce::String& url, const juce::String& headers, int connectionTimeoutMs)
            : address (url), extraHeaders (headers.toWideCharPointer()), timeoutMs (connectionTimeoutMs)
        {
            worker = std::thread (work, shared);
        }

        ~WinInetExchange() override
        {
            {
                const std::lock_guard<std::mutex> guard (shared->lock);
                shared->ending = true;
            }

            shared->changed.notify_all();

            if (gaveUp)
                worker.detach();
            else
                worker.join();

            shared->closeHandles();
        }

        bool open() override
        {
            if (! makeHandles())
                return false;

            const auto sent = runOnWorker ([shared = shared, headers = extraHeaders]
            {
                return HttpSendRequestW (shared->currentRequest(), headers.c_str(), (DWORD) -1L, nullptr, 0) != FALSE;
            });

            if (! sent)
                return false;

            const auto request = shared->currentRequest();
            DWORD code = 0, codeSize = sizeof (code);

            if (! HttpQueryInfoW (request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &code, &codeSize, nullptr))
                return false;

            status = (int) code;

            // Asked for in a buffer of the bound: a longer head is refused.
            juce::HeapBlock<char> rawHead ((size_t) maxResponseHeadBytes * sizeof (WCHAR) + sizeof (WCHAR), true);
            DWORD rawHeadSize = (DWORD) maxResponseHeadBytes * sizeof (WCHAR);

            if (! HttpQueryInfoW (request, HTTP_QUERY_RAW_HEADERS_CRLF, rawHead.getData(), &rawHeadSize, nullptr))
                return false;

            const auto lines = juce::StringArray::fromLines (juce::String (reinterpret_cast<const WCHAR*> (rawHead.getData())));

            for (int i = 1; i < lines.size(); ++i)
                if (lines[i].isNotEmpty())
                    headerLines.add (lines[i]);

            return true;
        }

        int getStatus() const override                      { return status; }
        juce::StringArray getHeaderLines() const override    { return headerLines; }

        int read (void* buffer, int size) override
        {
            // A read waits until it has filled its buffer, so it is given only
            // what has come: the deadline is then for the next bytes, however
            // slowly a body comes, rather than for a whole buffer. The worker
            // reads into a buffer of its own, which stays valid for as long as
            // a call that was given up on may still write to it.
            const auto read = runOnWorker ([shared = shared, size]
            {
                const auto request = shared->currentRequest();
                DWORD available = 0, count = 0;
                shared->readCount = 0;

                if (! InternetQueryDataAvailable (request, &available, 0, 0))
                    return false;

                if (available == 0)
                    return true;

                shared->readBuffer.resize ((size_t) juce::jmin ((DWORD) size, available));

                if (! InternetReadFile (request, shared->readBuffer.data(), (DWORD) shared->readBuffer.size(), &count))
                    return false;

                shared->readCount = count;
                return true;
            });

            if (! read)
                return -1;

            std::memcpy (buffer, shared->readBuffer.data(), shared->readCount);
            return (int) shared->readCount;
        }

        void cancel() override
        {
            {
                const std::lock_guard<std::mutex> guard (shared->lock);
                shared->cancelled = true;
            }

            shared->changed.notify_all();
        }

    private:
        //==============================================================================
        bool makeHandles()
        {
            WCHAR host[1024] = {}, path[8192] = {}, extra[8192] = {};
            URL_COMPONENTSW parts {};
            parts.dwStructSize = sizeof (parts);
            parts.lpszHostName = host;
            parts.dwHostNameLength = (DWORD) juce::numElementsInArray (host);
            parts.lpszUrlPath = path;
            parts.dwUrlPathLength = (DWORD) juce::numElementsInArray (path);
            parts.lpszExtraInfo = extra;
            parts.dwExtraInfoLength = (DWORD) juce::numElementsInArray (extra);

            if (! InternetCrackUrlW (address.toWideCharPointer(), 0, 0, &parts))
                return false;

            const auto secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
            const auto target = juce::String (path) + juce::String (extra);
            const auto flags = INTERNET_FLAG_NO_AUTO_REDIRECT | INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE
                             | INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_UI | (secure ? INTERNET_FLAG_SECURE : 0);

            // A session of its own, so that closing it ends everything the
            // exchange holds, whatever WinINet shares between requests. None
            // of these calls waits on the network.
            return keep (shared->session, InternetOpenW (L"Dorvel-Patcher", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0))
                && keep (shared->connection, InternetConnectW (shared->session, host, parts.nPort, nullptr, nullptr,
                                                               INTERNET_SERVICE_HTTP, 0, 0))
                && keep (shared->request, HttpOpenRequestW (shared->connection, L"GET",
                                                            target.isEmpty() ? L"/" : target.toWideCharPointer(),
                                                            nullptr, nullptr, nullptr, (DWORD) flags, 0));
        }

        /** Takes a new handle, with the time-outs set on it; false when there
            is none or the exchange was cancelled meanwhile.
        */
        bool keep (HINTERNET& slot, HINTERNET made)
        {
            if (made == nullptr)
                return false;

            // Each level is given them: WinINets read them from the session,
            // the connection or the request. They let a call that was given up
            // on end by itself where closing its handles doesn't end it.
            DWORD timeout = (DWORD) timeoutMs;

            for (const auto option : { INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT,
                                       INTERNET_OPTION_RECEIVE_TIMEOUT, INTERNET_OPTION_DATA_SEND_TIMEOUT,
                                       INTERNET_OPTION_DATA_RECEIVE_TIMEOUT })
                InternetSetOptionW (made, (DWORD) option, &timeout, sizeof (timeout));

            const std::lock_guard<std::mutex> guard (shared->lock);

            if (shared->cancelled || shared->closed)
            {
                InternetCloseHandle (made);
                return false;
            }

            slot = made;
            return true;
        }

        /** Runs a call that may wait on the network on the worker; false when
            it failed, was cancelled or waited past the deadline.
        */
        bool runOnWorker (std::function<bool()> call)
        {
            std::unique_lock<std::mutex> guard (shared->lock);

            if (gaveUp || shared->cancelled || shared->closed)
                return false;

            shared->call = std::move (call);
            shared->callDone = false;
            shared->changed.notify_all();

            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
            shared->changed.wait_until (guard, deadline, [this] { return shared->callDone || shared->cancelled; });

            if (shared->callDone)
                return shared->callSucceeded && ! shared->cancelled;

            gaveUp = true;
            guard.unlock();
            shared->closeHandles();
            return false;
        }

        //==============================================================================
        const juce::String address;
        const std::wstring extraHeaders;
        const int timeoutMs;

        const std::shared_ptr<Shared> shared = std::make_shared<Shared>();
        std::thread worker;
        bool gaveUp = false;

        int status = 0;
        juce::StringArray headerLines;
    };
}

std::unique_ptr<WebExchange> WebExchange::create (const juce::String& address, const juce::String& extraHeaders,
                                                  int connectionTimeoutMs)
{
    return std::make_unique<WinInetExchange> (address, extraHeaders, connectionTimeoutMs);
}

} // namespace dorvel::updater
