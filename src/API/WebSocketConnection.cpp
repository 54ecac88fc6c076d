/*
 * Implements a WebSocket connection with Boost.Beast on a single network thread of its own.
 * WebSocketConnection forwards connect, disconnect and write to Impl, which posts each call onto
 * its io_context. Impl parses the address once when it is built, and each connect silently
 * abandons any earlier session before starting a StreamSession, plain or TLS. A session goes from
 * name resolution to TCP connect, then the TLS handshake (TLS only), then the WebSocket upgrade,
 * then a read loop, and reports what happens through the shared EventSink, which delivers in
 * batches to the delegate on the main thread. Destroying the connection posts a shutdown and joins
 * the thread, giving a close handshake already under way up to kReleaseGrace.
 */
#include "API/WebSocketConnection.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "Platform/MainQueue.h"
#include "Platform/MainQueueBatch.h"

namespace corvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// How long our close handshake may take before the connection is dropped.
constexpr auto kCloseTimeout = std::chrono::seconds(5);
// How long a released connection keeps running to finish a close handshake under way.
constexpr auto kReleaseGrace = std::chrono::seconds(1);

// Where a "ws://" or "wss://" address leads. "http://" and "https://" are accepted as their
// plain and TLS counterparts; schemes compare without regard to case.
struct Endpoint {
    // Set for the "wss" and "https" schemes only.
    bool tls = false;
    std::string host;        // for name resolution and certificate checks, without brackets
    std::string port;        // explicit or the scheme's default
    std::string hostHeader;  // host as written, plus ":port" when the address names one
    std::string target;      // path and query, at least "/"
};

// Each char goes through unsigned char before std::tolower, because a negative char value would be
// outside what tolower accepts.
std::string lowercase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The five-digit limit keeps std::stoi from overflowing; "00080" passes as 80, while "0" and
// "65536" fail the range check.
bool isPort(const std::string& text)
{
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return false;
    }
    const int value = std::stoi(text);
    return value > 0 && value <= 65535;
}

std::optional<Endpoint> parseEndpoint(const std::string& url)
{
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) {
        return std::nullopt;
    }
    Endpoint endpoint;
    const std::string scheme = lowercase(url.substr(0, schemeEnd));
    if (scheme == "wss" || scheme == "https") {
        endpoint.tls = true;
    } else if (scheme != "ws" && scheme != "http") {
        return std::nullopt;
    }
    const auto authorityStart = schemeEnd + 3;
    // find_first_of returns npos when the address has no path, query or fragment; the min turns
    // that into the end of the string.
    const auto authorityEnd = std::min(url.find_first_of("/?#", authorityStart), url.size());
    std::string authority = url.substr(authorityStart, authorityEnd - authorityStart);
    // User info is dropped up to the last '@' inside the authority.
    if (const auto at = authority.rfind('@'); at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    std::string port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string::npos) {
            return std::nullopt;
        }
        endpoint.host = authority.substr(1, close - 1);
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) {
                return std::nullopt;
            }
            port = rest.substr(1);
        }
    } else {
        const auto colon = authority.find(':');
        endpoint.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            port = authority.substr(colon + 1);
        }
    }
    if (endpoint.host.empty() || (!port.empty() && !isPort(port))) {
        return std::nullopt;
    }
    // Keeps the brackets and the case as written, so the Host header matches the address.
    endpoint.hostHeader = authority;
    if (endpoint.hostHeader.ends_with(':')) {
        endpoint.hostHeader.pop_back();  // "host:" with an empty port
    }
    endpoint.port = port.empty() ? (endpoint.tls ? "443" : "80") : port;
    // The search starts at authorityEnd, so a '#' that ends the authority also cuts the target to
    // empty.
    const auto fragment = std::min(url.find('#', authorityEnd), url.size());
    endpoint.target = url.substr(authorityEnd, fragment - authorityEnd);
    // "" becomes "/" and "?q" becomes "/?q", because the upgrade request needs a path.
    if (endpoint.target.empty() || endpoint.target.starts_with('?')) {
        endpoint.target.insert(0, "/");
    }
    return endpoint;
}

