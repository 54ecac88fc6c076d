#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Models/Models.h"
#include "Platform/Clock.h"

namespace corvane {

class SerialQueue;

// The engine's work on files that failed, kept until work of the same path succeeds: a local
// change of a path, or a push event with its event. Work that failed for a cause that can pass
// (canPass) is due again after a back-off (retryDelay), or at once when retryNow() says the
// server answers again; work that failed for another cause is not tried again by itself and waits
// for newer work of its path. While anything failed is kept, the engine is not up to date.
//
// Tickets keep each path's order. Every piece of work handed to a path's lane takes one, and only
// the outcome of a path's newest ticket settles it: a retry whose ticket is no longer the newest
// when its turn comes is dropped, newer work having taken its place.
//
// Thread-safe. The callbacks run without the lock held: onDue on the timer's thread or the
// caller's when work may be due (takeDue() hands it out), onCleared on the thread of the success
// that left nothing failed.
class RetrySchedule {
public:
    enum class Kind { localChange, pushEvent };
    struct Work {
        std::string path;
        Kind kind = Kind::localChange;
        std::optional<FileChangedEvent> event;  // a push event's
    };
    struct Due {
        Work work;
        std::uint64_t ticket = 0;
    };

    RetrySchedule(std::shared_ptr<Clock> clock, std::function<void()> onDue,
                  std::function<void()> onCleared);
    ~RetrySchedule();
    RetrySchedule(const RetrySchedule&) = delete;
    RetrySchedule& operator=(const RetrySchedule&) = delete;

    // New work of `path` goes to its lane: a retry of it still waiting will not run.
    std::uint64_t begin(const std::string& path, Kind kind);
    // Whether no newer work of `path` has begun since `ticket`.
    bool isCurrent(const std::string& path, Kind kind, std::uint64_t ticket) const;
    // The work of `ticket` ended: in `failure`, or well when that is empty. A success tells
    // that the server answers: what waits for a cause that can pass is due at once.
    void settle(const Work& work, std::uint64_t ticket, const std::exception_ptr& failure);
    // Nothing of `path` is to be done any more (it left the synced paths): its failure goes.
    void forget(const std::string& path, Kind kind);

    // The work due by now, each with a ticket of its own.
    std::vector<Due> takeDue();
    // What waits for a cause that can pass is due at once.
    void retryNow();
    // Whether work failed and has not succeeded since.
    bool holdsFailures() const;

private:
    using Key = std::pair<Kind, std::string>;
    struct Entry {
        std::uint64_t ticket = 0;  // the newest handed out
        bool failed = false;
        bool waiting = false;  // for `due`, in no lane
        int failures = 0;      // in a row
        Clock::TimePoint due{};
        std::optional<FileChangedEvent> event;
    };

    // Makes everything waiting due now; whether anything was.
    bool dueNowLocked();
    bool holdsFailuresLocked() const;
    void armTimer(Clock::TimePoint due);

    const std::shared_ptr<Clock> m_clock;
    const std::function<void()> m_onDue;
    const std::function<void()> m_onCleared;

    mutable std::mutex m_mutex;
    std::map<Key, Entry> m_entries;
    std::uint64_t m_lastTicket = 0;

    std::unique_ptr<SerialQueue> m_timer;  // last: it goes first, while the rest still stands
};

}  // namespace corvane
