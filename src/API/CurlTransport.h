#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// One HTTP exchange as the REST client describes it. The callbacks may throw: the transport
// catches at the libcurl boundary, stops the transfer and rethrows once libcurl has returned.
struct HttpRequest {
    std::string url;
    bool post = false;
    std::vector<std::string> headers;  // "Name: value"
    // A POST body of exactly bodySize bytes, pulled in pieces: readBody fills at most `capacity`
    // bytes and returns how many; rewindBody starts over (when libcurl sends the body again on a
    // fresh connection).
    std::uint64_t bodySize = 0;
    std::function<std::size_t(char* buffer, std::size_t capacity)> readBody;
    std::function<void()> rewindBody;
    // Once the answer's head is in, before its first body bytes: the status and the answer's
    // Content-Length when it gives one.
    std::function<void(long status, std::optional<std::uint64_t> contentLength)> head;
    // The answer's body as it arrives, with the answer's status.
    std::function<void(long status, std::string_view bytes)> receive;

    // The whole exchange ends with a time-out when it is not done within this time; zero: no
    // such limit (60 s without any progress still end it).
    std::chrono::milliseconds deadline{0};
    // The exchange fails when fewer than `minimumRate` bytes a second, sent and received
    // together, move in any `rateWindow` since it began; zero: no such floor.
    std::uint64_t minimumRate = 0;
    std::chrono::milliseconds rateWindow{0};
};

// Sends requests through libcurl, keeping idle handles (and so their open connections) for
// reuse by later requests. Thread-safe: each request checks out its own handle, and
// cancelInFlight() may come from any thread.
class CurlTransport {
public:
    CurlTransport();
    ~CurlTransport();
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

    // Returns the HTTP status. Throws TransportError for a failure of the exchange itself, or
    // whatever a callback threw.
    // A TransportError carries a sentence of our own (transportFailureText) and libcurl's text
    // as its detail, which is also logged.
    long perform(const HttpRequest& request);

    // Ends every request under way at once with RequestCancelled; requests that start later go
    // ahead as usual.
    void cancelInFlight();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace corvane