bool isSafeHeaderText(const std::string& text)
{
    // The explicit length of 3 keeps the NUL in the set; building the string from the literal
    // alone would stop at that NUL.
    return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// Accepts IPv4 and IPv6 text; it is used to leave addresses out of the TLS server name.
bool isIPAddress(const std::string& host)
{
    boost::system::error_code error;
    asio::ip::make_address(host, error);
    return !error;
}

// Hands events to the delegate on the main thread. Shared by the connection and its sessions,
// so a session that outlives the connection object can still report how its close ended.
class EventSink {
public:
    void setDelegate(std::weak_ptr<WebSocketDelegate> delegate)
    {
        std::lock_guard lock(m_mutex);
        m_delegate = std::move(delegate);
    }

    void setSocket(std::weak_ptr<WebSocket> socket)
    {
        std::lock_guard lock(m_mutex);
        m_socket = std::move(socket);
    }

    // Both weak references are copied under the lock, so setDelegate from another thread cannot
    // race with emits from the network thread. The delegate is locked only at delivery, so one
    // released by then receives nothing; the socket pointer it gets is empty once the connection
    // is gone.
    void emit(WebSocketEvent event) const
    {
        std::weak_ptr<WebSocketDelegate> delegate;
        std::weak_ptr<WebSocket> socket;
        {
            std::lock_guard lock(m_mutex);
            delegate = m_delegate;
            socket = m_socket;
        }
        m_delivery->add(
            [delegate = std::move(delegate), socket = std::move(socket), event = std::move(event)] {
                if (const auto receiver = delegate.lock()) {
                    receiver->didReceive(event, socket.lock());
                }
            });
    }

private:
    // A busy channel (every upload of the account is announced) wakes the main thread at most
    // this often; a lone message goes at once.
    static constexpr std::chrono::milliseconds kDeliveryInterval{20};

    const std::shared_ptr<MainQueueBatch> m_delivery = MainQueueBatch::create(kDeliveryInterval);
    mutable std::mutex m_mutex;
    std::weak_ptr<WebSocketDelegate> m_delegate;
    std::weak_ptr<WebSocket> m_socket;
};

// One connection attempt and, once established, the connection itself. Lives on the io thread:
// every member is touched only there. Handlers hold the session, so it lives until its last
// operation has finished.
class Session {
public:
    virtual ~Session() = default;

    virtual void start() = 0;
    virtual void write(std::string text) = 0;
    virtual void close(std::uint16_t code) = 0;
    // Ends the session at once, reporting nothing.
    virtual void abandon() = 0;
    // shutdown uses this to decide whether a session gets the grace period.
    virtual bool isClosing() const = 0;
    // Called once when the session has ended, whichever way.
    virtual void setOnFinished(std::function<void()> onFinished) = 0;
};

// kTLS picks the stream type at compile time; every step after TCP connect is the same except the
// TLS handshake.
template <bool kTLS>
class StreamSession final : public Session,
                            public std::enable_shared_from_this<StreamSession<kTLS>> {
public:
    using Stream = std::conditional_t<kTLS, websocket::stream<beast::ssl_stream<beast::tcp_stream>>,
                                      websocket::stream<beast::tcp_stream>>;

    StreamSession(asio::io_context& io, ssl::context& tls, Endpoint endpoint,
                  const WebSocketRequest& request, std::shared_ptr<const EventSink> sink)
        : m_stream(makeStream(io, tls)), m_resolver(io), m_deadline(io),
          m_endpoint(std::move(endpoint)), m_headers(request.headers), m_timeout(request.timeout),
          m_sink(std::move(sink))
    {
    }

    // A single deadline covers resolve, connect, the TLS handshake and the upgrade. It acts only
    // while still connecting, and finish and onOpen cancel it. Every handler holds
    // shared_from_this, so the session outlives its last pending operation.
    void start() override
    {
        m_deadline.expires_after(m_timeout);
        m_deadline.async_wait([self = this->shared_from_this()](beast::error_code error) {
            if (!error && self->m_state == State::connecting) {
                self->fail("The request timed out.");
            }
        });
        m_resolver.async_resolve(
            m_endpoint.host, m_endpoint.port,
            [self = this->shared_from_this()](beast::error_code error,
                                              const tcp::resolver::results_type& results) {
                // After finish, late completions (those cancelled by finish included) are ignored.
                if (self->m_state != State::finished) {
                    error ? self->fail(error) : self->onResolved(results);
                }
            });
    }

    // Text is dropped unless the session is open. Only one async_write may be pending, so a write
    // starts only when the queue was empty; otherwise the completion of the previous write picks
    // the text up.
    void write(std::string text) override
    {
        if (m_state != State::open) {
            return;
        }
        m_outbox.push_back(std::move(text));
        if (m_outbox.size() == 1) {
            writeNext();
        }
    }

    // While connecting, closing cancels the attempt and reports WebSocketCancelled. Once closing
    // or finished, a second call does nothing. The code is kept so finishClosed can report it when
    // the server's close frame carries none.
    void close(std::uint16_t code) override
    {
        if (m_state == State::connecting) {
            finish(WebSocketCancelled{});
            return;
        }
        if (m_state != State::open) {
            return;
        }
        m_state = State::closing;
        m_closeCode = code;
        m_stream.async_close(websocket::close_reason(code),
                             [self = this->shared_from_this()](beast::error_code error) {
                                 if (self->m_state == State::finished) {
                                     return;
                                 }
                                 // A failed close handshake is reported as a cancellation, not as
                                 // an error.
                                 if (error) {
                                     self->finish(WebSocketCancelled{});
                                 } else {
                                     self->finishClosed();
                                 }
                             });
    }

    void abandon() override { finish(std::nullopt); }

    bool isClosing() const override { return m_state == State::closing; }

    void setOnFinished(std::function<void()> onFinished) override
    {
        m_onFinished = std::move(onFinished);
    }

private:
    enum class State { connecting, open, closing, finished };

    static Stream makeStream(asio::io_context& io, ssl::context& tls)
    {
        if constexpr (kTLS) {
            return Stream(io, tls);
        } else {
            return Stream(io);
        }
    }

    // The range form of async_connect tries each resolved address in turn until one connects.
    void onResolved(const tcp::resolver::results_type& results)
    {
        beast::get_lowest_layer(m_stream).async_connect(
            results,
            [self = this->shared_from_this()](beast::error_code error, const tcp::endpoint&) {
                if (self->m_state != State::finished) {
                    error ? self->fail(error) : self->onConnected();
                }
            });
    }

    // On a TLS failure to set the server name the session fails before any handshake. The peer
    // certificate must verify against the system roots and match m_endpoint.host.
    void onConnected()
    {
        if constexpr (kTLS) {
            auto& tlsStream = m_stream.next_layer();
            // Name indication only for names: RFC 6066 leaves addresses out of it.
            if (!isIPAddress(m_endpoint.host) &&
                !SSL_set_tlsext_host_name(tlsStream.native_handle(), m_endpoint.host.c_str())) {
                fail("The server name could not be set for TLS.");
                return;
            }
            tlsStream.set_verify_mode(ssl::verify_peer);
            tlsStream.set_verify_callback(ssl::host_name_verification(m_endpoint.host));
            tlsStream.async_handshake(ssl::stream_base::client,
                                      [self = this->shared_from_this()](beast::error_code error) {
                                          if (self->m_state != State::finished) {
                                              error ? self->fail(error) : self->handshake();
                                          }
                                      });
        } else {
            handshake();
        }
    }

    // The decorator adds every request header to the upgrade request. The control callback turns
    // ping and pong frames seen while reading into events.
    void handshake()
    {
        m_stream.set_option(websocket::stream_base::decorator(
            [headers = m_headers](websocket::request_type& request) {
                for (const auto& [name, value] : headers) {
                    request.set(name, value);
                }
            }));
        m_stream.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::ping) {
                m_sink->emit(WebSocketPing{std::string(payload)});
            } else if (kind == websocket::frame_type::pong) {
                m_sink->emit(WebSocketPong{std::string(payload)});
            }
        });
        m_stream.async_handshake(
            m_response, m_endpoint.hostHeader, m_endpoint.target,
            [self = this->shared_from_this()](beast::error_code error) {
                if (self->m_state == State::finished) {
                    return;
                }
                // A declined upgrade is reported with the HTTP status from the response the server
                // sent.
                if (error == websocket::error::upgrade_declined) {
                    self->fail("The server refused the WebSocket upgrade with HTTP status " +
                               std::to_string(self->m_response.result_int()) + ".");
                } else if (error) {
                    self->fail(error);
                } else {
                    self->onOpen();
                }
            });
    }

    // Switches from the connect deadline to the stream's own timeouts. The TCP expiry is turned
    // off, and with no idle timeout and no keep-alive pings a silent connection is never dropped
    // here. handshake_timeout bounds the close handshake. A message over kMaxMessageBytes fails
    // the read.
    void onOpen()
    {
        m_state = State::open;
        m_deadline.cancel();
        beast::get_lowest_layer(m_stream).expires_never();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = kCloseTimeout;
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        m_stream.set_option(timeouts);
        m_stream.read_message_max(WebSocketConnection::kMaxMessageBytes);
        WebSocketConnected connected;
        // Response headers go into the connected event; a name sent twice keeps its last value.
        for (const auto& field : m_response) {
            connected.headers[std::string(field.name_string())] = std::string(field.value());
        }
        m_sink->emit(std::move(connected));
        readNext();
    }

    void readNext()
    {
        m_stream.async_read(
            m_buffer, [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                self->onRead(error);
            });
    }

    // A whole message is collected in m_buffer and then consumed, so the next read starts empty.
    // got_text tells text frames from binary ones.
    void onRead(beast::error_code error)
    {
        if (m_state == State::finished) {
            return;
        }
        if (!error) {
            std::string data = beast::buffers_to_string(m_buffer.data());
            m_buffer.consume(m_buffer.size());
            if (m_stream.got_text()) {
                m_sink->emit(WebSocketText{std::move(data)});
            } else {
                m_sink->emit(WebSocketBinary{std::move(data)});
            }
            readNext();
            return;
        }
        // websocket::error::closed means a close handshake completed, whichever side began it. Any
        // other error while closing counts as a cancellation. A connection cut without a close
        // frame emits WebSocketPeerClosed and then a WebSocketError.
        if (error == websocket::error::closed) {
            finishClosed();  // the server's close frame, or its answer to ours
        } else if (m_state == State::closing) {
            finish(WebSocketCancelled{});
        } else if (error == asio::error::eof || error == ssl::error::stream_truncated ||
                   error == beast::http::error::end_of_stream) {
            m_sink->emit(WebSocketPeerClosed{});
            fail("The server closed the connection.");
        } else {
            fail(error);
        }
    }

    // Every message goes out as a text frame. The front text stays in the deque until its write
    // completes, so the buffer handed to async_write stays valid.
    void writeNext()
    {
        m_stream.text(true);
        m_stream.async_write(
            asio::buffer(m_outbox.front()),
            [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                if (self->m_state == State::finished) {
                    return;
                }
                if (error) {
                    // Write errors during a close are not reported; the read side finishes the
                    // session.
                    if (self->m_state != State::closing) {
                        self->fail(error);
                    }
                    return;
                }
                self->m_outbox.pop_front();
                // Once the session is no longer open the rest of the queue waits until finish
                // clears it.
                if (!self->m_outbox.empty() && self->m_state == State::open) {
                    self->writeNext();
                }
            });
    }

    // The code comes from the server's close frame, or else from ours. Example: after close(1000)
    // is answered by a close frame with no code, 1000 is reported.
    void finishClosed()
    {
        const auto& reason = m_stream.reason();
        const std::uint16_t code = reason.code != websocket::close_code::none
                                       ? static_cast<std::uint16_t>(reason.code)
                                       : m_closeCode;
        finish(WebSocketDisconnected{std::string(reason.reason.c_str()), code});
    }

    void fail(const beast::error_code& error) { fail(error.message()); }

    void fail(std::string message) { finish(WebSocketError{std::move(message)}); }

    // Runs at most once. Cancelling the resolver and timer and closing the socket makes pending
    // handlers complete, and they then see finished and return. The event is emitted before
    // onFinished, and onFinished is taken out first so it runs only once.
    void finish(std::optional<WebSocketEvent> event)
    {
        if (m_state == State::finished) {
            return;
        }
        m_state = State::finished;
        m_resolver.cancel();
        m_deadline.cancel();
        beast::get_lowest_layer(m_stream).close();
        m_outbox.clear();
        if (event) {
            m_sink->emit(std::move(*event));
        }
        if (auto onFinished = std::exchange(m_onFinished, nullptr)) {
            onFinished();
        }
    }

    Stream m_stream;
    tcp::resolver m_resolver;
    asio::steady_timer m_deadline;
    const Endpoint m_endpoint;
    const std::vector<std::pair<std::string, std::string>> m_headers;
    const std::chrono::milliseconds m_timeout;
    const std::shared_ptr<const EventSink> m_sink;
    State m_state = State::connecting;
    // Also the code reported when the server closes first without a code.
    std::uint16_t m_closeCode = WebSocket::kNormalClosure;
    websocket::response_type m_response;
    beast::flat_buffer m_buffer;
    std::deque<std::string> m_outbox;  // the front one is being written
    std::function<void()> m_onFinished;
};

}  // namespace

