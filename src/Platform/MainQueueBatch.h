#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/MainQueue.h"

namespace corvane {

// Work for the main thread, run there in the order it was added, handed over in batches: the
// first item of a batch posts one run of the batch to the main queue, and items added until that
// run starts join it, so that a burst from many threads wakes the main thread once rather than
// once per item. With an interval, runs follow one another at most once per interval: after a
// run that found work, the next waits for the interval on the main loop's own timer, and what is
// added meanwhile joins it without waking the main thread; the first item after a quiet interval
// still goes at once. Items never run on the adding thread. Thread-safe; owned by a
// std::shared_ptr (a posted run holds it).
class MainQueueBatch : public std::enable_shared_from_this<MainQueueBatch> {
public:
    static std::shared_ptr<MainQueueBatch> create(std::chrono::milliseconds interval = {});

    void add(MainQueue::Work work);

private:
    explicit MainQueueBatch(std::chrono::milliseconds interval);
    void runBatch();  // main thread

    const std::chrono::milliseconds m_interval;
    std::mutex m_mutex;
    std::vector<MainQueue::Work> m_items;  // guarded by m_mutex
    // A run is posted or, with an interval, waits for it: items added join it. Guarded by
    // m_mutex.
    bool m_scheduled = false;
};

}  // namespace corvane
