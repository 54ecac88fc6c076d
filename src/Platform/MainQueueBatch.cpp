#include "Platform/MainQueueBatch.h"

#include <utility>

#include "Platform/CallGuarded.h"

namespace corvane {

std::shared_ptr<MainQueueBatch> MainQueueBatch::create(std::chrono::milliseconds interval)
{
    return std::shared_ptr<MainQueueBatch>(new MainQueueBatch(interval));
}

MainQueueBatch::MainQueueBatch(std::chrono::milliseconds interval) : m_interval(interval) {}

void MainQueueBatch::add(MainQueue::Work work)
{
    {
        std::lock_guard lock(m_mutex);
        m_items.push_back(std::move(work));
        if (std::exchange(m_scheduled, true)) {
            return;  // the run already scheduled takes it along
        }
    }
    MainQueue::async([self = shared_from_this()] { self->runBatch(); });
}

void MainQueueBatch::runBatch()
{
    std::vector<MainQueue::Work> items;
    bool another = false;  // a run that found work keeps the batch scheduled for one more
    {
        std::lock_guard lock(m_mutex);
        items.swap(m_items);
        another = !items.empty() && m_interval.count() > 0;
        m_scheduled = another;
    }
    for (const MainQueue::Work& item : items) {
        // Each item reports its own failures; one that escapes must not drop the others.
        callGuarded("main queue batch: work item", item);
    }
    if (another) {
        MainQueue::asyncAfter(m_interval, [self = shared_from_this()] { self->runBatch(); });
    }
}

}  // namespace corvane
