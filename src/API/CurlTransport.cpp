#include "API/CurlTransport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <curl/curl.h>

#include "API/RequestCancelled.h"
#include "API/TransportError.h"
#include "Logging/FileLogger.h"

namespace corvane {
namespace {

// Foundation-like request defaults: 60 s without progress ends a request (a whole-transfer limit
// would cut large files on slow links). Redirects are never followed: a followed 302 turns a POST
// into a GET and a 307 sends an upload again, so the caller sees the 3xx itself.
constexpr long kTimeoutSeconds = 60;
constexpr long kReceiveBufferBytes = 256 * 1024;
constexpr long kSendBufferBytes = 512 * 1024;
constexpr std::size_t kMaxIdleHandles = 16;
// A body up to this size goes out from memory with the request's head, in one send: libcurl
// sends a body it pulls through the read callback on its own, after the head, and a small
// request then costs the sender and the server a second segment to pass on and to wake for.
// The size is libcurl's own limit for sending a body with the head.
constexpr std::uint64_t kInlineBodyBytes = 64 * 1024;

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// One transfer handle and the multi handle that drives it. The multi handle keeps the open
// connections between requests and lets another thread wake a request that waits.
struct Handles {
    EasyHandle easy;
    MultiHandle multi;
};

// How long a request waits for its sockets at most before it looks at its limits again; a
// cancellation wakes it at once.
constexpr std::chrono::milliseconds kLongestWait(1000);

struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

void initialiseCurlOnce()
{
    // libcurl's global set-up is not safe to race; a function-local static runs it once.
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK) {
        throw TransportError::fromLibrary(result, curl_easy_strerror(result));
    }
}

// State shared with the libcurl callbacks of one transfer.
struct Exchange {
    const HttpRequest* request = nullptr;
    CURL* handle = nullptr;
    std::exception_ptr failure;
    bool headSeen = false;
    // Time spent in the request's own callbacks with the bytes (paced by the user's bandwidth
    // limit, written to disk): the server's throughput is not to blame for it.
    std::chrono::steady_clock::duration callerTime{};
};

// Counts the time until it goes as the caller's.
class CallerTime {
public:
    explicit CallerTime(Exchange& exchange)
        : m_exchange(exchange), m_start(std::chrono::steady_clock::now())
    {
    }
    ~CallerTime() { m_exchange.callerTime += std::chrono::steady_clock::now() - m_start; }
    CallerTime(const CallerTime&) = delete;
    CallerTime& operator=(const CallerTime&) = delete;

private:
    Exchange& m_exchange;
    const std::chrono::steady_clock::time_point m_start;
};

// Tells the request its answer's head, once, before the first body bytes.
void announceHead(Exchange& exchange, long status)
{
    if (exchange.headSeen) {
        return;
    }
    exchange.headSeen = true;
    if (!exchange.request->head) {
        return;
    }
    curl_off_t length = -1;
    std::optional<std::uint64_t> contentLength;
    if (curl_easy_getinfo(exchange.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
            CURLE_OK &&
        length >= 0) {
        contentLength = static_cast<std::uint64_t>(length);
    }
    exchange.request->head(status, contentLength);
}

size_t onReceive(char* data, size_t size, size_t count, void* context)
{
    auto* exchange = static_cast<Exchange*>(context);
    const size_t length = size * count;
    try {
        long status = 0;
        curl_easy_getinfo(exchange->handle, CURLINFO_RESPONSE_CODE, &status);
        const CallerTime callerTime(*exchange);
        announceHead(*exchange, status);
        if (exchange->request->receive) {
            exchange->request->receive(status, std::string_view(data, length));
        }
        return length;
    } catch (...) {
        exchange->failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
}

size_t onSend(char* buffer, size_t size, size_t count, void* context)
{
    auto* exchange = static_cast<Exchange*>(context);
    try {
        const CallerTime callerTime(*exchange);
        return exchange->request->readBody(buffer, size * count);
    } catch (...) {
        exchange->failure = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
}

int onSeek(void* context, curl_off_t offset, int origin)
{
    auto* exchange = static_cast<Exchange*>(context);
    if (offset != 0 || origin != SEEK_SET || !exchange->request->rewindBody) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    try {
        exchange->request->rewindBody();
        return CURL_SEEKFUNC_OK;
    } catch (...) {
        exchange->failure = std::current_exception();
        return CURL_SEEKFUNC_FAIL;
    }
}

void check(CURLcode result)
{
    if (result != CURLE_OK) {
        throw TransportError::fromLibrary(result, curl_easy_strerror(result));
    }
}

void checkMulti(CURLMcode result)
{
    if (result != CURLM_OK) {
        throw TransportError(CURLE_FAILED_INIT, transportFailureText(CURLE_FAILED_INIT),
                             curl_multi_strerror(result));
    }
}

// Options that every request shares, set once per handle. Handles are reused without
// curl_easy_reset(): a reset handle refuses a new receive buffer size in this libcurl.
void configure(CURL* curl)
{
    CURLcode result = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (result == CURLE_OK) {
            result = curl_easy_setopt(curl, option, value);
        }
    };
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_CONNECTTIMEOUT, kTimeoutSeconds);
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, kTimeoutSeconds);
    set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    set(CURLOPT_UPLOAD_BUFFERSIZE, kSendBufferBytes);
    set(CURLOPT_WRITEFUNCTION, onReceive);
    set(CURLOPT_READFUNCTION, onSend);
    set(CURLOPT_SEEKFUNCTION, onSeek);
    check(result);
}

// A small POST body, pulled whole before the request starts; empty for any other request.
std::string inlineBody(const HttpRequest& request)
{
    std::string body;
    if (!request.post || request.bodySize > kInlineBodyBytes) {
        return body;
    }
    body.resize(static_cast<std::size_t>(request.bodySize));
    std::size_t filled = 0;
    while (filled < body.size()) {
        const std::size_t count = request.readBody(body.data() + filled, body.size() - filled);
        if (count == 0) {
            throw TransportError(CURLE_READ_ERROR, transportFailureText(CURLE_READ_ERROR),
                                 "The request body ended before its size");
        }
        filled += count;
    }
    return body;
}

// Points the handle at one request's data; with `request` null, at nothing again. A POST
// sends `body` when it is not empty and pulls its body through the read callback otherwise.
CURLcode bind(CURL* curl, const HttpRequest* request, const std::string& body, Exchange* exchange,
              curl_slist* headers, char* errorText)
{
    CURLcode result = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (result == CURLE_OK) {
            result = curl_easy_setopt(curl, option, value);
        }
    };
    set(CURLOPT_URL, request ? request->url.c_str() : nullptr);
    set(CURLOPT_ERRORBUFFER, errorText);
    set(CURLOPT_HTTPHEADER, headers);
    set(CURLOPT_WRITEDATA, exchange);
    set(CURLOPT_READDATA, exchange);
    set(CURLOPT_SEEKDATA, exchange);
    set(CURLOPT_POSTFIELDS, body.empty() ? nullptr : body.data());
    set(CURLOPT_TIMEOUT_MS, request ? static_cast<long>(request->deadline.count()) : 0L);
    if (request && request->post) {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request->bodySize));
    } else {
        set(CURLOPT_HTTPGET, 1L);
    }
    return result;
}

}  // namespace

