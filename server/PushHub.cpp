/*
 * Fans text messages out to WebSocket sessions, grouped by account id in a map of weak references
 * guarded by m_mutex. accept registers each new session under its user's id and then starts it.
 * fileChanged and sendToAccount build one immutable message and send it to each live session of an
 * account, while dropAll closes them all. Both paths list sessions through sessions(), which also
 * removes dead entries and empty accounts from the map.
 */
#include "PushHub.h"

#include <nlohmann/json.hpp>

#include "WebSocketSession.h"

namespace corvane::server {

void PushHub::accept(boost::beast::tcp_stream stream,
                     boost::beast::http::request<boost::beast::http::string_body> request,
                     const User& user)
{
    auto session = std::make_shared<WebSocketSession>(std::move(stream), user.id, m_idleTimeout);
    {
        std::lock_guard lock(m_mutex);
        auto& list = m_sessions[user.id];
        // Pruning on each accept stops the list of an account that reconnects often from growing
        // with dead entries between broadcasts.
        std::erase_if(list, [](const auto& weak) { return weak.expired(); });
        list.push_back(session);
    }
    // The session is registered before it runs, so a change can reach it as soon as it starts; run
    // is called after the lock is released.
    session->run(std::move(request));
}

void PushHub::fileChanged(const std::string& accountId, const FileChangedNotice& notice)
{
    // The message is serialized once and the same shared string goes to every socket, whatever the
    // number of sessions.
    sendToAccount(accountId, std::make_shared<const std::string>(fileChangedMessage(notice)));
}

void PushHub::sendToAccount(const std::string& accountId, std::shared_ptr<const std::string> text)
{
    for (const auto& session : sessions(&accountId)) {
        session->send(text);
    }
}

std::size_t PushHub::dropAll()
{
    const auto open = sessions(nullptr);
    for (const auto& session : open) {
        session->drop();
    }
    // The count is of sessions still alive when they were listed, not of entries the map held.
    return open.size();
}

std::string PushHub::fileChangedMessage(const FileChangedNotice& notice)
{
    nlohmann::json event{{"id", notice.id}, {"action", notice.action}, {"path", notice.path}};
    // Absent optional fields are left out of the event rather than written as null.
    if (notice.hash) {
        event["hash"] = *notice.hash;
    }
    if (notice.version) {
        event["version"] = *notice.version;
    }
    event["timestamp"] = notice.timestamp;
    event["user_id"] = notice.userId;
    event["folder_id"] = notice.folderId;
    return nlohmann::json{{"type", "file_changed"}, {"event", std::move(event)}}.dump();
}

std::vector<std::shared_ptr<WebSocketSession>> PushHub::sessions(const std::string* accountId)
{
    // Copy the weak references under the lock; the sends happen outside it.
    std::vector<std::weak_ptr<WebSocketSession>> weak;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            auto& list = it->second;
            std::erase_if(list, [](const auto& entry) { return entry.expired(); });
            if (!accountId || it->first == *accountId) {
                weak.insert(weak.end(), list.begin(), list.end());
            }
            // Pruning runs over every account, even when only one is asked for, and an account
            // whose list ends up empty leaves the map.
            it = list.empty() ? m_sessions.erase(it) : std::next(it);
        }
    }
    std::vector<std::shared_ptr<WebSocketSession>> live;
    for (const auto& entry : weak) {
        // A session can end between the copy and this lock; lock then yields null and the entry is
        // skipped.
        if (auto session = entry.lock()) {
            live.push_back(std::move(session));
        }
    }
    return live;
}

}  // namespace corvane::server
