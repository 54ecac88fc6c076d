#include "Sync/SyncEngine.h"

#include <condition_variable>

#include <sys/stat.h>

#include "Sync/SyncEngineFixture.h"
#include "support/RawHttp.h"

namespace corvane::test {
namespace {

// --- changes missed by the push channel --------------------------------------------------------

struct GapCase {
    const char* name;
    bool connectedFirst;  // the socket is up after the cycle, then drops; else it comes up late
    int refusals;         // connection attempts the server refuses meanwhile
};

std::ostream& operator<<(std::ostream& out, const GapCase& c)
{
    return out << c.name;
}

// An account where nothing is announced while the engine runs, and a push channel that is down
// while another device creates, edits and deletes: once it is up, all of it arrives, however
// long it took. The engine's clock stands still unless the test moves it, so that the channel
// comes back only when the test lets it.
class PushGapTest : public testing::TestWithParam<GapCase>, public SyncEngineFixture {
protected:
    PushGapTest() : SyncEngineFixture({}, quick(std::make_shared<ManualClock>()))
    {
        manualClock = std::static_pointer_cast<ManualClock>(options.clock);
    }

    // Starts an engine and waits, with the clock standing still, for the end of its cycle.
    void startAndWaitForCycle()
    {
        makeEngine()->start();
        ASSERT_TRUE(loop.runUntil(
            [&] {
                std::lock_guard lock(mutex);
                return !errors.empty() || std::find(statuses.begin(), statuses.end(),
                                                    SyncStatus::idle) != statuses.end();
            },
            20s));
        ASSERT_TRUE(errorsSoFar().empty()) << errorsSoFar().front();
    }

    // Drops the engine's push socket once it is open; false when none opened.
    bool dropOpenSocket()
    {
        for (int round = 0; round < 500; ++round) {
            const auto answer = httpRequest("POST", server.baseURL() + "/__test/ws/drop");
            if (answer.status == 200 &&
                nlohmann::json::parse(answer.body).value("dropped", 0) > 0) {
                return true;
            }
            loop.runUntil([] { return false; }, 20ms);
        }
        return false;
    }

    void refuseConnections(int count)
    {
        if (count > 0) {
            server.injectFault(
                {{"path_prefix", "/api/sync/ws"}, {"status", 503}, {"count", count}});
        }
    }

    // Moves the clock on by the longest back-off at a time until `done` holds.
    bool passBackOffsUntil(const std::function<bool()>& done)
    {
        for (int step = 0; step < 400 && !done(); ++step) {
            loop.runUntil([] { return false; }, 10ms);
            manualClock->advance(30s);
        }
        return done();
    }
};

TEST_P(PushGapTest, WhatAnotherDeviceDidWhileTheChannelWasDownArrivesOnceItIsUp)
{
    const GapCase& c = GetParam();
    other->upload("/edited.txt", "before");
    other->upload("/gone.txt", "doomed");
    if (!c.connectedFirst) {
        refuseConnections(c.refusals);
    }
    startAndWaitForCycle();
    ASSERT_EQ(readFile(local("/edited.txt")), "before");
    ASSERT_TRUE(fs::exists(local("/gone.txt")));
    if (c.connectedFirst) {
        refuseConnections(c.refusals);
        ASSERT_TRUE(dropOpenSocket());
    }

    other->upload("/new.txt", "new");
    other->upload("/edited.txt", "after");
    other->remove("/gone.txt");
    EXPECT_TRUE(passBackOffsUntil([&] {
        return readFile(local("/new.txt")) == "new" && readFile(local("/edited.txt")) == "after" &&
               !fs::exists(local("/gone.txt"));
    })) << testing::PrintToString(localContents());
    EXPECT_TRUE(errorsSoFar().empty()) << testing::PrintToString(errorsSoFar());
}

// Fifty reconnects take some 24 minutes of back-off.
INSTANTIATE_TEST_SUITE_P(
    Gaps, PushGapTest,
    testing::Values(GapCase{"dropped once up", true, 0},
                    GapCase{"dropped, then refused past fifty attempts", true, 55},
                    GapCase{"first connection refused a few times", false, 3},
                    GapCase{"first connection refused past fifty attempts", false, 55}),
    [](const testing::TestParamInfo<GapCase>& info) {
        std::string name;
        for (const char* c = info.param.name; *c != '\0'; ++c) {
            if (std::isalnum(static_cast<unsigned char>(*c))) {
                name += *c;
            }
        }
        return name;
    });

// --- a deletion that the server stored before this client's edit ---------------------------

// A client whose next upload of a file of a given name waits, once it starts, until the test
// lets it go.
class HoldingClient : public APIClient {
public:
    using APIClient::APIClient;

