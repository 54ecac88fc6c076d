/*
 * Checks the sync engine's retry rules: which failures are worth trying again, how long each
 * waits, and how a RetrySchedule hands out, supersedes and settles failed work. The schedule runs
 * on a ManualClock, so waits are exact. Its two callbacks count wakes, when work becomes due, and
 * clears, when no failure is left. Each piece of work goes from begin to settle with the ticket
 * that begin returned. takeDue hands out due work with its ticket, and settling that ticket
 * records the next outcome, while a newer begin of the same path and kind makes older tickets
 * stale.
 */
#include "Sync/RetrySchedule.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "API/APIError.h"
#include "API/TransportError.h"
#include "Models/DecodingError.h"
#include "Sync/Retry.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Kind = RetrySchedule::Kind;

// Wraps an error in the exception_ptr form that canPass and settle take, keeping each case's own
// exception type.
template <typename E>
std::exception_ptr failure(E error)
{
    return std::make_exception_ptr(std::move(error));
}

TEST(FailureCauseTest, OnlyFailuresWhoseCauseCanPassAreTriedAgain)
{
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool passes;
    };
    // Causes that time may cure pass: lost or slow connections, server overload or rate limiting,
    // a content call with no status, a full disk and too many open files. Refusals, bad requests,
    // unreadable answers, refused paths and a null pointer do not pass.
    const Case cases[] = {
        {"no connection", failure(TransportError(7, "Couldn't connect to server")), true},
        {"time-out", failure(TransportError(28, "Timeout was reached")), true},
        {"connection cut", failure(TransportError(56, "Failure when receiving data")), true},
        {"answer refused for its size", failure(TransportError(0, "Server answer too large")),
         false},
        {"500", failure(APIError::serverError("down", 500)), true},
        {"503", failure(APIError::serverError("busy", 503)), true},
        {"408", failure(APIError::serverError("slow", 408)), true},
        {"429", failure(APIError::serverError("later", 429)), true},
        {"400", failure(APIError::serverError("bad", 400)), false},
        {"403", failure(APIError::serverError("forbidden", 403)), false},
        {"404", failure(APIError::serverError("gone", 404)), false},
        {"409", failure(APIError::serverError("conflict", 409)), false},
        {"422", failure(APIError::serverError("name refused", 422)), false},
        {"content call, 503", failure(APIError::requestFailed(503)), true},
        {"content call, 429", failure(APIError::requestFailed(429)), true},
        {"content call, 404", failure(APIError::requestFailed(404)), false},
        {"content call, no status", failure(APIError::requestFailed()), true},
        {"signed out", failure(APIError::unauthorized()), false},
        {"invalid address", failure(APIError::invalidURL()), false},
        {"disk full", failure(FileError("Could not write", "/a.txt", ENOSPC)), true},
        {"over quota", failure(FileError("Could not write", "/a.txt", EDQUOT)), true},
        {"too many open files", failure(FileError("Could not read", "/a.txt", EMFILE)), true},
        {"permission denied", failure(FileError("Could not read", "/a.txt", EACCES)), false},
        {"name too long", failure(FileError("Could not write", "/a.txt", ENAMETOOLONG)), false},
        {"read-only", failure(FileError("Could not write", "/a.txt", EROFS)), false},
        {"answer not understood", failure(DecodingError::typeMismatch("a text", "status")), false},
        {"path refused", failure(Error("Refused the server path /../x")), false},
        {"no error", nullptr, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(canPass(c.error), c.passes) << c.name;
    }
}

TEST(FailureCauseTest, TheWaitDoublesFromTwoSecondsToFiveMinutes)
{
    // The wait is 2 s times 2 to the power of failures minus one, capped at 300 s. Eight failures
    // give 256 s; nine would give 512 s and are cut to 300 s, and forty still give 300 s.
    const std::pair<int, Clock::Duration> steps[] = {{1, 2s},   {2, 4s},   {3, 8s},   {4, 16s},
                                                     {7, 128s}, {8, 256s}, {9, 300s}, {40, 300s}};
    for (const auto& [failures, wait] : steps) {
        EXPECT_EQ(retryDelay(failures), wait) << failures;
    }
}

class RetryScheduleTest : public testing::Test {
protected:
    // Runs what the timer found due, as the engine does.
    bool waitForWake(int count)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (wakes < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // Fails the work of `path` under a new ticket; returns the ticket.
    std::uint64_t fail(const std::string& path, const std::exception_ptr& error)
    {
        // The ticket from begin must go to settle so that the outcome counts as the path's current
        // one.
        const std::uint64_t ticket = schedule.begin(path, Kind::localChange);
        schedule.settle({path, Kind::localChange, std::nullopt}, ticket, error);
        return ticket;
    }

    const std::exception_ptr offline = failure(TransportError(7, "Couldn't connect"));
    const std::exception_ptr refused = failure(APIError::serverError("forbidden", 403));
    const std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::atomic<int> wakes{0};
    std::atomic<int> clears{0};
    RetrySchedule schedule{clock, [this] { ++wakes; }, [this] { ++clears; }};
};

TEST_F(RetryScheduleTest, FailedWorkIsDueAfterItsBackOffAndGoesOnceItSucceeds)
{
    fail("/a.txt", offline);
    EXPECT_TRUE(schedule.holdsFailures());
    // The first wait is 2 s: at 1.9 s nothing is due, and the further 0.1 s reaches it and fires
    // the wake.
    clock->advance(1900ms);
    EXPECT_TRUE(schedule.takeDue().empty());
    clock->advance(100ms);
    ASSERT_TRUE(waitForWake(1));
    auto due = schedule.takeDue();
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].work.path, "/a.txt");
    EXPECT_TRUE(schedule.takeDue().empty()) << "handed out once";

    // Failing again, it waits twice as long.
    schedule.settle(due[0].work, due[0].ticket, offline);
    // After a second failure the same check runs at 3.9 s and 4 s.
    clock->advance(3900ms);
    EXPECT_TRUE(schedule.takeDue().empty());
    clock->advance(100ms);
    ASSERT_TRUE(waitForWake(2));
    due = schedule.takeDue();
    ASSERT_EQ(due.size(), 1u);

    // A null error is a success: it drops the failure, and since none is left the clear callback
    // runs once.
    schedule.settle(due[0].work, due[0].ticket, nullptr);
    EXPECT_FALSE(schedule.holdsFailures());
    EXPECT_EQ(clears, 1);
}

