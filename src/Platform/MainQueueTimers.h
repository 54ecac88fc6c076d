#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "Platform/MainQueue.h"

namespace corvane {

// The delayed work of a plain run loop (MainQueue::Executor::postAfter): each item with the time
// it is due, taken in order of due time, and of adding for equal times. Main thread only.
class MainQueueTimers {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    void add(TimePoint due, MainQueue::Work work);
    // Waits with `lock` on `changed` until `ready()` holds or an item is due, which then goes to
    // the end of `items`; false when `deadline` passes first.
    bool waitForWork(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                     std::deque<MainQueue::Work>& items, TimePoint deadline,
                     const std::function<bool()>& ready);

private:
    // The earliest item due by `now`, taken out; nothing when none is due.
    std::optional<MainQueue::Work> takeDue(TimePoint now);
    // When the loop must look again at the latest: `deadline`, or the next due time if earlier.
    TimePoint wakeBy(TimePoint deadline) const;

    std::multimap<TimePoint, MainQueue::Work> m_items;
};

}  // namespace corvane