    ~HoldingClient() override { release(); }

    void hold(std::string name)
    {
        std::lock_guard lock(m_mutex);
        m_name = std::move(name);
    }

    bool holding() const
    {
        std::lock_guard lock(m_mutex);
        return m_holding;
    }

    void release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
    }

    UploadInitResponse uploadInit(const UploadInitRequest& request) override
    {
        {
            std::unique_lock lock(m_mutex);
            if (m_name && request.path.ends_with(*m_name)) {
                m_name.reset();
                m_holding = true;
                m_changed.wait(lock, [&] { return m_released; });
            }
        }
        return APIClient::uploadInit(request);
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<std::string> m_name;
    bool m_holding = false;
    bool m_released = false;
};

class StaleDeletionTest : public testing::Test, public SyncEngineFixture {
protected:
    StaleDeletionTest() : SyncEngineFixture({}, quick())
    {
        holdingClient = std::make_shared<HoldingClient>(server.baseURL());
        holdingClient->setToken(client->token());
        client = holdingClient;
    }

    ~StaleDeletionTest() override { holdingClient->release(); }

    static ino_t inode(const fs::path& path)
    {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
    }

    std::shared_ptr<HoldingClient> holdingClient;
};

TEST_F(StaleDeletionTest, ADeletionStoredJustBeforeThisClientsEditLeavesTheEditInPlace)
{
    other->upload("/a.txt", "v1");
    const auto engine = startLive();
    ASSERT_EQ(readFile(local("/a.txt")), "v1");

    // The edit's upload is held once it starts, and the other device deletes the file meanwhile:
    // the server stores the deletion, then the edit.
    holdingClient->hold("a.txt");
    writeFile(local("/a.txt"), "edit");
    const ino_t edited = inode(local("/a.txt"));
    ASSERT_TRUE(waitUntil([&] { return holdingClient->holding(); }));
    other->remove("/a.txt");
    // Announced after the deletion: once it is here, the deletion waits behind the upload.
    other->upload("/after.txt", "after");
    ASSERT_TRUE(waitUntil([&] { return readFile(local("/after.txt")) == "after"; }));
    holdingClient->release();
    ASSERT_TRUE(waitUntil([&] { return serverHas("/a.txt", "edit"); }));

    // The edit's own announcement comes after it; once a later one is here and nothing waits,
    // both are handled.
    other->upload("/later.txt", "later");
    ASSERT_TRUE(waitUntil(
        [&] { return readFile(local("/later.txt")) == "later" && !engine->hasBackgroundWork(); }));
    EXPECT_EQ(readFile(local("/a.txt")), "edit");
    // Never removed and fetched again: the file is the one edited (a new file may get a freed
    // inode's number, so the activity feed is asked too).
    EXPECT_EQ(inode(local("/a.txt")), edited);
    EXPECT_EQ(storedState("/a.txt").value_or(FileState{}).hash, sha256("edit"));
    const auto& recent = activity->recentActivities();
    EXPECT_TRUE(std::none_of(recent.begin(), recent.end(), [](const ActivityItem& item) {
        return item.type == ActivityType::delete_ && item.filePath == "/a.txt";
    }));
    EXPECT_TRUE(serverHas("/a.txt", "edit"));
    EXPECT_TRUE(errorsSoFar().empty()) << testing::PrintToString(errorsSoFar());
}

}  // namespace
}  // namespace corvane::test