struct CurlTransport::Impl {
    std::mutex mutex;
    std::vector<Handles> idle;  // guarded by mutex
    std::set<CURLM*> busy;      // the multi handles of requests under way; guarded by mutex
    // Raised by each cancellation: a request that began under an older value is cancelled.
    std::atomic<std::uint64_t> cancellations{0};

    Handles checkOut()
    {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                Handles handles = std::move(idle.back());
                idle.pop_back();
                return handles;
            }
        }
        Handles handles{EasyHandle(curl_easy_init()), MultiHandle(curl_multi_init())};
        if (!handles.easy || !handles.multi) {
            throw TransportError::fromLibrary(CURLE_FAILED_INIT,
                                              curl_easy_strerror(CURLE_FAILED_INIT));
        }
        configure(handles.easy.get());
        return handles;
    }

    // The handles keep their open connections and DNS cache for the next request.
    void checkIn(Handles handles)
    {
        if (bind(handles.easy.get(), nullptr, {}, nullptr, nullptr, nullptr) != CURLE_OK) {
            return;
        }
        std::lock_guard lock(mutex);
        if (idle.size() < kMaxIdleHandles) {
            idle.push_back(std::move(handles));
        }
    }

    // Registers a request's multi handle for cancellation wake-ups while it lives.
    class Busy {
    public:
        Busy(Impl& impl, CURLM* multi) : m_impl(impl), m_multi(multi)
        {
            std::lock_guard lock(m_impl.mutex);
            m_impl.busy.insert(m_multi);
        }
        ~Busy()
        {
            std::lock_guard lock(m_impl.mutex);
            m_impl.busy.erase(m_multi);
        }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

    private:
        Impl& m_impl;
        CURLM* m_multi;
    };

    void cancelAll()
    {
        ++cancellations;
        std::lock_guard lock(mutex);
        for (CURLM* multi : busy) {
            curl_multi_wakeup(multi);
        }
    }
};

