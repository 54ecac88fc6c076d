#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Models/Models.h"
#include "Sync/RetrySchedule.h"
#include "Sync/SyncContext.h"

namespace corvane {

class PushEventHandler;
class WebSocketClient;
class WorkLanes;

// The intake of server changes: the push channel, the messages held while the start-up cycle
// runs, and the catch-up at every connection, when what the server announced while the socket
// was down (or not yet up) is read from its change log, from the last position known (taken
// before the trees are read, then moved on by every announcement), and handled ahead of what the
// new socket brings. Each
// "file_changed" event goes to its path's lane (after a lookup of its folder when that is new),
// where PushEventHandler applies it, unless it announces content the state already holds (this
// client's own uploads, announced back) while nothing of its path waits in the lanes. What fails
// is kept in the retry schedule, which hands it back through retry(); each connection of the
// channel makes what waits there due at once.
//
// Threads: openChannel() from the start-up task, closeChannel() from any thread; the channel's
// callbacks, release() and drop() on the main thread. Work handed to the lanes holds the engine;
// the channel's callbacks hold it weakly.
class PushIntake {
public:
    PushIntake(SyncContext context, WorkLanes& lanes, RetrySchedule& retries,
               std::function<bool()> isRunning);
    ~PushIntake();
    PushIntake(const PushIntake&) = delete;
    PushIntake& operator=(const PushIntake&) = delete;

    // Opens the push channel, unless signed out or stopped meanwhile.
    void openChannel();
    void closeChannel();

    // The start-up cycle is done: the messages held so far are applied, and those that follow.
    void release();
    // The start failed: what was held is dropped, and so is what comes later.
    void drop();
    // A push event whose handling failed, once more. Main thread.
    void retry(const RetrySchedule::Due& due);

private:
    void handleWSMessage(const WSMessage& message);
    void applyWSMessage(const WSMessage& message);
    // Notes where the server's change log stands, for the catch-up at the first connection.
    void takeStartPosition();
    void catchUpOnConnect();
    // `missed` read from the change log since `since`; nothing read when `read` is false.
    void finishCatchUp(const std::string& since, bool read, const std::vector<SyncEvent>& missed);
    std::string laneOf(const FileChangedEvent& event) const;
    // To the event's lane, after a lookup of its folder when that is new. `retried`: the failed
    // work this is, dropped when newer work of its path has begun.
    void dispatch(const FileChangedEvent& event, const std::optional<RetrySchedule::Due>& retried);
    void submit(const FileChangedEvent& event, const std::optional<RetrySchedule::Due>& retried);

    const SyncContext m_context;
    WorkLanes& m_lanes;
    RetrySchedule& m_retries;
    const std::function<bool()> m_isRunning;
    const std::unique_ptr<PushEventHandler> m_handler;

    std::mutex m_channelMutex;  // guards m_channel
    std::shared_ptr<WebSocketClient> m_channel;

    // Main thread only.
    bool m_released = false;                // until then pushes are held
    bool m_dropped = false;                 // nothing is held or applied any more
    std::vector<WSMessage> m_held;          // pushes that came during the start-up cycle
    int m_catchUpsInFlight = 0;             // change-log reads after a connection
    std::vector<WSMessage> m_afterCatchUp;  // pushes that came while one was read
    // Where a change-log read that failed began: later pushes must not move the next read past
    // what it missed.
    std::optional<std::string> m_unreadSince;
};

}  // namespace corvane