TEST_F(RetryScheduleTest, ARefusalIsKeptButNeverTriedAgainByItself)
{
    fail("/refused.txt", refused);
    // Neither retryNow nor an hour makes a 403 due, and no wake fires.
    schedule.retryNow();
    clock->advance(1h);
    EXPECT_TRUE(schedule.takeDue().empty());
    EXPECT_EQ(wakes, 0);
    EXPECT_TRUE(schedule.holdsFailures());
    // Newer work of the path (the user renamed or edited the file) settles it.
    fail("/refused.txt", nullptr);
    EXPECT_FALSE(schedule.holdsFailures());
    EXPECT_EQ(clears, 1);
}

TEST_F(RetryScheduleTest, NewerWorkOfThePathTakesThePlaceOfAWaitingRetry)
{
    const std::uint64_t failed = fail("/a.txt", offline);
    // Newer work begins: the retry is not handed out, and the old outcome counts no more.
    const std::uint64_t newer = schedule.begin("/a.txt", Kind::localChange);
    // 10 s is well past the 2 s wait, so an empty takeDue shows that the newer begin withdrew the
    // retry rather than only delaying it.
    clock->advance(10s);
    EXPECT_TRUE(schedule.takeDue().empty());
    EXPECT_FALSE(schedule.isCurrent("/a.txt", Kind::localChange, failed));
    EXPECT_TRUE(schedule.holdsFailures()) << "still failed until the newer work succeeds";
    // The old ticket is no longer current, so its success clears nothing.
    schedule.settle({"/a.txt", Kind::localChange, std::nullopt}, failed, nullptr);
    EXPECT_TRUE(schedule.holdsFailures()) << "a stale success settles nothing";

    // A retry handed out, then newer work: the retry finds itself superseded in the lane.
    schedule.settle({"/a.txt", Kind::localChange, std::nullopt}, newer, offline);
    // After 4 s the newer ticket's failure is due. A begin after that handout makes the handed-out
    // ticket stale, so a lane running it can tell.
    clock->advance(4s);
    const auto due = schedule.takeDue();
    ASSERT_EQ(due.size(), 1u);
    const std::uint64_t newest = schedule.begin("/a.txt", Kind::localChange);
    EXPECT_FALSE(schedule.isCurrent("/a.txt", Kind::localChange, due[0].ticket));
    schedule.settle({"/a.txt", Kind::localChange, std::nullopt}, newest, nullptr);
    EXPECT_FALSE(schedule.holdsFailures());

    // Kinds are apart: a local change of a path does not take the place of its push event.
    FileChangedEvent event;
    event.action = "update";
    event.path = "/b.txt";
    // Push events and local changes are tracked per kind. The push event's work keeps its
    // FileChangedEvent so that a retry can replay it.
    const std::uint64_t pushed = schedule.begin("/b.txt", Kind::pushEvent);
    schedule.settle({"/b.txt", Kind::pushEvent, event}, pushed, offline);
    schedule.begin("/b.txt", Kind::localChange);
    clock->advance(2s);
    const auto pushDue = schedule.takeDue();
    ASSERT_EQ(pushDue.size(), 1u);
    EXPECT_EQ(pushDue[0].work.kind, Kind::pushEvent);
    ASSERT_TRUE(pushDue[0].work.event);
    EXPECT_EQ(pushDue[0].work.event->path, "/b.txt");
}

TEST_F(RetryScheduleTest, ASuccessOrAReconnectionMakesWaitingWorkDueAtOnce)
{
    fail("/a.txt", offline);
    fail("/b.txt", offline);
    fail("/refused.txt", refused);
    fail("/other.txt", nullptr);  // another request got through
    // One success makes every passing failure due at once with a single wake. The 403 is not among
    // them, so two are handed out.
    EXPECT_EQ(wakes, 1);
    auto due = schedule.takeDue();
    ASSERT_EQ(due.size(), 2u);
    for (const auto& item : due) {
        schedule.settle(item.work, item.ticket, offline);
    }
    // Failing again starts new waits, and the clock has not moved, so nothing is due.
    EXPECT_TRUE(schedule.takeDue().empty());
    // A reconnection makes both due again with a second wake.
    schedule.retryNow();  // the push channel connected again
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(schedule.takeDue().size(), 2u);

    // Forgotten (the path left the synced ones): what it failed with goes, the rest stays.
    schedule.forget("/refused.txt", Kind::localChange);
    // The two offline failures remain, so holdsFailures stays true and no clear is reported.
    EXPECT_TRUE(schedule.holdsFailures());
    EXPECT_EQ(clears, 0);
}

}  // namespace
}  // namespace corvane
