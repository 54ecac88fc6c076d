/*
 * Binds the process-wide main queue to one executor at a time through a static binding guarded by
 * a mutex, and provides the executor that RunLoop drives. Work posted while no executor is bound
 * waits in the binding. install() hands that work to the executor in order before async() can see
 * the executor. RunLoop's queue keeps posted items in a deque under its own mutex, and runOne()
 * waits through MainQueueTimers on a condition variable for an item or the deadline.
 */
#include "Platform/MainQueue.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/CallGuarded.h"
#include "Platform/MainQueueTimers.h"
#include "Platform/PostAndWait.h"

namespace corvane {
namespace {

// mainThread means something only while an executor is bound.
struct Binding {
    std::mutex mutex;
    std::shared_ptr<MainQueue::Executor> executor;
    std::thread::id mainThread;
    std::vector<MainQueue::Work> waiting;  // posted before any executor was bound
};

Binding& binding()
{
    static Binding instance;
    return instance;
}

}  // namespace

void MainQueue::async(Work work)
{
    // The executor is copied out under the lock and posted to after the lock is released. A slow
    // post therefore never holds the binding's mutex, and the shared_ptr keeps the executor alive
    // if uninstall() runs meanwhile.
    std::shared_ptr<Executor> executor;
    {
        std::lock_guard lock(binding().mutex);
        executor = binding().executor;
        if (!executor) {
            binding().waiting.push_back(std::move(work));
            return;
        }
    }
    executor->post(std::move(work));
}

void MainQueue::asyncAfter(std::chrono::milliseconds delay, Work work)
{
    // The assertion also proves an executor was bound, since isMainThread() is false without one.
    assertMainThread("MainQueue::asyncAfter");
    std::shared_ptr<Executor> executor;
    {
        std::lock_guard lock(binding().mutex);
        executor = binding().executor;
    }
    executor->postAfter(delay, std::move(work));
}

void MainQueue::sync(const Work& work)
{
    // On the main thread the work runs directly, because waiting there for posted work would never
    // end.
    if (isMainThread()) {
        work();
        return;
    }
    postAndWait([](Work item) { async(std::move(item)); }, work);
}

bool MainQueue::isMainThread()
{
    std::lock_guard lock(binding().mutex);
    // False while no executor is bound, even on the thread that last installed one.
    return binding().executor && binding().mainThread == std::this_thread::get_id();
}

void MainQueue::assertMainThread(const char* where)
{
    if (!isMainThread()) {
        std::fprintf(stderr, "%s must be called on the main thread\n", where);
        std::abort();
    }
}

void MainQueue::install(std::shared_ptr<Executor> executor)
{
    std::unique_lock lock(binding().mutex);
    // isMainThread() stays false during the hand-over, because the executor is bound only after
    // the loop.
    binding().mainThread = std::this_thread::get_id();
    // The executor is bound only once nothing waits any more: until then async() keeps adding
    // behind the waiting work, so that nothing posted later overtakes it.
    while (!binding().waiting.empty()) {
        // The lock is dropped while posting so that other threads' async() calls are not blocked.
        // Work they add meanwhile is taken by the next pass.
        std::vector<Work> waiting;
        waiting.swap(binding().waiting);
        lock.unlock();
        for (auto& work : waiting) {
            executor->post(std::move(work));
        }
        lock.lock();
    }
    binding().executor = std::move(executor);
}

void MainQueue::uninstall(const std::shared_ptr<Executor>& executor)
{
    std::lock_guard lock(binding().mutex);
    // Only the executor now bound is removed, so destroying an older RunLoop late does not unbind
    // a newer one.
    if (binding().executor == executor) {
        binding().executor.reset();
        binding().mainThread = {};
    }
}

class RunLoop::Queue final : public MainQueue::Executor {
public:
    void post(MainQueue::Work work) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_items.push_back(std::move(work));
        }
        m_posted.notify_one();
    }

    void postAfter(std::chrono::milliseconds delay, MainQueue::Work work) override
    {
        // No lock is taken: postAfter() runs only on the main thread, the same thread that drives
        // runOne().
        m_timers.add(std::chrono::steady_clock::now() + delay, std::move(work));
    }

    // Runs one item, waiting for one until `deadline`; false when none came.
    bool runOne(std::chrono::steady_clock::time_point deadline)
    {
        MainQueue::Work work;
        {
            std::unique_lock lock(m_mutex);
            if (!m_timers.waitForWork(lock, m_posted, m_items, deadline,
                                      [&] { return !m_items.empty(); })) {
                return false;
            }
            // Only the removal of the item is done under the lock. The item runs unlocked, so it
            // can post more work without deadlocking.
            work = std::move(m_items.front());
            m_items.pop_front();
        }
        // Main-thread work reports its own failures; one that escapes must not end the loop.
        callGuarded("main queue: work item", work);
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<MainQueue::Work> m_items;
    MainQueueTimers m_timers;  // main thread only
};

RunLoop::RunLoop() : m_queue(std::make_shared<Queue>())
{
    MainQueue::install(m_queue);
}

RunLoop::~RunLoop()
{
    // Once unbound, work from async() waits in the binding for the next install().
    MainQueue::uninstall(m_queue);
}

bool RunLoop::runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        // At the deadline the predicate decides the result once more, so a change made during the
        // last slice still counts.
        if (std::chrono::steady_clock::now() >= deadline) {
            return predicate();
        }
        // Wake up now and then to look at the predicate, which may depend on other threads.
        const auto slice =
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
        // The result of runOne() is ignored: the loop ends only on the predicate or the deadline.
        m_queue->runOne(slice);
    }
    return true;
}

void RunLoop::runPending()
{
    // A deadline of now runs only items already queued, without blocking; the loop stops at the
    // first wait that finds none.
    while (m_queue->runOne(std::chrono::steady_clock::now())) {
    }
}

}  // namespace corvane
