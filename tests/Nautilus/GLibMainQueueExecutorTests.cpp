/*
 * Tests an executor that runs posted work on a GLib main context. Each test gives the executor a
 * fresh context pushed as this thread's default, posts work from this thread or others, and
 * iterates that context until the work has run. The tests check that items run in posting order on
 * the iterating thread, that a throwing item does not stop later ones, that delayed items come
 * after immediate ones, that pending items keep their captures after the executor is gone, and
 * that the executor can back MainQueue.
 */
#include "Nautilus/GLibMainQueueExecutor.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <glib.h>

#include <gtest/gtest.h>

#include "Nautilus/IterateUntil.h"

namespace corvane {
namespace {

using test::iterateUntil;

class GLibMainQueueExecutorTest : public ::testing::Test {
protected:
    // Pushing makes the fresh context the thread default for the test; TearDown pops it before
    // dropping the last reference, in reverse order of setup.
    void SetUp() override { g_main_context_push_thread_default(m_context); }
    void TearDown() override
    {
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
    }

    GMainContext* m_context = g_main_context_new();
};

TEST_F(GLibMainQueueExecutorTest, RunsWorkFromOtherThreadsInOrderOnTheIteratingThread)
{
    GLibMainQueueExecutor executor(m_context);
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i) {
            executor.post([&, i] {
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
        }
    });
    // Joining first queues all 100 items before any runs, so the order check tests first-in,
    // first-out rather than timing.
    poster.join();
    ASSERT_TRUE(iterateUntil(m_context, [&] { return order.size() == 100; }));
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    }
    for (const auto& thread : threads) {
        EXPECT_EQ(thread, std::this_thread::get_id());
    }
}

TEST_F(GLibMainQueueExecutorTest, AFailingItemDoesNotStopTheNext)
{
    GLibMainQueueExecutor executor(m_context);
    bool ran = false;
    executor.post([] { throw std::runtime_error("boom"); });
    executor.post([&] { ran = true; });
    EXPECT_TRUE(iterateUntil(m_context, [&] { return ran; }));
}

TEST_F(GLibMainQueueExecutorTest, DelayedItemsRunWhenDueAfterPostedOnes)
{
    GLibMainQueueExecutor executor(m_context);
    std::vector<int> order;
    // The delayed item is posted before the immediate one, yet it must run second.
    executor.postAfter(std::chrono::milliseconds(100), [&] { order.push_back(2); });
    executor.post([&] { order.push_back(1); });
    ASSERT_TRUE(iterateUntil(m_context, [&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(GLibMainQueueExecutorTest, ItemsOutliveTheExecutorAndAreFreedWithTheirSource)
{
    auto token = std::make_shared<int>(0);
    bool ran = false;
    {
        GLibMainQueueExecutor executor(m_context);
        executor.post([&ran, token] { ran = true; });
    }
    // The pending item still holds its copy of the token after the executor is destroyed, and it
    // drops that copy only once it has run.
    EXPECT_EQ(token.use_count(), 2);
    ASSERT_TRUE(iterateUntil(m_context, [&] { return ran; }));
    EXPECT_EQ(token.use_count(), 1);
}

TEST_F(GLibMainQueueExecutorTest, CarriesTheMainQueue)
{
    const auto executor = std::make_shared<GLibMainQueueExecutor>(m_context);
    MainQueue::install(executor);
    bool onMain = false;
    std::thread([&] { MainQueue::async([&] { onMain = MainQueue::isMainThread(); }); }).join();
    EXPECT_TRUE(iterateUntil(m_context, [&] { return onMain; }));
    // Uninstalling keeps this executor, whose context TearDown frees, from reaching later tests.
    MainQueue::uninstall(executor);
}

}  // namespace
}  // namespace corvane
