/*
 * Keeps one WebSocket to the server's sync channel: the address comes from the server URL, the
 * handshake carries a bearer token, pings keep the link alive and a backoff timer reopens it after
 * errors and disconnects. All field changes run on m_queue through sync(). Socket events arrive on
 * the main thread in didReceive, which copies the callbacks under m_callbackMutex and calls them
 * outside the queue. Timer and reconnect blocks hold only a weak reference, so they do nothing
 * once the client is gone.
 */
#include "API/WebSocketClient.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <variant>

#include "API/APIError.h"
#include "API/HeaderValue.h"
#include "API/WebSocketConnection.h"
#include "Models/DecodingError.h"
#include "Models/EncodingError.h"
#include "Platform/MainQueue.h"

namespace corvane {
namespace {

constexpr std::string_view kChannelPath = "/api/sync/ws";

std::string replaceAll(std::string text, std::string_view from, std::string_view to)
{
    // The search resumes after the inserted text, so a replacement that contains `from` cannot
    // loop forever.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

bool isHexDigit(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// A URL reference in the sense of RFC 3986: only its characters (percent escapes complete, at
// most one "#"), and a scheme, when the text has one, of a letter followed by letters, digits,
// "+", "-" or ".".
bool isValidURL(std::string_view text)
{
    // An empty address is refused.
    if (text.empty()) {
        return false;
    }
    static constexpr std::string_view kAllowed =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
        "0123456789-._~:/?#[]@!$&'()*+,;=";
    bool seenFragment = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Uses the same escape rule as the REST URL check: "%" needs two hex digits after it.
            if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) {
                return false;
            }
            i += 2;
        } else if (c == '#') {
            // A second "#" is refused, because a fragment cannot contain one.
            if (seenFragment) {
                return false;
            }
            seenFragment = true;
        } else if (kAllowed.find(c) == std::string_view::npos) {
            return false;
        }
    }
    const auto colon = text.find(':');
    if (colon != std::string_view::npos && colon < text.find_first_of("/?#")) {
        const auto scheme = text.substr(0, colon);
        const auto isSchemeChar = [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        };
        if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front())) ||
            !std::all_of(scheme.begin(), scheme.end(), isSchemeChar)) {
            return false;
        }
    }
    return true;
}

}  // namespace

WebSocketClient::WebSocketClient(std::string serverURL, std::string token,
                                 std::shared_ptr<Clock> clock, WebSocketFactory socketFactory)
    : m_serverURL(std::move(serverURL)), m_token(std::move(token)),
      m_socketFactory(socketFactory ? std::move(socketFactory) : WebSocketConnection::make),
      m_queue("com.corvane.websocket", std::move(clock))
{
    // As for the REST calls: a token that could end the header never reaches the handshake.
    if (!isSafeHeaderValue(m_token)) {
        // A bad token fails construction, so no client exists that could send it.
        throw APIError::unauthorized();
    }
}

WebSocketClient::~WebSocketClient() = default;

void WebSocketClient::connect(MessageCallback onMessage, DisconnectCallback onDisconnect,
                              ConnectCallback onConnect)
{
    // Runs synchronously, so the callbacks and the socket are in place before connect() returns.
    m_queue.sync([&] {
        {
            std::lock_guard lock(m_callbackMutex);
            m_onMessage = std::move(onMessage);
            m_onDisconnect = std::move(onDisconnect);
            m_onConnect = std::move(onConnect);
        }
        // Literal, case-sensitive replacements anywhere in the text; "https://" does not contain
        // "http://", so the first one leaves it for the second.
        std::string address = replaceAll(m_serverURL, "http://", "ws://");
        address = replaceAll(std::move(address), "https://", "wss://");
        address += kChannelPath;
        if (!isValidURL(address)) {
            // An invalid address ends the call silently. The new callbacks stay stored and any
            // earlier socket is left as it was.
            return;
        }
        if (m_socket) {
            // The old socket's delegate is cleared first, so its closing event cannot reach this
            // client and schedule a reconnect.
            m_socket->setDelegate({});
            m_socket->disconnect(WebSocket::kNormalClosure);
        }
        WebSocketRequest request;
        request.url = std::move(address);
        request.headers = {{"Authorization", "Bearer " + m_token}};
        request.timeout = WebSocketRequest::kDefaultTimeout;
        m_socket = m_socketFactory(request);
        // The delegate is a weak reference, so the socket does not keep the client alive.
        m_socket->setDelegate(weak_from_this());
        m_socket->connect();
    });
}