namespace {

// Why a transfer ended before libcurl finished it.
enum class Interruption { none, cancelled, tooSlow };

// Watches one transfer's throughput: it fails when too few bytes moved in a window.
class RateFloor {
public:
    RateFloor(CURL* curl, const HttpRequest& request)
        : m_curl(curl), m_window(request.rateWindow),
          m_required(request.minimumRate * static_cast<std::uint64_t>(m_window.count()) / 1000),
          m_windowEnd(Clock::now() + m_window)
    {
    }

    bool active() const { return m_required > 0; }

    // The window is that much longer: time the transfer did not wait for the other side.
    void excuse(std::chrono::steady_clock::duration duration) { m_windowEnd += duration; }

    // False when the window that just ended moved too little.
    bool holds()
    {
        if (!active() || Clock::now() < m_windowEnd) {
            return true;
        }
        const std::uint64_t moved = bytesMoved();
        const bool enough = moved - m_movedAtWindowStart >= m_required;
        m_movedAtWindowStart = moved;
        m_windowEnd = Clock::now() + m_window;
        return enough;
    }

    std::chrono::milliseconds untilCheck() const
    {
        if (!active()) {
            return kLongestWait;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(m_windowEnd - Clock::now());
        return std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(0),
                          kLongestWait);
    }

private:
    using Clock = std::chrono::steady_clock;

    std::uint64_t bytesMoved() const
    {
        curl_off_t sent = 0;
        curl_off_t received = 0;
        curl_easy_getinfo(m_curl, CURLINFO_SIZE_UPLOAD_T, &sent);
        curl_easy_getinfo(m_curl, CURLINFO_SIZE_DOWNLOAD_T, &received);
        return static_cast<std::uint64_t>(sent) + static_cast<std::uint64_t>(received);
    }