class WebSocketConnection::Impl {
public:
    // The TLS context loads the system's default certificate paths. A failure is only recorded,
    // and it fails TLS sessions when they start. The work guard keeps io_context::run from
    // returning while no session exists. The thread starts last, once every member is built.
    explicit Impl(const WebSocketRequest& request)
        : m_request(request), m_endpoint(parseEndpoint(request.url)),
          m_sink(std::make_shared<EventSink>()), m_work(asio::make_work_guard(m_io)),
          m_tls(ssl::context::tls_client), m_grace(m_io)
    {
        boost::system::error_code error;
        m_tls.set_default_verify_paths(error);
        m_tlsReady = !error;
        m_tls.set_verify_mode(ssl::verify_peer);
        m_thread = std::jthread([this] { run(); });
    }

    // join returns only once run ends: after shutdown drops the work guard and the remaining
    // handlers have run. With a close under way this can take up to kReleaseGrace.
    ~Impl()
    {
        asio::post(m_io, [this] { shutdown(); });
        m_thread.join();
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    EventSink& sink() { return *m_sink; }

    // Posting serializes calls from any thread onto the network thread, where every session member
    // is touched.
    void connect()
    {
        asio::post(m_io, [this] { startSession(); });
    }

    // With no session, disconnect and write do nothing.
    void disconnect(std::uint16_t code)
    {
        asio::post(m_io, [this, code] {
            if (m_session) {
                m_session->close(code);
            }
        });
    }

    void write(std::string text)
    {
        asio::post(m_io, [this, text = std::move(text)]() mutable {
            if (m_session) {
                m_session->write(std::move(text));
            }
        });
    }

private:
    // An exception from a handler is logged and run is entered again; the loop ends only when run
    // returns normally.
    void run()
    {
        while (true) {
            try {
                m_io.run();
                return;
            } catch (const std::exception& error) {
                // Handlers report failures as events; this is the last boundary of the thread.
                std::fprintf(stderr, "websocket: network handler failed: %s\n", error.what());
            }
        }
    }

    // Each failed check emits a WebSocketError and leaves no session, so later writes and
    // disconnects do nothing. The address is parsed once per connection, so every connect fails
    // the same way on a bad address.
    void startSession()
    {
        if (m_session) {
            m_session->abandon();
            m_session.reset();
        }
        if (!m_endpoint) {
            m_sink->emit(WebSocketError{"Unsupported URL: " + m_request.url});
            return;
        }
        for (const auto& [name, value] : m_request.headers) {
            // An empty name, or a CR, LF or NUL in a name or value, would break the request
            // framing.
            if (name.empty() || !isSafeHeaderText(name) || !isSafeHeaderText(value)) {
                m_sink->emit(WebSocketError{"The request carries an invalid header."});
                return;
            }
        }
        if (m_endpoint->tls && !m_tlsReady) {
            m_sink->emit(WebSocketError{"The system's trusted certificates could not be loaded."});
            return;
        }
        // Both branches pass m_tls; makeStream uses it only for TLS.
        if (m_endpoint->tls) {
            m_session =
                std::make_shared<StreamSession<true>>(m_io, m_tls, *m_endpoint, m_request, m_sink);
        } else {
            m_session =
                std::make_shared<StreamSession<false>>(m_io, m_tls, *m_endpoint, m_request, m_sink);
        }
        m_session->start();
    }

    // Lets the io thread end: at once, or once a close handshake under way has finished.
    void shutdown()
    {
        // Dropping the guard lets run return as soon as no operation is pending.
        m_work.reset();
        if (!m_session) {
            return;
        }
        // The timer handler holds the session, so it can abandon a close that overruns
        // kReleaseGrace. The session's finish cancels the timer when the close ends first.
        if (m_session->isClosing()) {
            m_grace.expires_after(kReleaseGrace);
            m_grace.async_wait([session = m_session](beast::error_code error) {
                if (!error) {
                    session->abandon();
                }
            });
            m_session->setOnFinished([this] { m_grace.cancel(); });
        } else {
            m_session->abandon();
        }
        // The session stays alive through its own handlers and the grace timer's handler.
        m_session.reset();
    }

    const WebSocketRequest m_request;
    const std::optional<Endpoint> m_endpoint;
    const std::shared_ptr<EventSink> m_sink;
    // A concurrency hint of 1 matches the one thread that runs it.
    asio::io_context m_io{1};
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    ssl::context m_tls;
    bool m_tlsReady = false;
    asio::steady_timer m_grace;
    std::shared_ptr<Session> m_session;
    std::jthread m_thread;
};

// Built through make so the sink can hold the shared connection weakly: events carry it without
// keeping it alive.
std::shared_ptr<WebSocket> WebSocketConnection::make(const WebSocketRequest& request)
{
    auto connection = std::make_shared<WebSocketConnection>(Key{}, request);
    connection->m_impl->sink().setSocket(connection);
    return connection;
}

WebSocketConnection::WebSocketConnection(Key, const WebSocketRequest& request)
    : m_impl(std::make_unique<Impl>(request))
{
}

// Destroying Impl posts the shutdown and waits for the network thread.
WebSocketConnection::~WebSocketConnection() = default;

void WebSocketConnection::setDelegate(std::weak_ptr<WebSocketDelegate> delegate)
{
    m_impl->sink().setDelegate(std::move(delegate));
}

void WebSocketConnection::connect()
{
    m_impl->connect();
}

void WebSocketConnection::disconnect(std::uint16_t closeCode)
{
    m_impl->disconnect(closeCode);
}

void WebSocketConnection::write(std::string text)
{
    m_impl->write(std::move(text));
}

}  // namespace corvane
