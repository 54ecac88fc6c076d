#include "Sync/PushIntake.h"

#include <future>

#include "Sync/SyncEngineFixture.h"
#include "Sync/WorkLanes.h"

namespace corvane::test {
namespace {

// The push intake on its own, fed by the real server's push channel, its work in lanes the test
// can hold up.
class PushIntakeTest : public testing::Test, public SyncEngineFixture {
protected:
    PushIntakeTest()
    {
        fs::create_directories(syncDir);
        auto resolver = std::make_shared<FolderResolver>(client);
        resolver->load();
        state = std::make_shared<LocalStateStore>(syncDir);
        SyncContext context = handlerContext(resolver, state);
        context.holdEngine = [alive = alive] { return alive; };
        intake = std::make_unique<PushIntake>(context, lanes, retries, [] { return true; });
        intake->openChannel();
        intake->release();
        // The channel is open once a file of the other device is handled.
        for (int round = 0; round < 50 && handled() == 0; ++round) {
            other->upload("/probe.txt", "probe " + std::to_string(round));
            waitUntil([&] { return handled() > 0; }, 300ms);
        }
        EXPECT_GT(handled(), 0u);
        settle();
    }

    ~PushIntakeTest() override
    {
        intake->closeChannel();
        settle();
    }

    // Events whose handling began.
    std::size_t handled()
    {
        std::lock_guard lock(mutex);
        return std::count(statuses.begin(), statuses.end(), SyncStatus::syncing);
    }

    void settle()
    {
        EXPECT_TRUE(waitUntil([&] { return lanes.unfinished() == 0; }));
    }

    // Another device's file, whose handling shows that every push before it has been taken in.
    void uploadMarkerAndWait(const std::string& content)
    {
        const std::size_t before = handled();
        other->upload("/marker.txt", content);
        ASSERT_TRUE(waitUntil([&] { return handled() > before; }));
    }

    const std::shared_ptr<const void> alive = std::make_shared<int>(0);
    std::shared_ptr<LocalStateStore> state;
    WorkLanes lanes{4};
    RetrySchedule retries{Clock::system(), [] {}, [] {}};
    std::unique_ptr<PushIntake> intake;
};

TEST_F(PushIntakeTest, HeldContentIsSkippedOnlyWhileNothingOfItsPathWaits)
{
    state->set("/held.txt", FileState{sha256("held"), 100, ""});

    // Nothing of the path waits: the announcement of content held at a later version is skipped.
    std::size_t before = handled();
    other->upload("/held.txt", "held");
    uploadMarkerAndWait("one");
    settle();
    EXPECT_EQ(handled(), before + 1);

    // Work of the path waits (such as a deletion announced before it, which may change what the
    // state holds): the announcement follows it through the lane.
    std::promise<void> go;
    lanes.submit("/held.txt", [done = go.get_future().share()] { done.wait(); });
    before = handled();
    other->upload("/held.txt", "held");
    uploadMarkerAndWait("two");
    go.set_value();
    settle();
    EXPECT_EQ(handled(), before + 2);
}

}  // namespace
}  // namespace corvane::test
