// The pieces under AppState: the main queue on Qt's loop, background calls, launch at login.
#include <atomic>
#include <thread>

#include <QCoreApplication>

#include "API/APIClient.h"
#include "API/APIError.h"
#include "App/AppFixture.h"
#include "App/BackgroundCall.h"
#include "App/LaunchAtLogin.h"
#include "Platform/Task.h"
#include "support/ServerProcess.h"

namespace corvane::test {
namespace {

class AppPlumbingTest : public testing::Test, public AppFixture {};

TEST_F(AppPlumbingTest, WorkFromAnyThreadRunsOnTheMainThreadInOrder)
{
    // Only closures run on the main thread write here, and the main thread reads it, so it needs
    // no lock.
    std::vector<int> order;
    // Starts true and is only ever ANDed, so one closure that runs off the main thread leaves it
    // false for good.
    std::atomic<bool> onMain{true};
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i) {
            // `i` is captured by value because the loop variable changes before the block runs.
            MainQueue::async([&, i] {
                onMain = onMain && MainQueue::isMainThread();
                order.push_back(i);
            });
        }
        // A worker waiting for the main thread is served while the loop runs.
        MainQueue::sync([&] { order.push_back(100); });
    });
    // The worker's 100 async blocks plus its one sync block make 101 entries. The join has to come
    // after this wait: sync blocks the worker until the main loop serves it, so joining first
    // would leave the main thread waiting on a thread that waits on it.
    ASSERT_TRUE(runUntil([&] { return order.size() == 101; }, 10s));
    poster.join();
    EXPECT_TRUE(onMain);
    for (int i = 0; i <= 100; ++i) {
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    }
}

TEST_F(AppPlumbingTest, DelayedWorkRunsOnTheMainThreadWhenDue)
{
    std::vector<int> order;
    // Queued first but due 200 ms later, so the plain async queued after it runs first, giving {1,
    // 2}.
    MainQueue::asyncAfter(200ms, [&] { order.push_back(2); });
    MainQueue::async([&] { order.push_back(1); });
    ASSERT_TRUE(runUntil([&] { return order.size() == 2; }, 10s));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(AppPlumbingTest, ABackgroundCallHandsItsResultOrItsErrorTextToTheMainThread)
{
    ServerProcess server;
    const std::string token = server.signIn("ada@example.com");
    auto client = std::make_shared<APIClient>(server.baseURL());
    client->setToken(token);
    // The receiver whose lifetime decides whether results are handed over at all; here it lives
    // through every call.
    QObject view;

    std::optional<std::size_t> folders;
    // The work runs off the main thread. Its return value goes to the success callback, or its
    // error text goes to the error callback, on the main thread.
    runInBackground(
        &view,
        [client] {
            EXPECT_FALSE(MainQueue::isMainThread());
            return client->listFolders();
        },
        [&](std::vector<Folder> result) {
            EXPECT_TRUE(MainQueue::isMainThread());
            folders = result.size();
        },
        [](const QString& error) { ADD_FAILURE() << error.toStdString(); });
    ASSERT_TRUE(runUntil([&] { return folders.has_value(); }));

    QString failure;
    // Requests whose path starts with the send-code prefix get a 429 answer, and the handed-over
    // error text is the response body.
    server.injectFault(
        {{"path_prefix", "/api/auth/send-code"}, {"status", 429}, {"body", "Too many requests"}});
    runInBackground(
        &view, [client] { client->sendCode("ada@example.com"); },
        [] { ADD_FAILURE() << "the request should fail"; },
        [&](const QString& error) { failure = error; });
    ASSERT_TRUE(runUntil([&] { return !failure.isEmpty(); }));
    EXPECT_EQ(failure, "Too many requests");

    // Without a token the same listFolders call fails, and it fails with this session-expired
    // text.
    client->setToken(std::nullopt);
    failure.clear();
    runInBackground(
        &view, [client] { return client->listFolders(); },
        [](std::vector<Folder>) { ADD_FAILURE() << "signed out"; },
        [&](const QString& error) { failure = error; });
    ASSERT_TRUE(runUntil([&] { return !failure.isEmpty(); }));
    EXPECT_EQ(failure, "Session expired, please log in again");
}

TEST_F(AppPlumbingTest, NothingIsHandedToAViewThatClosedMeanwhile)
{
    // Held in a unique_ptr so it can be destroyed while the work is still running.
    auto view = std::make_unique<QObject>();
    std::atomic<bool> called{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    bool delivered = false;
    runInBackground(
        view.get(),
        [&] {
            // The work cannot return until the view is gone, so its report always targets a closed
            // view.
            while (!release) {
                std::this_thread::yield();
            }
            called = true;
            return 1;
        },
        [&](int) { delivered = true; }, [&](const QString&) { delivered = true; });
    // The reset must come before the release; the other order could let the result arrive while
    // the view is still alive.
    view.reset();
    release = true;
    ASSERT_TRUE(runUntil([&] { return called.load(); }));
    // One more turn of the queue after the call: its report has been posted and dropped.
    Task::detached([&] { MainQueue::async([&] { finished = true; }); });
    ASSERT_TRUE(runUntil([&] { return finished.load(); }));
    // A further 50 ms of loop turns gives any late report time to arrive and be dropped.
    runUntil([] { return false; }, 50ms);
    EXPECT_FALSE(delivered);
}

class LaunchAtLoginTest : public testing::Test {
protected:
    TempHome home;
    // The entry is expected under the temporary home's .config/autostart folder.
    XdgAutostartLoginItem item{"/usr/bin/corvane"};
    fs::path entry = home.path() / ".config" / "autostart" / "corvane.desktop";
};

TEST_F(LaunchAtLoginTest, TheLoginItemIsAskedEveryTime)
{
    // The file is created and removed behind the item's back, so each answer has to come from a
    // fresh check.
    EXPECT_FALSE(LaunchAtLogin::isEnabled(item));
    fs::create_directories(entry.parent_path());
    std::ofstream(entry) << XdgAutostartLoginItem::entryText("/usr/bin/corvane");
    EXPECT_TRUE(LaunchAtLogin::isEnabled(item));
    fs::remove(entry);
    EXPECT_FALSE(LaunchAtLogin::isEnabled(item));
}

TEST_F(LaunchAtLoginTest, EnablingTwiceRegistersTwice)
{
    LaunchAtLogin::setEnabled(item, true);
    // Overwriting the entry shows that a second enable rewrites it instead of skipping because it
    // already looks registered.
    std::ofstream(entry) << "[Desktop Entry]\nExec=something else\n";
    LaunchAtLogin::setEnabled(item, true);
    EXPECT_EQ(fileBytes(entry), XdgAutostartLoginItem::entryText("/usr/bin/corvane"));
    testing::internal::CaptureStdout();
    LaunchAtLogin::setEnabled(item, false);
    // Removing an entry that is already absent counts as no error, so nothing is printed.
    LaunchAtLogin::setEnabled(item, false);  // never registered any more: nothing to undo
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(LaunchAtLogin::isEnabled(item));
}

TEST_F(LaunchAtLoginTest, AFailureIsOneLineOnStandardOutputAndNothingElse)
{
    // A non-empty folder sits at the entry's path, so removing it fails with "Is a directory". The
    // failure is reported in exactly the format checked below.
    fs::create_directories(entry / "occupied");  // a folder where the entry belongs
    testing::internal::CaptureStdout();
    LaunchAtLogin::setEnabled(item, false);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "LaunchAtLogin error: remove \"" + entry.string() + "\": Is a directory\n");
}

}  // namespace
}  // namespace corvane::test
