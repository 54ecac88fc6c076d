#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::test {

// A bare HTTP/1.1 server on 127.0.0.1 for answers the stand-in server never gives (a redirect
// with its Location, an answer that trickles or never ends). One connection at a time, closed
// after each answer. Thread-safe.
class CannedHttpServer {
public:
    // What the server sends for a request target: the whole answer, status line and all.
    using Answer = std::function<std::string(const std::string& target)>;

    // One connection, for answers that take their time.
    class Connection {
    public:
        virtual ~Connection() = default;
        // Sends `bytes`; false once the client has gone or the server stops.
        virtual bool send(std::string_view bytes) = 0;
        // Waits `time`; false, at once, when the client goes or the server stops meanwhile.
        virtual bool pause(std::chrono::milliseconds time) = 0;
    };
    // Answers a request target through `connection`, as slowly as it likes.
    using Streamer = std::function<void(const std::string& target, Connection& connection)>;

    explicit CannedHttpServer(Answer answer);
    explicit CannedHttpServer(Streamer streamer);
    ~CannedHttpServer();
    CannedHttpServer(const CannedHttpServer&) = delete;
    CannedHttpServer& operator=(const CannedHttpServer&) = delete;

    std::uint16_t port() const;
    std::string baseURL() const;
    // The request lines ("POST /api/folders HTTP/1.1") received so far, in order.
    std::vector<std::string> requestLines() const;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace corvane::test
