#pragma once

#include <chrono>
#include <map>
#include <optional>

#include "Platform/MainQueue.h"

namespace corvane {

// The delayed work of a plain run loop (MainQueue::Executor::postAfter): each item with the time
// it is due, taken in order of due time, and of adding for equal times. Main thread only.
class MainQueueTimers {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    void add(TimePoint due, MainQueue::Work work);
    // The earliest item due by `now`, taken out; nothing when none is due.
    std::optional<MainQueue::Work> takeDue(TimePoint now);
    // When the loop must look again at the latest: `deadline`, or the next due time if earlier.
    TimePoint wakeBy(TimePoint deadline) const;

private:
    std::multimap<TimePoint, MainQueue::Work> m_items;
};

}  // namespace corvane