void WebSocketClient::disconnect()
{
    m_queue.sync([this] {
        stopPingTimer();
        if (m_socket) {
            m_socket->disconnect(WebSocket::kNormalClosure);
        }
        // With no socket, pending reconnect blocks find nothing to reopen and stop.
        m_socket.reset();
        m_isConnected = false;
    });
}

void WebSocketClient::didReceive(const WebSocketEvent& event, const std::shared_ptr<WebSocket>&)
{
    MainQueue::assertMainThread("WebSocketClient::didReceive");
    // Field changes happen on the queue; the owner's callbacks are called here, outside it.
    if (std::holds_alternative<WebSocketConnected>(event)) {
        ConnectCallback onConnect;
        m_queue.sync([&] {
            m_isConnected = true;
            // A successful connection resets the backoff to its first delay.
            m_reconnectAttempt = 0;
            startPingTimer();
            std::lock_guard lock(m_callbackMutex);
            onConnect = m_onConnect;
        });
        if (onConnect) {
            onConnect();
        }
    } else if (std::holds_alternative<WebSocketDisconnected>(event)) {
        DisconnectCallback onDisconnect;
        m_queue.sync([&] {
            m_isConnected = false;
            stopPingTimer();
            std::lock_guard lock(m_callbackMutex);
            onDisconnect = m_onDisconnect;
        });
        if (onDisconnect) {
            onDisconnect();
        }
        // The reconnect is scheduled in a separate sync after the owner's callback has returned.
        m_queue.sync([this] { scheduleReconnect(); });
    } else if (const auto* text = std::get_if<WebSocketText>(&event)) {
        std::optional<WSMessage> message;
        try {
            message = decode<WSMessage>(text->text);
        } catch (const DecodingError&) {
            return;  // not a message of the channel: dropped without a trace on purpose
        }
        // Pongs answer this client's own pings and are not passed on.
        if (message->type == "pong") {
            return;
        }
        // Read without a round trip to the queue: one message per pushed change adds up.
        MessageCallback onMessage;
        {
            std::lock_guard lock(m_callbackMutex);
            onMessage = m_onMessage;
        }
        if (onMessage) {
            onMessage(*message);
        }
    } else if (std::holds_alternative<WebSocketError>(event)) {
        // An error triggers a reconnect without calling onDisconnect.
        m_queue.sync([this] {
            m_isConnected = false;
            stopPingTimer();
            scheduleReconnect();
        });
    } else if (std::holds_alternative<WebSocketCancelled>(event)) {
        // Cancellation stops the pings but schedules no reconnect.
        m_queue.sync([this] {
            m_isConnected = false;
            stopPingTimer();
        });
    }
    // binary, ping, pong and peerClosed change nothing.
}

void WebSocketClient::startPingTimer()
{
    stopPingTimer();
    // The timer runs on m_queue, first fires after kPingInterval and then repeats at the same
    // interval.
    m_pingTimer = std::make_unique<TimerSource>(
        m_queue, kPingInterval, kPingInterval, [weak = weak_from_this()] {
            const auto self = weak.lock();
            // The state is checked when the timer fires, so a ping is never written to a closed or
            // missing socket.
            if (!self || !self->m_isConnected || !self->m_socket) {
                return;
            }
            std::string text;
            try {
                text = encode(TextMap{{"type", "ping"}});
            } catch (const EncodingError&) {
                return;  // no text, no ping
            }
            self->m_socket->write(std::move(text));
        });
}

void WebSocketClient::stopPingTimer()
{
    if (m_pingTimer) {
        // Cancelled before the reset, so a firing that is already queued is stopped too.
        m_pingTimer->cancel();
    }
    m_pingTimer.reset();
}

void WebSocketClient::scheduleReconnect()
{
    // The delay in seconds doubles with each attempt: 1, 2, 4 and so on, up to
    // m_maxReconnectDelay. With a cap of 30, attempt 5 waits 30 s instead of 32 s.
    const double delay = std::min(std::pow(2.0, m_reconnectAttempt), m_maxReconnectDelay);
    // The guard keeps the counter from overflowing; the delay is already held at the cap.
    if (m_reconnectAttempt < std::numeric_limits<int>::max()) {
        ++m_reconnectAttempt;
    }
    // Never cancelled: each block looks at the state it finds when its time has come.
    m_queue.asyncAfter(
        std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(delay)),
        [weak = weak_from_this()] {
            const auto self = weak.lock();
            // Nothing happens when the link is up again or disconnect() has dropped the socket.
            if (!self || self->m_isConnected || !self->m_socket) {
                return;
            }
            self->m_socket->connect();
        });
}

}  // namespace corvane
