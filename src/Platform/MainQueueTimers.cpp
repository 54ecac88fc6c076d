/*
 * Holds delayed work in a multimap keyed by due time and lets the run loop's wait move due items
 * into its ready queue. waitForWork() expects `lock` held and loops: pending ready work wins,
 * otherwise one due item is handed over, otherwise it sleeps until the deadline or the next due
 * time, whichever comes first.
 */
#include "Platform/MainQueueTimers.h"

#include <algorithm>
#include <utility>

namespace corvane {

void MainQueueTimers::add(TimePoint due, MainQueue::Work work)
{
    m_items.emplace(due, std::move(work));
}

std::optional<MainQueue::Work> MainQueueTimers::takeDue(TimePoint now)
{
    // begin() is the earliest; an item due exactly at `now` counts as due.
    if (m_items.empty() || m_items.begin()->first > now) {
        return std::nullopt;
    }
    // Moved out before erase, which destroys the node.
    MainQueue::Work work = std::move(m_items.begin()->second);
    m_items.erase(m_items.begin());
    return work;
}

MainQueueTimers::TimePoint MainQueueTimers::wakeBy(TimePoint deadline) const
{
    // E.g. deadline in 10 ms, next item due in 3 ms: wakes at 3 ms.
    return m_items.empty() ? deadline : std::min(deadline, m_items.begin()->first);
}

bool MainQueueTimers::waitForWork(std::unique_lock<std::mutex>& lock,
                                  std::condition_variable& changed,
                                  std::deque<MainQueue::Work>& items, TimePoint deadline,
                                  const std::function<bool()>& ready)
{
    while (!ready()) {
        const TimePoint now = std::chrono::steady_clock::now();
        // Only one item per call; later due items wait for the next call.
        if (auto due = takeDue(now)) {
            items.push_back(std::move(*due));
            return true;
        }
        if (now >= deadline) {
            return false;
        }
        // Spurious or early wakes just loop and check again.
        changed.wait_until(lock, wakeBy(deadline));
    }
    return true;
}

}  // namespace corvane
