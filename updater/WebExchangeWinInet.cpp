#include "WebExchange.h"

#include <windows.h>
#include <wininet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace dorvel::updater
{

namespace
{
    /** WinINet's calls block, and its own time-outs aren't honoured everywhere
        (Wine ignores them), so each exchange keeps a deadline of its own: a
        watcher thread closes the exchange's handles, which ends the call in
        progress, when a call runs past it or a cancel comes.
    */
    class WinInetExchange final : public WebExchange
    {
    public:
        WinInetExchange (const juce::String& url, const juce::String& headers, int connectionTimeoutMs)
            : address (url), extraHeaders (headers), timeoutMs (connectionTimeoutMs)
        {
            watcher = std::thread ([this] { watch(); });
        }

        ~WinInetExchange() override
        {
            {
                const std::lock_guard<std::mutex> guard (lock);
                ending = true;
            }

            changed.notify_all();
            watcher.join();
            closeHandles();
        }

        bool open() override
        {
            if (! makeHandles())
                return false;

            const auto headers = extraHeaders.toWideCharPointer();

            if (! blocking ([&] { return HttpSendRequestW (handle (request), headers, (DWORD) -1L, nullptr, 0) != FALSE; }))
                return false;

            DWORD code = 0, codeSize = sizeof (code);

            if (! HttpQueryInfoW (handle (request), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &code, &codeSize, nullptr))
                return false;

            status = (int) code;

            // Asked for in a buffer of the bound: a longer head is refused.
            juce::HeapBlock<char> rawHead ((size_t) maxResponseHeadBytes * sizeof (WCHAR) + sizeof (WCHAR), true);
            DWORD rawHeadSize = (DWORD) maxResponseHeadBytes * sizeof (WCHAR);

            if (! HttpQueryInfoW (handle (request), HTTP_QUERY_RAW_HEADERS_CRLF, rawHead.getData(), &rawHeadSize, nullptr))
                return false;

            const auto lines = juce::StringArray::fromLines (juce::String (reinterpret_cast<const WCHAR*> (rawHead.getData())));

            for (int i = 1; i < lines.size(); ++i)
                if (lines[i].isNotEmpty())
                    headerLines.add (lines[i]);

            return ! cancelled;
        }

        int getStatus() const override                      { return status; }
        juce::StringArray getHeaderLines() const override    { return headerLines; }

        int read (void* buffer, int size) override
        {
            // A read waits until it has filled its buffer, so it is given only
            // what has come: the deadline is then for the next bytes, however
            // slowly a body comes, rather than for a whole buffer.
            DWORD available = 0, count = 0;

            if (! blocking ([&] { return InternetQueryDataAvailable (handle (request), &available, 0, 0) != FALSE; }))
                return -1;

            if (available == 0)
                return cancelled ? -1 : 0;

            if (! blocking ([&] { return InternetReadFile (handle (request), buffer, juce::jmin ((DWORD) size, available), &count) != FALSE; }))
                return -1;

            return cancelled ? -1 : (int) count;
        }

        void cancel() override
        {
            {
                const std::lock_guard<std::mutex> guard (lock);
                cancelled = true;
            }

            changed.notify_all();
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

            // A session of its own, so that closing it ends everything the
            // exchange holds, whatever WinINet shares between requests.
            return keep (session, InternetOpenW (L"Dorvel-Patcher", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0))
                && keep (connection, InternetConnectW (handle (session), host, parts.nPort, nullptr, nullptr,
                                                       INTERNET_SERVICE_HTTP, 0, 0))
                && keep (request, HttpOpenRequestW (handle (connection), L"GET",
                                                    target.isEmpty() ? L"/" : target.toWideCharPointer(),
                                                    nullptr, nullptr, nullptr,
                                                    INTERNET_FLAG_NO_AUTO_REDIRECT | INTERNET_FLAG_RELOAD
                                                        | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_COOKIES
                                                        | INTERNET_FLAG_NO_UI | (secure ? INTERNET_FLAG_SECURE : 0),
                                                    0));
        }

        /** Takes a new handle, with the time-outs set on it; false when there
            is none or the exchange was cancelled meanwhile.
        */
        bool keep (HINTERNET& slot, HINTERNET made)
        {
            if (made == nullptr)
                return false;

            // Each level is given them: some WinINets read them from the
            // session, some from the connection or the request.
            DWORD timeout = (DWORD) timeoutMs;

            for (const auto option : { INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT,
                                       INTERNET_OPTION_RECEIVE_TIMEOUT, INTERNET_OPTION_DATA_SEND_TIMEOUT,
                                       INTERNET_OPTION_DATA_RECEIVE_TIMEOUT })
                InternetSetOptionW (made, (DWORD) option, &timeout, sizeof (timeout));

            const std::lock_guard<std::mutex> guard (lock);

            if (cancelled || closed)
            {
                InternetCloseHandle (made);
                return false;
            }

            slot = made;
            return true;
        }

        HINTERNET handle (HINTERNET& slot)
        {
            const std::lock_guard<std::mutex> guard (lock);
            return slot;
        }

        /** Runs a call that may wait on the network under the deadline. */
        template <typename Call>
        bool blocking (Call call)
        {
            {
                const std::lock_guard<std::mutex> guard (lock);

                if (cancelled || closed)
                    return false;

                busyUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
                busy = true;
            }

            changed.notify_all();
            const auto succeeded = call();

            const std::lock_guard<std::mutex> guard (lock);
            busy = false;
            return succeeded && ! closed;
        }

        /** The watcher: closes the handles at a cancel, or when a call has
            waited past its deadline.
        */
        void watch()
        {
            std::unique_lock<std::mutex> guard (lock);

            while (! ending)
            {
                if (cancelled || (busy && std::chrono::steady_clock::now() >= busyUntil))
                {
                    guard.unlock();
                    closeHandles();
                    guard.lock();
                    changed.wait (guard, [this] { return ending; });
                    break;
                }

                if (busy)
                    changed.wait_until (guard, busyUntil);
                else
                    changed.wait (guard);
            }
        }

        /** Closing a handle ends any call waiting on it, in whichever thread. */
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

            for (auto* h : toClose)
                if (h != nullptr)
                    InternetCloseHandle (h);
        }

        //==============================================================================
        const juce::String address, extraHeaders;
        const int timeoutMs;

        std::mutex lock;
        std::condition_variable changed;
        HINTERNET session = nullptr, connection = nullptr, request = nullptr;
        std::chrono::steady_clock::time_point busyUntil;
        bool busy = false, closed = false, ending = false;
        std::atomic<bool> cancelled { false };
        std::thread watcher;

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
