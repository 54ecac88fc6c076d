// The engine against a server that does not answer, and a disk that is nearly full: the start
// fails once, within one wait, with a sentence the user can read; stopping ends the requests under
// way at once; a download never eats into the volume's reserve of free space.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Sync/DiskSpaceReserve.h"
#include "SyncEngineFixture.h"

namespace corvane::test {
namespace {

class SyncEngineTransportTest : public testing::Test, public SyncEngineFixture {
protected:
    // The token of the fixture's client on a client with short JSON deadlines.
    void useQuickClient(std::chrono::milliseconds deadline)
    {
        auto quick = std::make_shared<APIClient>(server.baseURL(), RequestTimeouts{deadline});
        quick->setToken(client->token());
        client = quick;
    }

    std::string folderId(const std::string& path)
    {
        for (const Folder& folder : client->listFolders()) {
            if (folder.path == path) {
                return folder.id;
            }
        }
        return {};
    }

    std::vector<std::string> reportedErrors()
    {
        std::lock_guard lock(mutex);
        return errors;
    }
};

TEST_F(SyncEngineTransportTest, ATreeThatGetsNoAnswerFailsTheStartOnceWithAReadableError)
{
    other->upload("/Docs/a.txt", "a");
    useQuickClient(300ms);
    // Only the first request of the tree hangs: the start must not wait for a second one.
    server.injectFault(
        {{"path_prefix", "/api/folders/" + folderId("/Docs") + "/tree"}, {"delay_ms", 30000}});
    makeEngine()->start();
    ASSERT_TRUE(loop.runUntil([&] { return !reportedErrors().empty(); }, 10s));
    loop.runUntil([] { return false; }, 50ms);

    EXPECT_EQ(reportedErrors(), std::vector<std::string>{"The server did not answer in time"});
    std::lock_guard lock(mutex);
    EXPECT_EQ(statuses, std::vector<SyncStatus>{SyncStatus::syncing});
    EXPECT_FALSE(fs::exists(local("/Docs/a.txt")));
}

TEST_F(SyncEngineTransportTest, StopEndsTheRequestsUnderWayAtOnceAndReportsNothing)
{
    other->upload("/a.txt", "a");
    const std::vector<std::string> hanging = {"/api/folders", "/api/sync/download/" + sha256("a")};
    for (const std::string& prefix : hanging) {
        SCOPED_TRACE(prefix);
        server.injectFault({{"path_prefix", prefix}, {"method", "GET"}, {"delay_ms", 30000}});
        // The change-log read of the push channel may come after the hanging request: it hangs
        // too, so that whichever the server saw last, the engine waits for the server.
        server.injectFault(
            {{"path_prefix", "/api/sync/events"}, {"method", "GET"}, {"delay_ms", 30000}});
        auto engine = makeEngine();  // with the product's minute-long limits
        engine->start();
        ASSERT_TRUE(loop.runUntil(
            [&] {
                const std::string target = server.lastRequest().value("target", "");
                return target.starts_with(prefix) ||
                       (target.starts_with("/api/sync/events") && prefix != "/api/folders");
            },
            10s));

        const auto stopped = std::chrono::steady_clock::now();
        engine->stop();
        ASSERT_TRUE(loop.runUntil([&] { return !engine->hasBackgroundWork(); }, 10s));
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
        loop.runUntil([] { return false; }, 50ms);
        EXPECT_TRUE(reportedErrors().empty());
        server.clearFaults();
    }
}

TEST_F(SyncEngineTransportTest, ADownloadThatWouldEatIntoTheDiskReserveFailsAndWritesNothing)
{
    constexpr std::uint64_t kVolume = 1ull << 40;  // 1 TiB: 200 MB stay free
    const auto free =
        std::make_shared<std::atomic<std::uint64_t>>(DiskSpaceReserve::reserveFor(kVolume) + 1000);
    options.volumeSpace = [free](const fs::path&) {
        return std::optional<VolumeSpace>(VolumeSpace{free->load(), kVolume});
    };
    other->upload("/big.bin", std::string(5000, 'b'));
    other->upload("/small.txt", "fits");

    testing::internal::CaptureStdout();
    runCycle();
    const std::string log = testing::internal::GetCapturedStdout();

    EXPECT_EQ(
        logFields(log, "sync error"),
        std::vector<std::string>{" path=/big.bin error=Not enough disk space for \"big.bin\""});
    // Nothing of it on disk, not even a hidden partial file.
    EXPECT_EQ(localContents(), (std::map<std::string, std::string>{{"/small.txt", "fits"}}));
    for (const auto& entry : fs::directory_iterator(syncDir)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".corvane-download"))
            << entry.path();
    }
    EXPECT_FALSE(storedState("/big.bin"));

    // With room again, the next start fetches it.
    *free = DiskSpaceReserve::reserveFor(kVolume) + 10000;
    runCycle();
    EXPECT_EQ(readFile(local("/big.bin")), std::string(5000, 'b'));
}

}  // namespace
}  // namespace corvane::test
