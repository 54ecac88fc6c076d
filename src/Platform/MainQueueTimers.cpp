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
    if (m_items.empty() || m_items.begin()->first > now) {
        return std::nullopt;
    }
    MainQueue::Work work = std::move(m_items.begin()->second);
    m_items.erase(m_items.begin());
    return work;
}

MainQueueTimers::TimePoint MainQueueTimers::wakeBy(TimePoint deadline) const
{
    return m_items.empty() ? deadline : std::min(deadline, m_items.begin()->first);
}

}  // namespace corvane
