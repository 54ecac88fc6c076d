#include "Sync/PushIntake.h"

#include <utility>

#include "API/APIClient.h"
#include "API/WebSocketClient.h"
#include "Logging/FileLogger.h"
#include "Platform/MainQueue.h"
#include "Sync/PushEventHandler.h"
#include "Sync/RecentDeletions.h"
#include "Sync/WorkLanes.h"

namespace corvane {

PushIntake::PushIntake(SyncContext context, WorkLanes& lanes, RetrySchedule& retries,
                       std::function<bool()> isRunning)
    : m_context(std::move(context)), m_lanes(lanes), m_retries(retries),
      m_isRunning(std::move(isRunning)), m_handler(std::make_unique<PushEventHandler>(m_context))
{
}

PushIntake::~PushIntake() = default;

void PushIntake::openChannel()
{
    const auto token = m_context.apiClient->token();
    if (!token) {
        return;  // signed out: no push channel
    }
    takeStartPosition();
    // The engine's clock paces the reconnections, as it does every other delay of the engine.
    auto channel =
        std::make_shared<WebSocketClient>(m_context.apiClient->baseURL(), *token, m_context.clock);
    {
        std::lock_guard lock(m_channelMutex);
        if (!m_isRunning()) {
            return;
        }
        m_channel = channel;
    }
    const std::weak_ptr<const void> engine = m_context.holdEngine();
    channel->connect(
        [this, engine](const WSMessage& message) {
            if (const auto held = engine.lock()) {
                handleWSMessage(message);
            }
        },
        [] {},
        [this, engine] {
            if (const auto held = engine.lock()) {
                catchUpOnConnect();
                m_retries.retryNow();  // the server answers again
            }
        });
    // stop() may have come while connecting and found the channel not yet open.
    if (!m_isRunning()) {
        channel->disconnect();
    }
}

void PushIntake::closeChannel()
{
    std::shared_ptr<WebSocketClient> channel;
    {
        std::lock_guard lock(m_channelMutex);
        channel = std::exchange(m_channel, nullptr);
    }
    if (channel) {
        channel->disconnect();
    }
}

void PushIntake::release()
{
    m_released = true;
    if (m_isRunning()) {
        for (const WSMessage& message : std::exchange(m_held, {})) {
            applyWSMessage(message);
        }
    }
}

void PushIntake::drop()
{
    m_dropped = true;
    m_held.clear();
}

void PushIntake::takeStartPosition()
{
    // Where the change log stands before the trees are read: whatever changes after this is in
    // the trees or is read back at the first connection, however late that comes. Ids that are
    // no numbers say nothing, and an empty log starts before its first entry.
    std::vector<SyncEvent> log;
    try {
        log = m_context.apiClient->listEvents(std::nullopt, {});
    } catch (const std::exception& error) {
        // Then the first announcement heard is the first position known.
        FileLogger::shared().warn("sync", "change log position not read",
                                  {{"error", error.what()}});
        return;
    }
    m_context.recentDeletions->noteAnnouncement("0");
    for (const SyncEvent& entry : log) {
        m_context.recentDeletions->noteAnnouncement(entry.id);
    }
}

void PushIntake::catchUpOnConnect()
{
    // At every connection, the first included: a socket that was down, or not yet up when the
    // trees were read, missed what the server announced meanwhile.
    const auto since =
        m_unreadSince ? m_unreadSince : m_context.recentDeletions->lastAnnouncement();
    if (!since) {
        return;  // no position known, so nothing tells where the gap began
    }
    // What the server announced while the socket was down, from its change log, in order and
    // ahead of what the new socket brings, which waits until then; each is handled as if it had
    // been pushed.
    ++m_catchUpsInFlight;
    m_lanes.submitLookup([this, engine = m_context.holdEngine(), since = *since] {
        std::vector<SyncEvent> missed;
        bool read = false;
        try {
            missed = m_context.apiClient->listEvents(since, {});
            read = true;
        } catch (const std::exception& error) {
            // The next reconnection reads from the same point again.
            FileLogger::shared().warn("sync", "changes missed while offline not read",
                                      {{"error", error.what()}});
        }
        MainQueue::async([this, engine, since, read, missed = std::move(missed)] {
            finishCatchUp(since, read, missed);
        });
    });
}

void PushIntake::finishCatchUp(const std::string& since, bool read,
                               const std::vector<SyncEvent>& missed)
{
    if (!read && !m_unreadSince) {
        m_unreadSince = since;
    } else if (read && m_unreadSince == since) {
        m_unreadSince.reset();
    }
    for (const SyncEvent& entry : missed) {
        applyWSMessage(WSMessage{"file_changed", PushEventHandler::eventOf(entry)});
    }
    if (--m_catchUpsInFlight == 0) {
        for (const WSMessage& message : std::exchange(m_afterCatchUp, {})) {
            applyWSMessage(message);
        }
    }
}

void PushIntake::handleWSMessage(const WSMessage& message)
{
    if (m_catchUpsInFlight > 0) {
        m_afterCatchUp.push_back(message);  // newer than what the change log is read for
        return;
    }
    applyWSMessage(message);
}

void PushIntake::applyWSMessage(const WSMessage& message)
{
    // A message the socket received before a failed start closed it is dropped too.
    if (message.type != "file_changed" || !message.event || m_dropped) {
        return;
    }
    if (!m_released) {
        m_held.push_back(message);  // applied once the cycle has done its work
        return;
    }
    const FileChangedEvent& event = *message.event;
    m_context.recentDeletions->noteAnnouncement(event.id);
    // Such as this client's own upload, announced back. Only with nothing of its path still to
    // run: an event waiting in the lane (a deletion announced before it) may change what the
    // state holds by this one's turn, and this one must then still be applied.
    if (m_lanes.isIdle(laneOf(event)) && m_handler->announcesHeldContent(event)) {
        // Newer than an event of the path that failed: that one is not tried again.
        m_retries.forget(laneOf(event), RetrySchedule::Kind::pushEvent);
        return;
    }
    dispatch(event, std::nullopt);
}

void PushIntake::retry(const RetrySchedule::Due& due)
{
    if (due.work.event) {
        dispatch(*due.work.event, due);
    }
}

void PushIntake::dispatch(const FileChangedEvent& event,
                          const std::optional<RetrySchedule::Due>& retried)
{
    if (m_handler->needsFolderLookup(event)) {
        // Looked up off the main thread, in arrival order, then handled in the file's lane.
        m_lanes.submitLookup([this, engine = m_context.holdEngine(), event, retried] {
            try {
                m_handler->lookUpFolder(event);
            } catch (const std::exception&) {
                // The event's own handling tries again and reports the failure.
            }
            submit(event, retried);
        });
        return;
    }
    m_lanes.afterFolderLookups(
        [this, engine = m_context.holdEngine(), event, retried] { submit(event, retried); });
}

std::string PushIntake::laneOf(const FileChangedEvent& event) const
{
    // Events of one path take the lane of its local changes, so that they apply in order.
    return m_handler->rootedPath(event).value_or("/");
}

void PushIntake::submit(const FileChangedEvent& event,
                        const std::optional<RetrySchedule::Due>& retried)
{
    constexpr auto kKind = RetrySchedule::Kind::pushEvent;
    // A retry keeps the path it failed under, even when the event's folder is known by now.
    const std::string key = retried ? retried->work.path : laneOf(event);
    const std::uint64_t ticket = retried ? retried->ticket : m_retries.begin(key, kKind);
    m_lanes.submit(laneOf(event), [this, engine = m_context.holdEngine(), event, key, ticket,
                                   retry = retried.has_value()] {
        if (retry && !m_retries.isCurrent(key, kKind, ticket)) {
            return;  // a newer event of the path came meanwhile and takes its place
        }
        const RetrySchedule::Work work{key, kKind, event};
        // Kept before it is reported: the status never reads "Up to date" in between.
        std::exception_ptr failure;
        m_handler->handle(event, [&](const std::exception_ptr& error) {
            failure = error;
            m_retries.settle(work, ticket, error);
        });
        if (!failure) {
            m_retries.settle(work, ticket, nullptr);
        }
    });
}

}  // namespace corvane
