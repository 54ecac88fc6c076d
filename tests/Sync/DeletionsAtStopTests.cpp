// Local deletions that an engine saw but had not sent when it stopped or its process died: the
// next engine sends them instead of fetching the files again. A file that merely went missing
// while no engine ran is still fetched again.

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <string_view>

#include <sys/inotify.h>

#include "Platform/FileEventStream.h"
#include "Sync/CrashSupport.h"
#include "Sync/SyncEngineFixture.h"

namespace corvane::test {
namespace {

// A client whose deletions wait while their gate is closed, so that the test can stop the engine
// with deletions under way and others waiting for their turn; and whose folder trees, once held,
// wait from the second request on (the first is the folder lookup's, the second the start-up
// cycle's when the account has one folder).
class GatedClient : public APIClient {
public:
    using APIClient::APIClient;

    void deleteFile(const std::string& path, const std::string& folderId) override
    {
        waitWhile(m_deletionsHeld, m_deletionsWaiting);
        APIClient::deleteFile(path, folderId);
    }

    FolderTree getFolderTree(const std::string& folderId) override
    {
        if (++m_treeRequests >= 2) {
            waitWhile(m_treesHeld, m_treesWaiting);
        }
        return APIClient::getFolderTree(folderId);
    }

    void holdDeletions() { set(m_deletionsHeld, true); }
    void releaseDeletions() { set(m_deletionsHeld, false); }
    void holdTrees()
    {
        m_treeRequests = 0;
        set(m_treesHeld, true);
    }
    void releaseTrees() { set(m_treesHeld, false); }

    std::size_t deletionsWaiting() { return read(m_deletionsWaiting); }
    std::size_t treesWaiting() { return read(m_treesWaiting); }

private:
    void waitWhile(const bool& held, std::size_t& waiting)
    {
        std::unique_lock lock(m_mutex);
        ++waiting;
        m_changed.wait(lock, [&] { return !held; });
        --waiting;
    }

    void set(bool& flag, bool value)
    {
        {
            std::lock_guard lock(m_mutex);
            flag = value;
        }
        m_changed.notify_all();
    }

    std::size_t read(const std::size_t& count)
    {
        std::lock_guard lock(m_mutex);
        return count;
    }

    std::atomic<int> m_treeRequests{0};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_deletionsHeld = false;
    bool m_treesHeld = false;
    std::size_t m_deletionsWaiting = 0;
    std::size_t m_treesWaiting = 0;
};

class DeletionsAtStopTest : public testing::Test, public SyncEngineFixture {
protected:
    DeletionsAtStopTest() : SyncEngineFixture({}, quick())
    {
        gated = std::make_shared<GatedClient>(server.baseURL());
        gated->setToken(client->token());
        client = gated;
    }

    ~DeletionsAtStopTest() override
    {
        gated->releaseDeletions();
        gated->releaseTrees();
    }

    static std::vector<std::string> filesIn(const std::string& folder, int count)
    {
        std::vector<std::string> paths;
        for (int i = 0; i < count; ++i) {
            paths.push_back(folder + "/f" + std::to_string(i) + ".txt");
        }
        return paths;
    }

    // The files on the server and synced here by a running engine.
    std::shared_ptr<SyncEngine> startWithSynced(const std::vector<std::string>& paths)
    {
        OtherDevice uploader(server.baseURL(), *client->token(), OtherDevice::Folders::kept);
        for (const std::string& path : paths) {
            uploader.upload(path, "content of " + path);
        }
        auto engine = startLive();
        for (const std::string& path : paths) {
            EXPECT_TRUE(storedState(path)) << path;
        }
        return engine;
    }

    // Stops `engine` once every lane is held at a deletion, with more work waiting behind; the
    // held deletions then go through, as work under way at a stop does.
    void stopWithDeletionsHeld(const std::shared_ptr<SyncEngine>& engine)
    {
        ASSERT_TRUE(waitUntil(
            [&] { return gated->deletionsWaiting() == SyncEngine::kMaxTransfersInFlight; }));
        engine->stop();
        gated->releaseDeletions();
        ASSERT_TRUE(waitUntil([&] { return !engine->hasBackgroundWork(); }));
    }

