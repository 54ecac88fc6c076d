/*
 * Serves canned HTTP answers for tests on a loopback port that the kernel picks. Impl binds and
 * listens in its constructor, then a jthread runs serve. serve accepts one connection at a time,
 * reads one request, records its request line under the mutex, hands the target and a
 * SocketConnection to the Streamer, and closes the socket. An Answer becomes a Streamer that sends
 * its whole string once. Stopping works through the thread's stop token, which both the accept
 * loop and every SocketConnection wait check between short polls.
 */
#include "CannedHttpServer.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::test {
namespace {

// The bytes of one request: its head and as much body as Content-Length announces.
std::string readRequest(int connection)
{
    std::string bytes;
    char buffer[4096];
    std::size_t bodyEnd = std::string::npos;
    // Reads until the head and the announced body are in, or until the peer closes or fails.
    // bodyEnd stays npos until the blank line that ends the head arrives.
    while (bodyEnd == std::string::npos || bytes.size() < bodyEnd) {
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
        const std::size_t headEnd = bytes.find("\r\n\r\n");
        if (bodyEnd == std::string::npos && headEnd != std::string::npos) {
            std::size_t length = 0;
            const std::size_t field = bytes.find("\r\nContent-Length:");
            // The field only counts inside the head, so body text cannot pose as it. With no field
            // the body length is 0.
            if (field != std::string::npos && field < headEnd) {
                // 17 is the length of CRLF plus "Content-Length:", and std::stoul skips the space
                // before the digits. With headEnd at 100 and a length of 5, bodyEnd is 100 + 4 + 5
                // = 109.
                length = std::stoul(bytes.substr(field + 17));
            }
            bodyEnd = headEnd + 4 + length;
        }
    }
    return bytes;
}

class SocketConnection final : public CannedHttpServer::Connection {
public:
    SocketConnection(int socket, std::stop_token stop) : m_socket(socket), m_stop(std::move(stop))
    {
    }

    bool send(std::string_view bytes) override
    {
        while (!bytes.empty()) {
            // Waits in 20 ms slices for room to write. A timed-out slice retries only while the
            // server runs and the client is still there.
            if (m_stop.stop_requested() || !waitFor(POLLOUT, 20)) {
                if (m_stop.stop_requested() || m_gone) {
                    return false;
                }
                continue;
            }
            // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of SIGPIPE. A
            // partial send drops the sent prefix and loops.
            const ssize_t sent = ::send(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    bool pause(std::chrono::milliseconds time) override
    {
        const auto end = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < end) {
            if (m_stop.stop_requested()) {
                return false;
            }
            // The 5 ms slices let a stop or a hangup end the pause early. Only m_gone is read, not
            // the poll result.
            waitFor(POLLRDHUP, 5);
            if (m_gone) {
                return false;
            }
        }
        return true;
    }

private:
    // Whether `events` came within `milliseconds`; notes a client that has gone.
    bool waitFor(short events, int milliseconds)
    {
        pollfd waiting{m_socket, static_cast<short>(events | POLLRDHUP), 0};
        if (::poll(&waiting, 1, milliseconds) <= 0) {
            return false;
        }
        // Hangup and error take precedence over readiness, so a peer that closed is reported gone
        // even when the socket is also writable.
        if (waiting.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
            m_gone = true;
            return false;
        }
        return (waiting.revents & events) != 0;
    }

    const int m_socket;
    const std::stop_token m_stop;
    bool m_gone = false;
};

}  // namespace

class CannedHttpServer::Impl {
public:
    explicit Impl(Answer answer)
        : Impl(Streamer(
              [answer = std::move(answer)](const std::string& target, Connection& connection) {
                  connection.send(answer(target));
              }))
    {
    }

    explicit Impl(Streamer streamer) : m_streamer(std::move(streamer))
    {
        // The zeroed address leaves port 0, so bind chooses a free port and getsockname reads it
        // back.
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 ||
            ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 8) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error(std::string("canned server: ") + std::strerror(errno));
        }
        m_port = ntohs(address.sin_port);
        // Started last, because serve reads m_listener and m_port on the new thread.
        m_thread = std::jthread([this](const std::stop_token& stop) { serve(stop); });
    }

    ~Impl()
    {
        // The stop request also reaches any SocketConnection in use, so a streamer in send or
        // pause gets false and the join can finish.
        m_thread.request_stop();
        m_thread.join();
        ::close(m_listener);
    }

    std::uint16_t port() const { return m_port; }

    std::vector<std::string> requestLines() const
    {
        std::lock_guard lock(m_mutex);
        return m_requestLines;
    }

private:
    void serve(const std::stop_token& stop)
    {
        while (!stop.stop_requested()) {
            pollfd waiting{m_listener, POLLIN, 0};
            if (::poll(&waiting, 1, 20) <= 0) {
                continue;
            }
            const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                continue;
            }
            const std::string request = readRequest(connection);
            // The request line ends at the first CRLF. A request without one is taken whole.
            const std::string line = request.substr(0, request.find("\r\n"));
            {
                std::lock_guard lock(m_mutex);
                m_requestLines.push_back(line);
            }
            // For "GET /a HTTP/1.1", start is 4 and the last space is at 6, so the target is "/a".
            const std::size_t start = line.find(' ') + 1;
            SocketConnection answering(connection, stop);
            m_streamer(line.substr(start, line.rfind(' ') - start), answering);
            ::close(connection);
        }
    }

    const Streamer m_streamer;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requestLines;  // guarded by m_mutex
    std::jthread m_thread;                    // last: stopped and joined first
};

CannedHttpServer::CannedHttpServer(Answer answer)
    : m_impl(std::make_unique<Impl>(std::move(answer)))
{
}

CannedHttpServer::CannedHttpServer(Streamer streamer)
    : m_impl(std::make_unique<Impl>(std::move(streamer)))
{
}

CannedHttpServer::~CannedHttpServer() = default;

std::uint16_t CannedHttpServer::port() const
{
    return m_impl->port();
}

std::string CannedHttpServer::baseURL() const
{
    return "http://127.0.0.1:" + std::to_string(port());
}

std::vector<std::string> CannedHttpServer::requestLines() const
{
    return m_impl->requestLines();
}

}  // namespace corvane::test
