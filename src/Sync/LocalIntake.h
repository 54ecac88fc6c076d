#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "Platform/Clock.h"
#include "Sync/FileState.h"
#include "Sync/LocalScanner.h"
#include "Sync/SyncContext.h"

namespace corvane {

class FileEventStream;
class LocalChangeHandler;
class RetrySchedule;
class SerialQueue;
class WorkLanes;
struct SyncEngineOptions;

// The intake of local changes: the file event stream, the pending paths with their debounce
// timer, and the hand-over of each debounced path to its lane, where LocalChangeHandler works
// on it. Hidden paths go nowhere; of excluded ones only deletions count, and only here: their
// stored state is forgotten, so that including the folder again later deletes nothing on the
// server. Paths seen before the start-up cycle is done are only gathered until release(). What
// fails is kept in the retry schedule, which hands it back through retry().
//
// A deletion seen is marked (DeletionMarks) before it is sent, and at the latest when the engine
// stops with its path still waiting: work dropped by a stop or lost in a crash is then done by
// the next start, which hands the marks the cycle left standing back in here at release().
//
// Threads: startWatching() and stopWatching() from any thread, one at a time (the start-up task,
// stop()); handleFSEvent(), release(), drop() and cancelTimer() main thread only. Work handed to
// the lanes holds the engine; the stream's and the timer's callbacks hold it weakly.
class LocalIntake {
public:
    LocalIntake(SyncContext context, const SyncEngineOptions& options, WorkLanes& lanes,
                RetrySchedule& retries, std::function<bool()> isRunning);
    ~LocalIntake();
    LocalIntake(const LocalIntake&) = delete;
    LocalIntake& operator=(const LocalIntake&) = delete;

    // Starts the file event stream; nothing happens when it cannot watch, or when the engine has
    // stopped meanwhile.
    void startWatching();
    // Stops the stream; what it saw and had not yet delivered is dropped.
    void stopWatching();
    // Main thread only. Stops the stream and takes up what it saw and had not yet delivered
    // (held for its latency or still in the kernel's queue) as if delivered: the engine stops,
    // and a deletion just made must still be marked by keepSeenDeletions().
    void finishWatching();

    // One changed path from the file event stream: gathered unless hidden or excluded.
    void handleFSEvent(const std::string& path);
    // The start-up cycle is done: from now on debounced paths go to their lanes, those gathered
    // so far at once.
    void release();
    // The start failed: what was gathered is dropped.
    void drop();
    // A timer that fires from now on finds nothing to do.
    void cancelTimer();
    // The engine stops: the deletions among the paths still pending or waiting for their lane
    // are marked, so that the next start sends them. The sync folder itself pending (a full
    // event queue) stands for every stored file that is gone, as no rescan follows.
    void keepSeenDeletions();
    // The path `key`, whose handling failed, once more under `ticket` of the retry schedule.
    void retry(const std::string& key, std::uint64_t ticket);

private:
    // Set once the stream runs; it stays until the intake goes.
    SerialQueue* debounceQueue();
    void armDebounce(Clock::Duration delay);
    void debounceFired();
    void submitPending();
    // Hidden and excluded paths go nowhere from this side (any thread).
    bool ignores(const std::string& key) const;
    void submit(const std::string& key);
    // `retried`: work that failed before, dropped when newer work of its path has begun.
    void submitToLane(const std::string& key, std::uint64_t ticket, bool retried);
    // For an excluded path: its stored files that are gone are forgotten, the server told
    // nothing.
    void forgetGone(const std::string& key);
    // What handling `key` would delete on the server, as the disk is now: the stored files that
    // are gone at it or below it, with their states. Below a folder that is there only with
    // `lookBelow`: that looks at every stored file below it, which is for the lanes, not for the
    // main thread.
    std::map<std::string, FileState> seenDeletions(const std::string& key, bool lookBelow) const;
    void markSeen(const std::set<std::string>& keys, bool lookBelow) const;
    // The stored files that are gone, unless the sync folder itself is gone.
    void markGoneBelowRoot() const;
    // Drops the marks at and below `key` whose deletion is done or no longer wanted.
    void settleMarks(const std::string& key) const;

    const SyncContext m_context;
    const std::shared_ptr<Clock> m_clock;
    const Clock::Duration m_eventLatency;
    const Clock::Duration m_debounce;
    const std::function<void(FileEventStream&)> m_prepareStream;
    WorkLanes& m_lanes;
    RetrySchedule& m_retries;
    const std::function<bool()> m_isRunning;
    const std::unique_ptr<LocalChangeHandler> m_handler;
    const LocalScanner m_scanner;

    std::mutex m_watchMutex;  // guards m_stream and m_debounceQueue
    std::unique_ptr<FileEventStream> m_stream;
    std::unique_ptr<SerialQueue> m_debounceQueue;

    std::mutex m_waitingMutex;             // guards m_waiting
    std::multiset<std::string> m_waiting;  // paths handed to their lanes and not yet begun

    // Main thread only.
    std::set<std::string> m_pending;          // sync-relative paths changed since the last batch
    std::set<std::string> m_pendingExcluded;  // excluded ones, for the deletions among them
    std::uint64_t m_debounceGeneration = 0;   // a fired timer of an older generation does nothing
    Clock::TimePoint m_debounceDeadline{};    // when the pending paths are due, the latest event's
    bool m_debounceArmed = false;             // a timer is on its way for them
    bool m_released = false;                  // until then local changes are only gathered
};

}  // namespace corvane