    // A new engine on the folder, until its replayed work is done.
    void startAgainAndSettle()
    {
        {
            std::lock_guard lock(mutex);
            statuses.clear();
        }
        startLive();
        loop.runUntil([] { return false; }, 300ms);
        ASSERT_TRUE(waitUntil([&] { return !engines.back()->hasBackgroundWork(); }));
    }

    // A new engine, once its start-up cycle is done, whose file event stream holds everything
    // after its first delivery for longer than any test runs. Null when it does not get there.
    std::shared_ptr<SyncEngine> startWithSlowWatcher()
    {
        if (!waitUntil([&] { return !engines.back()->hasBackgroundWork(); })) {
            return nullptr;
        }
        {
            std::lock_guard lock(mutex);
            statuses.clear();
        }
        options.eventLatency = 5s;
        auto engine = makeEngine();
        options.eventLatency = quick().eventLatency;
        engine->start();
        if (!waitUntil([&] {
                std::lock_guard lock(mutex);
                return std::count(statuses.begin(), statuses.end(), SyncStatus::idle) > 0;
            })) {
            return nullptr;
        }
        loop.runUntil([] { return false; }, 100ms);  // the cycle's end reaches the intake
        return engine;
    }

    bool marksLeft()
    {
        LocalStateStore store(syncDir);
        store.load();
        return !store.deletionMarks().all().empty();
    }