    CURL* const m_curl;
    const std::chrono::milliseconds m_window;
    const std::uint64_t m_required;
    Clock::time_point m_windowEnd;
    std::uint64_t m_movedAtWindowStart = 0;
};

// Drives the transfer of `curl` on `multi` to its end, or until `interrupted` says why not.
CURLcode drive(CURLM* multi, Exchange& exchange, RateFloor& floor,
               const std::function<bool()>& cancelled, Interruption& interrupted)
{
    CURL* const curl = exchange.handle;
    checkMulti(curl_multi_add_handle(multi, curl));
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        const CURLMcode performed = curl_multi_perform(multi, &running);
        if (performed != CURLM_OK) {
            curl_multi_remove_handle(multi, curl);
            checkMulti(performed);
        }
        if (running == 0) {
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
                    result = message->data.result;
                }
            }
            break;
        }
        if (cancelled()) {
            interrupted = Interruption::cancelled;
            break;
        }
        floor.excuse(std::exchange(exchange.callerTime, {}));
        if (!floor.holds()) {
            interrupted = Interruption::tooSlow;
            break;
        }
        const auto wait = static_cast<int>(floor.untilCheck().count());
        const CURLMcode polled = curl_multi_poll(multi, nullptr, 0, wait, nullptr);
        if (polled != CURLM_OK) {
            curl_multi_remove_handle(multi, curl);
            checkMulti(polled);
        }
    }
    curl_multi_remove_handle(multi, curl);
    return result;
}

void logFailure(const HttpRequest& request, const TransportError& error)
{
    FileLogger::shared().warn("network", "request failed",
                              {{"url", request.url}, {"error", error.detail()}});
}

}  // namespace

CurlTransport::CurlTransport() : m_impl(std::make_unique<Impl>())
{
    initialiseCurlOnce();
}

CurlTransport::~CurlTransport() = default;

long CurlTransport::perform(const HttpRequest& request)
{
    const std::uint64_t cancellations = m_impl->cancellations;
    std::vector<std::string> lines = request.headers;
    if (request.post) {
        // No "Expect: 100-continue": it costs a round trip (or a second's wait) per large body.
        lines.emplace_back("Expect:");
    }
    HeaderList headers;
    for (const std::string& header : lines) {
        curl_slist* extended = curl_slist_append(headers.get(), header.c_str());
        if (!extended) {
            throw TransportError::fromLibrary(CURLE_OUT_OF_MEMORY,
                                              curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        }
        static_cast<void>(headers.release());
        headers.reset(extended);
    }

    // Pulled before anything is sent: a body that fails to read never reaches the server.
    const std::string body = inlineBody(request);
    Handles handles = m_impl->checkOut();
    CURL* curl = handles.easy.get();
    Exchange exchange{&request, curl, nullptr};
    char errorText[CURL_ERROR_SIZE] = {};
    check(bind(curl, &request, body, &exchange, headers.get(), errorText));

    Interruption interrupted = Interruption::none;
    CURLcode result = CURLE_OK;
    {
        const Impl::Busy busy(*m_impl, handles.multi.get());
        RateFloor floor(curl, request);
        result = drive(
            handles.multi.get(), exchange, floor,
            [&] { return m_impl->cancellations != cancellations; }, interrupted);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (interrupted == Interruption::none && result == CURLE_OK && !exchange.failure) {
        try {
            announceHead(exchange, status);  // an answer without body bytes
        } catch (...) {
            exchange.failure = std::current_exception();
        }
    }
    m_impl->checkIn(std::move(handles));

    if (interrupted == Interruption::cancelled) {
        throw RequestCancelled();
    }
    if (interrupted == Interruption::tooSlow) {
        const TransportError error(
            CURLE_OPERATION_TIMEDOUT, "The transfer was too slow and was stopped",
            "under " + std::to_string(request.minimumRate) + " bytes/s over " +
                std::to_string(request.rateWindow.count()) + " ms");
        logFailure(request, error);
        throw error;
    }
    if (exchange.failure) {
        std::rethrow_exception(exchange.failure);
    }
    if (result != CURLE_OK) {
        const TransportError error = TransportError::fromLibrary(
            result, errorText[0] != '\0' ? errorText : curl_easy_strerror(result));
        logFailure(request, error);
        throw error;
    }
    return status;
}

void CurlTransport::cancelInFlight()
{
    m_impl->cancelAll();
}

}  // namespace corvane