    std::shared_ptr<GatedClient> gated;
};

TEST_F(DeletionsAtStopTest, AFolderDeletedWhileTheEngineStopsStaysDeleted)
{
    const auto paths = filesIn("/Tree", 20);
    auto engine = startWithSynced(paths);
    gated->holdDeletions();
    fs::remove_all(local("/Tree"));
    stopWithDeletionsHeld(engine);

    startAgainAndSettle();
    for (const std::string& path : paths) {
        EXPECT_FALSE(fs::exists(local(path))) << path;
        EXPECT_FALSE(storedState(path)) << path;
    }
    EXPECT_TRUE(waitUntil([&] {
        return std::all_of(paths.begin(), paths.end(),
                           [&](const std::string& path) { return serverLacks(path); });
    })) << serverPaths();
    EXPECT_FALSE(marksLeft());
    EXPECT_TRUE(errorsSoFar().empty()) << testing::PrintToString(errorsSoFar());
}

// Deleted and stopped within the watcher's latency: the events are still held by the file event
// stream (or unread in the kernel's queue) when the engine stops, and are taken up all the same.
TEST_F(DeletionsAtStopTest, DeletionsTheWatcherHasNotDeliveredYetStayDeleted)
{
    auto paths = filesIn("/Tree", 8);
    paths.push_back("/single.txt");
    startWithSynced(paths)->stop();
    auto engine = startWithSlowWatcher();
    ASSERT_TRUE(engine);

    fs::remove(local("/single.txt"));
    fs::remove_all(local("/Tree"));
    engine->stop();  // in the same turn: nothing has been delivered
    ASSERT_TRUE(waitUntil([&] { return !engine->hasBackgroundWork(); }));

    startAgainAndSettle();
    for (const std::string& path : paths) {
        EXPECT_FALSE(fs::exists(local(path))) << path;
    }
    EXPECT_TRUE(waitUntil([&] {
        return std::all_of(paths.begin(), paths.end(),
                           [&](const std::string& path) { return serverLacks(path); });
    })) << serverPaths();
    EXPECT_FALSE(marksLeft());
    EXPECT_TRUE(errorsSoFar().empty()) << testing::PrintToString(errorsSoFar());
}

// The sync folder itself reported (as after a full event queue) with no rescan before the stop:
// the stored files that are gone count as seen deleted; those still there are left alone.
TEST_F(DeletionsAtStopTest, StoredFilesGoneWhenTheSyncFolderIsReportedAtTheStopStayDeleted)
{
    const auto paths = filesIn("/Unseen", 3);
    startWithSynced({paths[0], paths[1], paths[2], "/kept.txt"})->stop();
    // Changes inside "/Unseen" go unseen: only the sync folder's own event tells of them.
    options.prepareStream = [](FileEventStream& stream) {
        FileEventStream::TestHooks hooks;
        hooks.addWatch = [](int fd, const char* path, std::uint32_t mask) {
            if (std::string_view(path).ends_with("/Unseen")) {
                errno = EACCES;
                return -1;
            }
            return ::inotify_add_watch(fd, path, mask);
        };
        stream.setTestHooks(std::move(hooks));
    };
    auto engine = startWithSlowWatcher();
    ASSERT_TRUE(engine);
    options.prepareStream = nullptr;

    fs::remove(local(paths[0]));
    fs::remove(local(paths[1]));
    fs::permissions(syncDir, fs::perms::group_write, fs::perm_options::add);  // an event of its own
    engine->stop();
    ASSERT_TRUE(waitUntil([&] { return !engine->hasBackgroundWork(); }));

    startAgainAndSettle();
    for (const std::string& path : {paths[0], paths[1]}) {
        EXPECT_FALSE(fs::exists(local(path))) << path;
    }
    EXPECT_TRUE(waitUntil([&] { return serverLacks(paths[0]) && serverLacks(paths[1]); }))
        << serverPaths();
    EXPECT_TRUE(serverHas(paths[2], "content of " + paths[2]));
    EXPECT_TRUE(serverHas("/kept.txt", "content of /kept.txt"));
    EXPECT_FALSE(marksLeft());
}

TEST_F(DeletionsAtStopTest, AFolderRenamedWhileTheEngineStopsArrivesOnceUnderItsNewName)
{
    const auto before = filesIn("/Proj", 12);
    auto engine = startWithSynced(before);
    gated->holdDeletions();
    fs::rename(local("/Proj"), local("/Work"));
    stopWithDeletionsHeld(engine);

    startAgainAndSettle();
    const auto after = filesIn("/Work", 12);
    std::map<std::string, std::string> expected;
    for (std::size_t i = 0; i < before.size(); ++i) {
        expected[after[i]] = "content of " + before[i];
    }
    expected[kMarker] = "local marker";
    EXPECT_EQ(localContents(), expected);
    EXPECT_TRUE(waitUntil([&] { return other->contents() == expected; })) << serverPaths();
    EXPECT_FALSE(marksLeft());
}

// Changes made while the start-up cycle runs are handled once it is done: a stop before then
// leaves the deletions among them to the next start.
TEST_F(DeletionsAtStopTest, ADeletionSeenWhileTheStartUpCycleRunsIsSentByTheNextStart)
{
    other->upload("/gone.txt", "deleted during the cycle");
    runCycle();
    ASSERT_TRUE(storedState("/gone.txt"));
    const auto seen = std::make_shared<std::atomic<bool>>(false);
    options.prepareStream = [seen](FileEventStream& stream) {
        FileEventStream::TestHooks hooks;
        hooks.onPath = [seen](const std::string& path) {
            if (path.ends_with("/gone.txt")) {
                *seen = true;
            }
        };
        stream.setTestHooks(std::move(hooks));
    };
    gated->holdTrees();
    auto engine = makeEngine();
    engine->start();
    ASSERT_TRUE(waitUntil([&] { return gated->treesWaiting() > 0; }));
    fs::remove(local("/gone.txt"));
    ASSERT_TRUE(waitUntil([&] { return seen->load(); }));
    loop.runUntil([] { return false; }, 100ms);  // its delivery reaches the engine
    engine->stop();
    gated->releaseTrees();
    ASSERT_TRUE(waitUntil([&] { return !engine->hasBackgroundWork(); }));
    options.prepareStream = nullptr;

    startAgainAndSettle();
    EXPECT_FALSE(fs::exists(local("/gone.txt")));
    EXPECT_TRUE(waitUntil([&] { return serverLacks("/gone.txt"); })) << serverPaths();
    EXPECT_FALSE(marksLeft());
}

// The server refuses the folder lookup, so the start-up fails: the engine runs all the same, and
// a deletion the user makes meanwhile is seen, kept at the stop and sent by the next start.
TEST_F(DeletionsAtStopTest, ADeletionMadeWhileTheStartUpFailedIsSentByTheNextStart)
{
    other->upload("/gone.txt", "deleted while the server refused");
    runCycle();
    ASSERT_TRUE(storedState("/gone.txt"));
    const auto seen = std::make_shared<std::atomic<bool>>(false);
    options.prepareStream = [seen](FileEventStream& stream) {
        FileEventStream::TestHooks hooks;
        hooks.onPath = [seen](const std::string& path) {
            if (path.ends_with("/gone.txt")) {
                *seen = true;
            }
        };
        stream.setTestHooks(std::move(hooks));
    };
    server.injectFault({{"path_prefix", "/api/folders"}, {"status", 503}, {"count", 1000}});
    auto engine = makeEngine();
    engine->start();
    ASSERT_TRUE(waitUntil([&] { return !errorsSoFar().empty(); }));
    fs::remove(local("/gone.txt"));
    ASSERT_TRUE(waitUntil([&] { return seen->load(); }));
    loop.runUntil([] { return false; }, 100ms);  // its delivery reaches the engine
    engine->stop();
    ASSERT_TRUE(waitUntil([&] { return !engine->hasBackgroundWork(); }));
    options.prepareStream = nullptr;
    server.clearFaults();

    startAgainAndSettle();
    EXPECT_FALSE(fs::exists(local("/gone.txt")));
    EXPECT_TRUE(waitUntil([&] { return serverLacks("/gone.txt"); })) << serverPaths();
    EXPECT_FALSE(marksLeft());
}

// Three files gone from the folder while no engine ran: two the last engine saw go (their marks
// are what a crash leaves), one it never saw go.
TEST_F(DeletionsAtStopTest, OnlyMarkedDeletionsOfUnchangedFilesAreSentAtStart)
{
    other->upload("/marked.txt", "deleted here");
    other->upload("/edited.txt", "deleted here, edited there");
    other->upload("/vanished.txt", "missing for no known reason");
    runCycle();
    {
        LocalStateStore store(syncDir);
        store.load();
        store.deletionMarks().mark({{"/marked.txt", *store.get("/marked.txt")},
                                    {"/edited.txt", *store.get("/edited.txt")}});
    }
    for (const std::string path : {"/marked.txt", "/edited.txt", "/vanished.txt"}) {
        fs::remove(local(path));
    }
    other->upload("/edited.txt", "a newer version from there");

    startAgainAndSettle();
    EXPECT_TRUE(waitUntil([&] { return serverLacks("/marked.txt"); })) << serverPaths();
    EXPECT_FALSE(fs::exists(local("/marked.txt")));
    EXPECT_EQ(readFile(local("/edited.txt")), "a newer version from there");
    EXPECT_TRUE(serverHas("/edited.txt", "a newer version from there"));
    EXPECT_EQ(readFile(local("/vanished.txt")), "missing for no known reason");
    EXPECT_TRUE(serverHas("/vanished.txt", "missing for no known reason"));
    EXPECT_FALSE(marksLeft());
}

// The engine in a process of its own, killed while its deletions are under way.
TEST_F(DeletionsAtStopTest, DeletionsUnderWayWhenTheProcessDiesAreSentByTheNextStart)
{
    const auto paths = filesIn("/Tree", 12);
    OtherDevice uploader(server.baseURL(), *client->token(), OtherDevice::Folders::kept);
    for (const std::string& path : paths) {
        uploader.upload(path, "content of " + path);
    }
    {
        ProbeChild child(server.baseURL(), *client->token(), syncDir);
        ASSERT_TRUE(child.readUntil([](const std::string& line) { return line == "idle"; }, 30s));
        ASSERT_TRUE(fs::exists(local(paths.back())));
        // Answered long after the process has gone.
        server.injectFault(
            {{"path_prefix", "/api/sync/delete"}, {"delay_ms", 60000}, {"count", 4}});
        fs::remove_all(local("/Tree"));
        ASSERT_TRUE(waitUntil(
            [&] { return server.lastRequest().value("target", "") == "/api/sync/delete"; }));
        child.kill();
    }
    server.clearFaults();

    startAgainAndSettle();
    for (const std::string& path : paths) {
        EXPECT_FALSE(fs::exists(local(path))) << path;
    }
    EXPECT_TRUE(waitUntil([&] {
        return std::all_of(paths.begin(), paths.end(),
                           [&](const std::string& path) { return serverLacks(path); });
    })) << serverPaths();
    EXPECT_FALSE(marksLeft());
}

}  // namespace
}  // namespace corvane::test
