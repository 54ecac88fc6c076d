/*
 * Tests of the sync engine, mostly driven through fixture helpers: a test writes files under the
 * local sync folder, puts or removes files on the server through `other`, runs one or more cycles,
 * then compares both sides, the stored per-file state, captured log lines, badges and activity
 * rows. Tests that need the running engine build it with makeEngine or the factory, call start and
 * stop, and pump the main loop with loop.runUntil while reading `statuses` and `errors` under
 * `mutex`. Other tests call the transfer handler of a SyncContext directly and use FilePlacement
 * test hooks to change files at exact moments of a placement. Two APIClient subclasses change the
 * timing of uploads and of folder tree fetches.
 */
#include "Sync/SyncEngine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <thread>

#include "Platform/Error.h"
#include "Platform/FileEventStream.h"
#include "Sync/SyncEngineFactory.h"
#include "Sync/SyncEngineFixture.h"
#include "Sync/TransferProgress.h"
#include "support/FileContents.h"

namespace corvane::test {
namespace {

// Plain fixture: gtest's base plus SyncEngineFixture built with its default server options.
class SyncEngineTest : public testing::Test, public SyncEngineFixture {};

// The server may give a file's path relative to its folder or in full: both are understood.
class SyncEnginePathFormTest : public testing::TestWithParam<std::string>,
                               public SyncEngineFixture {
protected:
    // gtest sets the parameter before it constructs the test object, so the static serverOptions
    // can read GetParam while the base is built, before any test body runs.
    SyncEnginePathFormTest() : SyncEngineFixture(serverOptions()) {}

    static ServerOptions serverOptions()
    {
        ServerOptions options;
        // Takes "relative" or "full", the two values instantiated below.
        options.filePaths = GetParam();
        return options;
    }
};

// Every TEST_P of this suite runs twice, once for each way the server gives file paths.
INSTANTIATE_TEST_SUITE_P(PathForms, SyncEnginePathFormTest, testing::Values("relative", "full"));

TEST_P(SyncEnginePathFormTest, FirstSyncUploadsLocalAndDownloadsRemoteFiles)
{
    writeFile(local("/top.txt"), "top");
    writeFile(local("/Docs/a.txt"), "a");
    writeFile(local("/Docs/Sub/b.txt"), "b");
    // Left out of `expected`: the comparisons below require that neither localContents() nor the
    // server lists the file in the hidden folder.
    writeFile(local("/.hidden/x"), "hidden");
    other->upload("/Remote/r.txt", "remote");
    other->upload("/root.txt", "root");

    runCycle();

    const std::map<std::string, std::string> expected{{"/top.txt", "top"},
                                                      {"/Docs/a.txt", "a"},
                                                      {"/Docs/Sub/b.txt", "b"},
                                                      {"/Remote/r.txt", "remote"},
                                                      {"/root.txt", "root"}};
    EXPECT_EQ(localContents(), expected);
    EXPECT_EQ(other->contents(), expected);
    // Files of both origins, uploaded or downloaded, must have a stored state whose hash is the
    // sha256 of their content.
    for (const auto& [path, content] : expected) {
        const auto state = storedState(path);
        ASSERT_TRUE(state) << path;
        EXPECT_EQ(state->hash, sha256(content)) << path;
    }
    // The badge is looked up through the shared provider by the absolute local path string.
    EXPECT_EQ(SyncStateProvider::shared().getBadge(local("/Docs/a.txt").string()),
              SyncBadge::synced);
}

TEST_P(SyncEnginePathFormTest, NestedFoldersCreatedOnBothSidesMeet)
{
    // Both sides create /Shared, and both create /Shared/Local, so the cycle has to merge
    // same-named folders rather than make a second one.
    writeFile(local("/Shared/Local/l.txt"), "from here");
    other->upload("/Shared/Remote/r.txt", "from there");
    other->upload("/Shared/Local/o.txt", "other side");
    runCycle();
    const std::map<std::string, std::string> expected{{"/Shared/Local/l.txt", "from here"},
                                                      {"/Shared/Local/o.txt", "other side"},
                                                      {"/Shared/Remote/r.txt", "from there"}};
    EXPECT_EQ(localContents(), expected);
    EXPECT_EQ(other->contents(), expected);
    runCycle();  // a second cycle finds nothing to do
    // Contents unchanged after the idle cycle: no duplicate or conflict copy came from the merged
    // folders.
    EXPECT_EQ(localContents(), expected);
    EXPECT_EQ(other->contents(), expected);
}

TEST_F(SyncEngineTest, NothingToDoGivesNoTransfer)
{
    // Same content on both sides with no stored state yet.
    writeFile(local("/a.txt"), "same");
    other->upload("/a.txt", "same");
    runCycle();
    // Agreeing files are remembered, so a later remote deletion is seen as one.
    EXPECT_EQ(storedState("/a.txt")->hash, sha256("same"));
    // No transfer ran, so no activity row was added.
    EXPECT_TRUE(activity->recentActivities().empty());
}

TEST_F(SyncEngineTest, EachTransferShowsAllItsBytesBeforeItCompletes)
{
    writeFile(local("/up.txt"), "sent from here");
    other->upload("/down.txt", "received");
    // Keyed by file name, not path. Only updates with progress 1 are recorded, so each file must
    // show its full byte count once: "received" is 8 bytes, "sent from here" is 14.
    std::map<std::string, std::vector<std::int64_t>> shownBytes;  // per file, each change
    auto subscription =
        activity->observeActiveTransfers([&](const std::vector<ActivityItem>& transfers) {
            for (const ActivityItem& item : transfers) {
                if (item.progress == 1) {
                    shownBytes[item.fileName].push_back(item.bytesTransferred);
                }
            }
        });
    runCycle();
    // Activity reaches the main thread later than the cycle ends, so the test pumps the loop until
    // both rows have arrived.
    ASSERT_TRUE(loop.runUntil([&] { return activity->recentActivities().size() == 2; }));
    EXPECT_FALSE(activity->hasActiveTransfers());
    // One entry per file means the full count was shown exactly once before the row left the
    // active list.
    EXPECT_EQ(shownBytes, (std::map<std::string, std::vector<std::int64_t>>{{"down.txt", {8}},
                                                                            {"up.txt", {14}}}));
    for (const ActivityItem& item : activity->recentActivities()) {
        EXPECT_EQ(item.status, ActivityStatus::completed) << item.fileName;
    }
}

TEST_F(SyncEngineTest, DecisionsAgainstTheStoredState)
{
    // The first cycle uploads all six files and records version v1 of each as the stored state.
    writeFile(local("/server-changed.txt"), "v1");
    writeFile(local("/local-changed.txt"), "v1");
    writeFile(local("/both-changed.txt"), "v1");
    writeFile(local("/server-deleted.txt"), "v1");
    writeFile(local("/server-deleted-edited.txt"), "v1");
    writeFile(local("/local-deleted.txt"), "v1");
    runCycle();

    other->upload("/server-changed.txt", "server");
    writeFile(local("/local-changed.txt"), "local");
    other->upload("/both-changed.txt", "server");
    writeFile(local("/both-changed.txt"), "local");
    other->remove("/server-deleted.txt");
    other->remove("/server-deleted-edited.txt");
    writeFile(local("/server-deleted-edited.txt"), "edited");
    fs::remove(local("/local-deleted.txt"));
    // Only the second cycle's log is captured, so the first cycle's lines do not count.
    testing::internal::CaptureStdout();
    runCycle();
    const std::string log = testing::internal::GetCapturedStdout();

    // Counted before anything is done: the edited file's upload is one of the two uploads.
    EXPECT_EQ(logFields(log, "diff computed"),
              std::vector<std::string>{" uploads=2 downloads=2 deletes=1 conflicts=1"});
    const auto complete = logFields(log, "sync cycle complete");
    // Exactly one completion line per cycle.
    ASSERT_EQ(complete.size(), 1u);
    // The field starts with " duration_ms=", 13 characters, so substr(13) leaves the number that
    // stoll must parse.
    EXPECT_EQ(complete[0].rfind(" duration_ms=", 0), 0u) << complete[0];
    EXPECT_NO_THROW(std::stoll(complete[0].substr(13))) << complete[0];

    const auto localFiles = localContents();
    EXPECT_EQ(localFiles.at("/server-changed.txt"), "server");
    EXPECT_EQ(localFiles.at("/local-changed.txt"), "local");
    // In a conflict the local version stays at the name.
    EXPECT_EQ(localFiles.at("/both-changed.txt"), "local");
    EXPECT_FALSE(localFiles.count("/server-deleted.txt"));
    // The edit the server never saw wins over the remote deletion.
    EXPECT_EQ(localFiles.at("/server-deleted-edited.txt"), "edited");
    // Deleted locally while away: it comes back.
    EXPECT_EQ(localFiles.at("/local-deleted.txt"), "v1");

    // The server's version of the conflicting file is kept beside it under a name that begins with
    // the base name and "(conflict - remote - ".
    const auto copies = conflictCopies("/");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].rfind("both-changed (conflict - remote - ", 0), 0u) << copies[0];
    EXPECT_EQ(readFile(syncDir / copies[0]), "server");

    const auto remote = other->contents();
    EXPECT_EQ(remote.at("/local-changed.txt"), "local");
    // The local version of the conflicting file is also what the server ends with.
    EXPECT_EQ(remote.at("/both-changed.txt"), "local");
    EXPECT_EQ(remote.at("/server-deleted-edited.txt"), "edited");
    // The remote deletion of the unedited file is carried out locally and not undone.
    EXPECT_FALSE(remote.count("/server-deleted.txt"));
}

TEST_F(SyncEngineTest, DifferentContentWithoutStoredStateKeepsBothVersions)
{
    // No earlier cycle ran, so there is no stored state to tell which side changed.
    writeFile(local("/Docs/report.pdf"), "mine");
    other->upload("/Docs/report.pdf", "theirs");
    runCycle();
    EXPECT_EQ(readFile(local("/Docs/report.pdf")), "mine");
    // The copy is made in the file's own folder, /Docs.
    const auto copies = conflictCopies("/Docs");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(readFile(local("/Docs/" + copies[0])), "theirs");
    // The local version is uploaded over the server's.
    EXPECT_EQ(other->contents().at("/Docs/report.pdf"), "mine");
}

TEST_F(SyncEngineTest, ANameTooLongForItsConflictCopyStillGetsOne)
{
    // 250 'a' plus ".txt" is 254 bytes; 255 'b' with no extension is 255 bytes; both leave no room
    // for a conflict suffix within 255 bytes.
    std::vector<std::string> names = {std::string(250, 'a') + ".txt", std::string(255, 'b')};
    std::string accented;
    // 125 two-byte sequences make 250 bytes, and with ".md" the name is 253 bytes.
    for (int i = 0; i < 125; ++i) {
        accented += "\xC3\xA9";
    }
    names.push_back(accented + ".md");
    for (const std::string& name : names) {
        writeFile(local("/Docs/" + name), "mine");
        // Each server version is unique to its name, so its copy can be found by content, whatever
        // its shortened name.
        other->upload("/Docs/" + name, "theirs " + name);
    }
    runCycle();
    const auto copies = conflictCopies("/Docs");
    EXPECT_EQ(copies.size(), names.size());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(readFile(local("/Docs/" + name)), "mine");
        const auto copy = std::find_if(copies.begin(), copies.end(), [&](const std::string& c) {
            return readFile(local("/Docs/" + c)) == "theirs " + name;
        });
        ASSERT_NE(copy, copies.end());
        // A copy's name must fit in 255 bytes, so it is cut from the original.
        EXPECT_LE(copy->size(), 255u);
        // The first 100 bytes of the name are kept; for the multi-byte name that is 50 whole
        // two-byte sequences, so none is split.
        EXPECT_EQ(copy->substr(0, 100), name.substr(0, 100));
    }
}

TEST_F(SyncEngineTest, ExcludedPathsGetNoActionAndTheIgnoredBadge)
{
    // Exclusion is set before the cycle so neither side's /Private file is acted on.
    selective->exclude("/Private");
    writeFile(local("/Private/secret.txt"), "local only");
    other->upload("/Private/remote.txt", "remote only");
    runCycle();
    EXPECT_FALSE(fs::exists(local("/Private/remote.txt")));
    // The server holds only its own /Private file: the local one was not uploaded.
    EXPECT_EQ(other->files().size(), 1u);
    EXPECT_EQ(SyncStateProvider::shared().getBadge(local("/Private/secret.txt").string()),
              SyncBadge::ignored);
}

TEST_F(SyncEngineTest, RefusedServerPathsWriteNothing)
{
    // A link inside the sync folder that points outside must never be written through.
    TempDir outside;
    // The sync folder must exist before the link can be placed in it.
    fs::create_directories(syncDir);
    fs::create_symlink(outside.path(), syncDir / "Link");
    // The server names a path through the link, which would land in the outside folder.
    other->upload("/Link/evil.txt", "evil");
    other->upload("/fine.txt", "fine");
    runCycle();
    EXPECT_TRUE(fs::is_empty(outside.path()));
    // Refusing one path does not stop the cycle from placing the others.
    EXPECT_EQ(readFile(local("/fine.txt")), "fine");
}

TEST_F(SyncEngineTest, OneFailingEntryLeavesTheCycleComplete)
{
    other->upload("/a.txt", "a");
    other->upload("/b.txt", "b");
    // The fault matches only download requests whose path begins with the hash of "a", so /a.txt
    // fails and /b.txt does not.
    server.injectFault({{"path_prefix", "/api/sync/download/" + sha256("a")}, {"status", 500}});
    testing::internal::CaptureStdout();
    runCycle();
    const std::string log = testing::internal::GetCapturedStdout();
    // The failure is logged once with the entry's path and the request's error text.
    EXPECT_EQ(logFields(log, "sync error"),
              std::vector<std::string>{" path=/a.txt error=Request failed"});
    // The cycle still completes, once.
    EXPECT_EQ(logFields(log, "sync cycle complete").size(), 1u);
    EXPECT_FALSE(fs::exists(local("/a.txt")));
    EXPECT_EQ(readFile(local("/b.txt")), "b");
    EXPECT_EQ(SyncStateProvider::shared().getBadge(local("/a.txt").string()), SyncBadge::error);
    // No stored state is written for the failed entry, so nothing marks it as in step.
    EXPECT_FALSE(storedState("/a.txt"));
}

TEST_F(SyncEngineTest, LeftoversOfAKilledProcessAreRemovedAtStart)
{
    // What a process killed in the middle of a download or a state save leaves behind.
    writeFile(local("/Docs/.corvane-download-Ab12Cd"), "half a down");
    // An empty leftover is removed as well.
    writeFile(local("/.corvane-download-Xy34Zw"), "");
    writeFile(syncDir / ".corvane" / ".sync_state.json.tmp-Qr56St", "{\"/a.txt\": {\"ha");
    // Not the engine's: other hidden files, and anything inside hidden folders.
    writeFile(local("/Docs/.notes"), "mine");
    // Same prefix, but inside a hidden folder, which the cleanup does not enter.
    writeFile(local("/.git/.corvane-download-Gh78Ij"), "mine too");
    // Longer than six characters after ".tmp-", so it does not match the leftover shape and is
    // kept.
    writeFile(syncDir / ".corvane" / ".sync_state.json.tmp-longer-name", "mine as well");
    writeFile(local("/Docs/a.txt"), "a");

    runCycle();

    EXPECT_FALSE(fs::exists(local("/Docs/.corvane-download-Ab12Cd")));
    EXPECT_FALSE(fs::exists(local("/.corvane-download-Xy34Zw")));
    EXPECT_FALSE(fs::exists(syncDir / ".corvane" / ".sync_state.json.tmp-Qr56St"));
    EXPECT_EQ(readFile(local("/Docs/.notes")), "mine");
    EXPECT_EQ(readFile(local("/.git/.corvane-download-Gh78Ij")), "mine too");
    EXPECT_TRUE(fs::exists(syncDir / ".corvane" / ".sync_state.json.tmp-longer-name"));
    // None of the hidden files is uploaded; only the ordinary one reaches the server.
    EXPECT_EQ(other->contents(), (std::map<std::string, std::string>{{"/Docs/a.txt", "a"}}));
}

TEST_F(SyncEngineTest, AnEditSavedWhileItsFileDownloadsIsKept)
{
    writeFile(local("/doc.txt"), "v1");
    // The first cycle records v1 as the stored state, so the server's later upload is a plain
    // remote change.
    runCycle();
    other->upload("/doc.txt", "server");
    auto editing = std::make_shared<EditingClient>(server.baseURL());
    editing->setToken(client->token());
    // The edit is written outside the sync folder and renamed over the synced file, as an editor's
    // whole-file save would replace it.
    editing->setEdit([&] {
        writeFile(home.path() / "saved", "saved meanwhile");
        fs::rename(home.path() / "saved", local("/doc.txt"));
    });
    // Swapped in before runCycle so the second cycle reaches the server through EditingClient.
    client = editing;
    runCycle();
    EXPECT_EQ(readFile(local("/doc.txt")), "saved meanwhile");
    const auto copies = conflictCopies("/");
    ASSERT_EQ(copies.size(), 1u);
    // The server's version is kept as the only conflict copy, beside the kept edit.
    EXPECT_EQ(readFile(syncDir / copies[0]), "server");
    // The edit is still to be uploaded, or its event, heard during the cycle, has had it
    // uploaded since: never is it recorded as in step with what the server does not hold.
    const auto stored = storedState("/doc.txt");
    ASSERT_TRUE(stored);
    // Either the stored hash is still v1's, which leaves the edit to be uploaded, or it is the
    // edit's and the server must hold the same bytes.
    if (stored->hash != sha256("v1")) {
        EXPECT_EQ(stored->hash, sha256("saved meanwhile"));
        EXPECT_TRUE(serverHas("/doc.txt", "saved meanwhile")) << serverPaths();
    }
}

TEST_F(SyncEngineTest, UnreachableServerReportsTheErrorOnce)
{
    // Nothing listens on port 1 on the loopback address, so every request fails to connect.
    client = std::make_shared<APIClient>("http://127.0.0.1:1");
    client->setToken("t");
    makeEngine()->start();
    ASSERT_TRUE(loop.runUntil([&] {
        std::lock_guard lock(mutex);
        return !errors.empty();
    }));
    // Runs the loop a further 50 ms, its result ignored, so that any repeated report would have
    // time to arrive before the count is checked.
    loop.runUntil([] { return false; }, 50ms);
    std::lock_guard lock(mutex);
    EXPECT_EQ(errors.size(), 1u);
    // The engine reported syncing and never returned to idle.
    EXPECT_EQ(statuses, std::vector<SyncStatus>{SyncStatus::syncing});
}

TEST_F(SyncEngineTest, ASyncFolderThatCannotBeWatchedAtAllWarnsOfTheWatchLimitOnce)
{
    options.prepareStream = [](FileEventStream& stream) {
        FileEventStream::TestHooks hooks;
        // Every watch the stream tries to add fails with ENOSPC, so no folder can be watched.
        hooks.addWatch = [](int, const char*, std::uint32_t) {
            errno = ENOSPC;  // the system's inotify watch limit
            return -1;
        };
        stream.setTestHooks(std::move(hooks));
    };
    testing::internal::CaptureStdout();
    makeEngine()->start();
    // The engine still finishes its first cycle and reports idle once.
    const bool idle = loop.runUntil([&] {
        std::lock_guard lock(mutex);
        return std::count(statuses.begin(), statuses.end(), SyncStatus::idle) == 1;
    });
    // Further 100 ms so a repeated warning, had one been logged, would be captured too.
    loop.runUntil([] { return false; }, 100ms);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(idle);
    std::size_t warnings = 0;
    // Counts every occurrence of the sysctl key in the log, searching again from one past each
    // hit.
    for (auto at = log.find("fs.inotify.max_user_watches"); at != std::string::npos;
         at = log.find("fs.inotify.max_user_watches", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 1u) << log;
    std::lock_guard lock(mutex);
    // The watch failure is logged as a warning only, never reported as an error.
    EXPECT_TRUE(errors.empty());
}

TEST_F(SyncEngineTest, SecondStartDoesNothing)
{
    auto engine = makeEngine();
    engine->start();
    // The second start must not begin a second cycle.
    engine->start();
    ASSERT_TRUE(loop.runUntil([&] {
        std::lock_guard lock(mutex);
        return std::count(statuses.begin(), statuses.end(), SyncStatus::idle) == 1;
    }));
    loop.runUntil([] { return false; }, 50ms);
    std::lock_guard lock(mutex);
    // One syncing for the one idle: only one cycle ran.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), SyncStatus::syncing), 1);
}

TEST_F(SyncEngineTest, AtMostFourTransfersRunAtOnceAndStopEndsTheHandOut)
{
    for (int i = 0; i < 12; ++i) {
        other->upload("/f" + std::to_string(i) + ".txt", "content " + std::to_string(i));
    }
    // Each download request waits 100 ms, so several are in flight at once and the limit shows.
    server.injectFault({{"path_prefix", "/api/sync/download/"}, {"delay_ms", 100}, {"count", 100}});
    std::size_t peak = 0;
    auto subscription =
        activity->observeActiveTransfers([&](const std::vector<ActivityItem>& transfers) {
            // Records the largest number of active transfer rows shown at one time.
            peak = std::max(peak, transfers.size());
        });
    auto engine = makeEngine();
    engine->start();
    // Stop once the first transfers are under way.
    ASSERT_TRUE(loop.runUntil([&] { return peak >= 4; }));
    // Stopped once four transfers are under way, well before all twelve can finish.
    engine->stop();
    loop.runUntil([] { return false; }, 600ms);
    // The peak never passed four, even across the 600 ms after stop.
    EXPECT_EQ(peak, 4u);
    std::size_t downloaded = 0;
    for (int i = 0; i < 12; ++i) {
        downloaded += fs::exists(local("/f" + std::to_string(i) + ".txt")) ? 1 : 0;
    }
    // Some files were never downloaded: stop ended the hand-out of new transfers.
    EXPECT_LT(downloaded, 12u);
    // The downloads under way are cancelled by the stop and leave nothing half-written.
    ASSERT_TRUE(loop.runUntil([&] { return !engine->hasBackgroundWork(); }));
    // All files are at the top of the sync folder, so a non-recursive scan covers every download
    // temp file.
    for (const auto& entry : fs::directory_iterator(syncDir)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".corvane-download"))
            << entry.path();
    }
    std::lock_guard lock(mutex);
    // A stopped engine reports nothing more.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), SyncStatus::idle), 0);
}

TEST_F(SyncEngineTest, BackgroundWorkIsSeenToEndAfterStop)
{
    for (int i = 0; i < 8; ++i) {
        other->upload("/f" + std::to_string(i) + ".txt", "content " + std::to_string(i));
    }
    server.injectFault({{"path_prefix", "/api/sync/download/"}, {"delay_ms", 150}, {"count", 100}});
    // Built straight from the factory with SyncEngineParts, so the test holds the engine it
    // checks.
    const auto engine = makeSyncEngineFactory(options)(SyncEngineParts{
        client, syncDir, activity, selective, throttler, statusReport(), errorReport()});
    // No work before start.
    EXPECT_FALSE(engine->hasBackgroundWork());
    engine->start();
    // Work exists as soon as start returns.
    EXPECT_TRUE(engine->hasBackgroundWork());
    ASSERT_TRUE(loop.runUntil([&] { return activity->hasActiveTransfers(); }));
    engine->stop();
    EXPECT_TRUE(engine->hasBackgroundWork());  // the downloads under way go on

    // The downloads under way end, and their activity reaches the main thread, served here.
    ASSERT_TRUE(loop.runUntil([&] { return !engine->hasBackgroundWork(); }, 20s));
    EXPECT_TRUE(loop.runUntil([&] { return !activity->hasActiveTransfers(); }));
    const auto files = localContents();
    const auto finished = activity->recentActivities().size();
    EXPECT_FALSE(activity->hasActiveTransfers());
    // After a further 300 ms nothing changes: no file arrives and no row is added, so stop handed
    // out no more transfers.
    loop.runUntil([] { return false; }, 300ms);
    EXPECT_EQ(localContents(), files);
    EXPECT_EQ(activity->recentActivities().size(), finished);
    EXPECT_FALSE(engine->hasBackgroundWork());
}

TEST_F(SyncEngineTest, TheCycleGoesOnWhileTheMainThreadIsBusyAndStopThenReturns)
{
    writeFile(local("/up.txt"), "local");
    other->upload("/down.txt", "remote");
    const auto engine = makeEngine();
    bool reached = false;
    bool reportsPending = false;
    bool stopped = false;
    // Queued ahead of everything the engine posts: the main thread is held until both files have
    // crossed and the cycle has saved their state, then stops the engine with the cycle's
    // activity and reports still waiting for it.
    MainQueue::async([&] {
        // A deadline keeps a stuck engine from holding the main thread forever; `reached` tells
        // whether the condition was met or time ran out.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // Assigns and tests in one step: the loop ends as soon as both files have crossed and both
        // states are stored.
        while (!(reached = serverHas("/up.txt", "local") &&
                           readFile(local("/down.txt")) == "remote" && storedState("/up.txt") &&
                           storedState("/down.txt")) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        std::lock_guard lock(mutex);
        // Read on the main thread while it is still held, so the cycle's activity rows and
        // statuses must not have been delivered yet.
        reportsPending = activity->recentActivities().empty() && statuses.empty();
        engine->stop();
        stopped = true;
    });
    engine->start();
    // 30 s, longer than the task's own 20 s deadline.
    ASSERT_TRUE(loop.runUntil([&] { return stopped; }, 30s));
    EXPECT_TRUE(reached);
    EXPECT_TRUE(reportsPending);
    ASSERT_TRUE(loop.runUntil([&] { return !engine->hasBackgroundWork(); }));
    // The transfers still show; the stopped engine's reports are dropped.
    EXPECT_TRUE(loop.runUntil([&] { return activity->recentActivities().size() == 2; }));
    EXPECT_FALSE(activity->hasActiveTransfers());
    std::lock_guard lock(mutex);
    // Statuses queued before stop are dropped, while the transfer rows still arrive.
    EXPECT_TRUE(statuses.empty());
}

// The engine's hidden files anywhere in `dir` whose names begin with `prefix`.
std::vector<std::string> hiddenFilesNamed(const fs::path& dir, const std::string& prefix)
{
    std::vector<std::string> found;
    // Recursive, so it also enters hidden folders, and matches directories as well as files.
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.path().filename().string().starts_with(prefix)) {
            // Paths are returned relative to `dir`.
            found.push_back(entry.path().lexically_relative(dir).string());
        }
    }
    return found;
}

TEST_F(SyncEngineTest, UserFilesLeftMovedAsideComeBackAtStart)
{
    // What a process killed while it held the user's files aside leaves behind.
    writeFile(local("/Docs/.corvane-aside-1A2B3C4D-notes.txt"), "edited notes");
    // Here a newer file already stands at the name.
    writeFile(local("/.corvane-aside-5E6F7A8B-a.txt"), "mine");
    writeFile(local("/a.txt"), "saved since");
    // Same content as the file at the name.
    writeFile(local("/.corvane-aside-9C0D1E2F-b.txt"), "same");
    writeFile(local("/b.txt"), "same");
    // A download it left unfinished is still removed.
    writeFile(local("/Docs/.corvane-download-Ab12Cd"), "half a down");

    // The cycle's start is expected to restore the aside files before the diff.
    runCycle();

    auto files = localContents();
    const auto copies = conflictCopies("/");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].rfind("a (conflict - remote - ", 0), 0u) << copies[0];
    // The aside version of a.txt, which differed from the file saved since, is kept as a conflict
    // copy.
    EXPECT_EQ(files["/" + copies[0]], "mine");
    files.erase("/" + copies[0]);
    // notes.txt, missing at its name, is put back; the aside copy of b.txt, equal to the file at
    // its name, is dropped.
    EXPECT_EQ(files, (std::map<std::string, std::string>{{"/Docs/notes.txt", "edited notes"},
                                                         {"/a.txt", "saved since"},
                                                         {"/b.txt", "same"}}));
    EXPECT_TRUE(hiddenFilesNamed(syncDir, ".corvane-aside-").empty());
    EXPECT_TRUE(hiddenFilesNamed(syncDir, ".corvane-download-").empty());
    // Everything restored, the conflict copy included, is uploaded.
    EXPECT_EQ(other->contents(), localContents());
}

TEST_F(SyncEngineTest, TheSyncedVersionLeftAsideByAKilledDownloadIsNotKeptAsACopy)
{
    writeFile(local("/after.txt"), "synced");
    writeFile(local("/before.txt"), "synced");
    // The first cycle records "synced" for both files.
    runCycle();
    other->upload("/after.txt", "from the server");
    other->upload("/before.txt", "from the server");
    // Killed just after swapping a download in, before removing the version it replaced.
    writeFile(local("/after.txt"), "from the server");
    // The aside file holds the version whose hash is the stored one.
    writeFile(local("/.corvane-aside-3A4B5C6D-after.txt"), "synced");
    // Killed between naming the download aside and swapping it in.
    writeFile(local("/.corvane-aside-7E8F9A0B-before.txt"), "from the server");

    runCycle();

    // Neither aside file is kept as a conflict copy.
    EXPECT_TRUE(conflictCopies("/").empty());
    EXPECT_EQ(localContents(),
              (std::map<std::string, std::string>{{"/after.txt", "from the server"},
                                                  {"/before.txt", "from the server"}}));
    EXPECT_TRUE(hiddenFilesNamed(syncDir, ".corvane-aside-").empty());
    // The server already held "from the server" for both, so the two sides agree.
    EXPECT_EQ(other->contents(), localContents());
}

TEST_F(SyncEngineTest, AMovedAsideFileWhoseNameWasCutNeverReplacesTheFileAtTheShorterName)
{
    // A moved-aside name has room for 231 bytes of the file's name: a longer name is cut, and
    // may then be that of another synced file.
    const std::string shorter = std::string(227, 'p') + ".txt";
    writeFile(local("/" + shorter), "synced");
    // Recorded as synced, so an aside file whose name matches it could be mistaken for its own
    // moved-aside version.
    runCycle();
    writeFile(local("/.corvane-aside-1A2B3C4D-" + shorter), "the longer name's");

    runCycle();

    // The file at the shorter name is left as synced.
    EXPECT_EQ(readFile(local("/" + shorter)), "synced");
    std::vector<std::string> contents;
    for (const auto& entry : fs::recursive_directory_iterator(syncDir)) {
        if (entry.is_regular_file()) {
            contents.push_back(readFile(entry.path()));
        }
    }
    // The aside content is neither lost nor duplicated: it is in exactly one regular file
    // somewhere under the sync folder.
    EXPECT_EQ(std::count(contents.begin(), contents.end(), "the longer name's"), 1);
}

TEST_F(SyncEngineTest, AVerifiedDeletionRemovesOnlyTheFileItChecked)
{
    struct Case {
        const char* name;
        std::optional<std::string> before;          // at the path when the deletion starts
        std::optional<std::string> savedMeanwhile;  // saved under the name during the check
        bool removed;
        std::optional<std::string> after;  // at the path afterwards
        std::optional<std::string> copy;   // beside it as a conflict copy
    };
    // Each row: content at the path before, content saved over the name while the deletion checks,
    // whether deletion is reported, what is left at the name, and what is kept as a conflict copy.
    const Case cases[] = {
        {"unchanged", "synced", std::nullopt, true, std::nullopt, std::nullopt},
        {"unchanged, a new file saved meanwhile", "synced", "new", true, "new", std::nullopt},
        {"edited", "edited", std::nullopt, false, "edited", std::nullopt},
        {"edited, a new file saved meanwhile", "edited", "newer", false, "newer", "edited"},
        {"already gone", std::nullopt, std::nullopt, true, std::nullopt, std::nullopt},
    };
    const std::string path = "/Docs/doc.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty sync folder and a fresh state store.
        fs::remove_all(syncDir);
        fs::create_directories(local("/Docs"));
        if (c.before) {
            writeFile(local(path), *c.before);
        }
        const auto state = std::make_shared<LocalStateStore>(syncDir);
        // The stored hash is that of "synced", version 1, which the deletion checks against.
        state->set(path, FileState{sha256("synced"), 1, "2024-05-01T09:30:00Z"});
        // Drives the transfer handler directly, with no engine or cycle.
        const SyncContext context = handlerContext(std::make_shared<FolderResolver>(client), state);
        FilePlacement::TestHooks hooks;
        // Runs after the file is moved aside and may save a new file at the name before the moved
        // file is checked.
        hooks.afterMoveAside = [&](const std::string& moved) {
            EXPECT_EQ(moved, path);
            if (c.savedMeanwhile) {
                writeFile(home.path() / "saved", *c.savedMeanwhile);
                fs::rename(home.path() / "saved", local(path));
            }
        };
        context.transfers->placement().setTestHooks(std::move(hooks));

        // Reports true when the moved file matched the stored hash or nothing was there, false
        // when it kept an edit.
        EXPECT_EQ(context.transfers->deleteLocalFileIfUnchanged(path, sha256("synced")), c.removed);

        auto files = localContents();
        const auto copies = conflictCopies("/Docs");
        ASSERT_EQ(copies.size(), c.copy ? 1u : 0u);
        if (c.copy) {
            EXPECT_EQ(files["/Docs/" + copies[0]], *c.copy);
            files.erase("/Docs/" + copies[0]);
        }
        const auto expected = c.after ? std::map<std::string, std::string>{{path, *c.after}}
                                      : std::map<std::string, std::string>{};
        EXPECT_EQ(files, expected);
        // The stored state is dropped only when the deletion is reported.
        EXPECT_EQ(state->get(path).has_value(), !c.removed);
        // No aside or download file is left behind in any case.
        EXPECT_TRUE(hiddenFilesNamed(syncDir, ".corvane-").empty());
    }
}

// A limited transfer moves at the limit, showing its bytes as they go, at most ten times a
// second of the throttler's clock: an upload, and a download the server announced, whose row
// runs until the file is in.
TEST_F(SyncEngineTest, LimitedTransfersShowTheirBytesAsTheyMove)
{
    // A manual clock makes pacing measurable in clock time instead of wall time.
    manualClock = std::make_shared<ManualClock>();
    throttler = std::make_shared<BandwidthThrottler>(manualClock);
    // 256 KiB per second; each 640 KiB file needs 2.5 s at that rate.
    constexpr std::int64_t kLimit = 256 * 1024;
    throttler->setUploadLimit(kLimit);
    throttler->setDownloadLimit(kLimit);
    const auto state = std::make_shared<LocalStateStore>(syncDir);
    const SyncContext context = handlerContext(std::make_shared<FolderResolver>(client), state);
    const std::string sent(640 * 1024, 'u');
    const std::string fetched(640 * 1024, 'd');
    writeFile(local("/up.bin"), sent);
    other->upload("/down.bin", fetched);

    struct Case {
        std::string name;
        ActivityType type;
        std::int64_t size;
        std::function<void()> transfer;
    };
    const Case cases[] = {
        {"upload", ActivityType::upload, static_cast<std::int64_t>(sent.size()),
         [&] { context.transfers->uploadFile("/up.bin", sha256(sent), std::nullopt); }},
        {"pushed download", ActivityType::download, static_cast<std::int64_t>(fetched.size()),
         [&] { context.transfers->receiveFile("/down.bin", sha256(fetched), 1, std::nullopt); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::int64_t> shown;  // the row's byte counts, as the panel would see them
        const auto observation =
            activity->observeActiveTransfers([&](const std::vector<ActivityItem>& rows) {
                for (const ActivityItem& row : rows) {
                    // Records only rows of this case's type and only when their byte count
                    // changes.
                    if (row.type == c.type &&
                        (shown.empty() || shown.back() != row.bytesTransferred)) {
                        shown.push_back(row.bytesTransferred);
                    }
                }
            });
        const auto start = manualClock->now();
        std::atomic<bool> done = false;
        // Runs on its own thread so that the test thread can pump the loop and move the clock.
        std::thread transfer([&] {
            c.transfer();
            done = true;
        });
        // The throttler's clock moves on whenever the transfer waits for it.
        while (!done) {
            // Pumps the loop until the transfer finishes or some thread waits on the clock.
            loop.runUntil([&] { return done || manualClock->sleepers() > 0; }, 5s);
            if (manualClock->sleepers() > 0) {
                // Moves the clock one poll interval to release the waiting thread.
                manualClock->advance(BandwidthThrottler::kPollInterval);
            }
        }
        transfer.join();
        // Lets the last activity update reach the main thread before the row is read.
        loop.runUntil([&] { return !activity->hasActiveTransfers(); }, 5s);
        const auto elapsed = manualClock->now() - start;

        // Paced at the limit: the bucket starts empty and holds a second's worth at most.
        EXPECT_GE(elapsed,
                  std::chrono::milliseconds(1000 * c.size / kLimit) - std::chrono::seconds(1));
        ASSERT_GE(shown.size(), 5u) << testing::PrintToString(shown);
        // The row appears with zero bytes before any are sent.
        EXPECT_EQ(shown.front(), 0);
        EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
        // A middle sample strictly between zero and the size shows progress in between.
        EXPECT_GT(shown[shown.size() / 2], 0);
        EXPECT_LT(shown[shown.size() / 2], c.size);
        // At most one report per interval, plus two for the first and the final count.
        EXPECT_LE(static_cast<long>(shown.size()), elapsed / TransferProgress::kReportInterval + 2);
        ASSERT_FALSE(activity->recentActivities().empty());
        // The first recent row must be this case's, and completed.
        EXPECT_EQ(activity->recentActivities().front().type, c.type);
        EXPECT_EQ(activity->recentActivities().front().status, ActivityStatus::completed);
    }
    EXPECT_EQ(readFile(local("/down.bin")), fetched);
    EXPECT_TRUE(serverHas("/up.bin", sent));
}

TEST_F(SyncEngineTest, ADownloadTakenAwayBetweenItsSwapsLeavesTheOldRecord)
{
    const std::string path = "/Docs/doc.txt";
    // The stored state below is "synced", so the local "edited" is a change the server never saw.
    writeFile(local(path), "edited");  // an edit the server has not seen
    other->upload(path, "server");
    const auto state = std::make_shared<LocalStateStore>(syncDir);
    const FileState synced{sha256("synced"), 1, "2024-05-01T09:30:00Z"};
    state->set(path, synced);
    const SyncContext context = handlerContext(std::make_shared<FolderResolver>(client), state);
    FilePlacement::TestHooks hooks;
    // An editor's save that begins by moving the file at the name away: the download.
    hooks.betweenSwaps = [&](const std::string&) { fs::remove(local(path)); };
    context.transfers->placement().setTestHooks(std::move(hooks));

    // Passes version 2 and the stored hash as base; returns false because the download did not
    // stay in place.
    EXPECT_FALSE(context.transfers->receiveFile(path, sha256("server"), 2, sha256("synced")));
    // The edit is back at its name, and no copy is made of a download that is gone.
    EXPECT_EQ(readFile(local(path)), "edited");
    EXPECT_TRUE(conflictCopies("/Docs").empty());
    // The edit's upload then names version 1, and the server keeps its own version.
    EXPECT_EQ(state->get(path).value_or(FileState{}).hash, synced.hash);
    // Version and hash stay those of the old record, so nothing marks the server's version as
    // received.
    EXPECT_EQ(state->get(path).value_or(FileState{}).version, 1);
}

TEST_F(SyncEngineTest, AnEditSavedBetweenADownloadsSwapsOutlivesAFailedConflictCopy)
{
    const std::string path = "/Docs/doc.txt";
    writeFile(local(path), "edited");  // an edit the server has not seen
    other->upload(path, "server");
    const auto state = std::make_shared<LocalStateStore>(syncDir);
    state->set(path, FileState{sha256("synced"), 1, "2024-05-01T09:30:00Z"});
    const SyncContext context = handlerContext(std::make_shared<FolderResolver>(client), state);
    FilePlacement::TestHooks hooks;
    // Writes "newest" over the name while the download stands there.
    hooks.betweenSwaps = [&](const std::string&) {
        // Saved over the download in the instant it stands at the name.
        writeFile(home.path() / "saved", "newest");
        fs::rename(home.path() / "saved", local(path));
    };
    // Making the conflict copy fails as a full disk would.
    hooks.beforeConflictCopy = [](const std::string&) { throw Error("No space left on device"); };
    context.transfers->placement().setTestHooks(std::move(hooks));

    // The failure propagates to the caller.
    EXPECT_THROW(context.transfers->receiveFile(path, sha256("server"), 2, sha256("synced")),
                 Error);
    // The edit is put back at its name despite the failure.
    EXPECT_EQ(readFile(local(path)), "edited");
    // The newest save is not lost: it waits in the one aside file.
    const auto aside = hiddenFilesNamed(syncDir, ".corvane-aside-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile(syncDir / aside[0]), "newest");

    // The next start puts it back beside the edit.
    context.transfers->placement().setTestHooks({});
    // The same step that runs at start turns the aside file into a conflict copy.
    context.transfers->placement().restoreMovedAside();
    const auto copies = conflictCopies("/Docs");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(readFile(local("/Docs/" + copies[0])), "newest");
    EXPECT_EQ(readFile(local(path)), "edited");
}

// A client that runs `hook` when the first upload starts, while every other upload waits for
// it: a moment after the cycle's scan at which only the first entries have started.
class FirstUploadHookClient : public APIClient {
public:
    using APIClient::APIClient;

    // Only the first call finds a hook; std::exchange clears it before running it, and the lock
    // held during the hook makes every concurrent uploadInit wait until it returns.
    UploadInitResponse uploadInit(const UploadInitRequest& request) override
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_hook) {
                std::exchange(m_hook, nullptr)();
            }
        }
        // The upload itself goes on as the base client does it.
        return APIClient::uploadInit(request);
    }

    void setHook(std::function<void()> hook)
    {
        std::lock_guard lock(m_mutex);
        m_hook = std::move(hook);
    }

private:
    // Held while the hook runs, so it also blocks other uploads.
    std::mutex m_mutex;
    std::function<void()> m_hook;
};

TEST_F(SyncEngineTest, ADeletionWhoseRecheckFailsRemovesNothing)
{
    writeFile(local("/z.txt"), "synced");
    // The first cycle records "synced" for /z.txt, so its later remote deletion is a deletion to
    // carry out locally.
    runCycle();
    other->remove("/z.txt");
    // Four uploads go first, so the deletion starts only after the first upload has begun.
    for (int i = 1; i <= 4; ++i) {
        // Four new local files give four uploads that the cycle starts before the deletion.
        writeFile(local("/a" + std::to_string(i) + ".txt"), "new " + std::to_string(i));
    }
    auto hooked = std::make_shared<FirstUploadHookClient>(server.baseURL());
    hooked->setToken(client->token());
    // Not readable, though not gone: a link to itself cannot be opened, even by root.
    hooked->setHook([&] {
        fs::remove(local("/z.txt"));
        // A link named z.txt pointing to z.txt resolves to itself, so opening it fails while the
        // name still exists.
        fs::create_symlink("z.txt", local("/z.txt"));
    });
    client = hooked;

    testing::internal::CaptureStdout();
    runCycle();
    const std::string log = testing::internal::GetCapturedStdout();

    const auto errors = logFields(log, "sync error");
    // The failed recheck is reported once, as an error for /z.txt.
    ASSERT_EQ(errors.size(), 1u) << log;
    EXPECT_EQ(errors[0].rfind(" path=/z.txt error=", 0), 0u) << errors[0];
    // Nothing was removed: the link is still at the name.
    EXPECT_TRUE(fs::is_symlink(local("/z.txt")));
    // The stored state keeps "synced", so the deletion is not recorded as done.
    EXPECT_EQ(storedState("/z.txt").value_or(FileState{}).hash, sha256("synced"));
}

TEST_F(SyncEngineTest, AFailedUploadOfTheConflictCopyLeavesTheLocalVersionUploaded)
{
    writeFile(local("/doc.txt"), "v1");
    // Records v1, so the server's upload and the local write below are both changes from it.
    runCycle();
    other->upload("/doc.txt", "server");
    writeFile(local("/doc.txt"), "local");
    // The first upload goes through, the second fails.
    server.injectFault({{"path_prefix", "/api/sync/upload/init"}, {"delay_ms", 1}});
    server.injectFault({{"path_prefix", "/api/sync/upload/init"}, {"status", 500}});

    testing::internal::CaptureStdout();
    runCycle();
    const std::string log = testing::internal::GetCapturedStdout();

    EXPECT_EQ(readFile(local("/doc.txt")), "local");
    // The local version's upload went through.
    EXPECT_TRUE(serverHas("/doc.txt", "local"));
    const auto copies = conflictCopies("/");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(readFile(syncDir / copies[0]), "server");
    EXPECT_EQ(logFields(log, "sync error"),
              std::vector<std::string>{" path=/" + copies[0] + " error=Injected fault."});
    // The local version is stored as synced even though its copy failed to upload.
    EXPECT_EQ(storedState("/doc.txt").value_or(FileState{}).hash, sha256("local"));
}

TEST_F(SyncEngineTest, ATreeThatFailsAtLoadStillPlacesTheFilesOfItsSubFolders)
{
    other->upload("/Docs/top.txt", "top");
    other->upload("/Docs/Sub/deep.txt", "deep");
    std::string docs;
    // Looks up the id of /Docs through the still unfaulted client.
    for (const Folder& folder : client->listFolders()) {
        // Keeps the id of the folder whose path is /Docs, leaving `docs` as it was for every other
        // folder.
        docs = folder.path == "/Docs" ? folder.id : docs;
    }
    // load() cannot read the tree; the cycle can, and learns the sub-folder from it.
    server.injectFault({{"path_prefix", "/api/folders/" + docs + "/tree"}, {"status", 500}});
    runCycle();
    const std::map<std::string, std::string> expected{{"/Docs/Sub/deep.txt", "deep"},
                                                      {"/Docs/top.txt", "top"}};
    // Both the top file and the sub-folder's file arrive although the tree failed to load.
    EXPECT_EQ(localContents(), expected);
    EXPECT_EQ(other->contents(), expected);
}

// Open inotify instances of this process: one per running file watcher.
std::size_t inotifyInstances()
{
    std::size_t count = 0;
    // Linux-specific: each open descriptor of this process is a link under /proc/self/fd.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // The error_code overload turns a descriptor that closes during the scan into an empty
        // path instead of an exception.
        count += fs::read_symlink(entry.path(), error).string() == "anon_inode:inotify" ? 1 : 0;
    }
    return count;
}

TEST_F(SyncEngineTest, StopWhileFoldersLoadStartsNothingAndReportsNothingMore)
{
    writeFile(local("/a.txt"), "a");
    // Only GET requests to the folders endpoint are delayed, by 300 ms, so stop lands during
    // folder loading.
    server.injectFault({{"path_prefix", "/api/folders"}, {"method", "GET"}, {"delay_ms", 300}});
    // Counted before start, so any watcher left by this engine would show as an extra instance.
    const std::size_t watchers = inotifyInstances();
    auto engine = makeEngine();
    engine->start();
    ASSERT_TRUE(loop.runUntil([&] {
        std::lock_guard lock(mutex);
        return !statuses.empty();
    }));
    // Stopped as soon as the first status arrives.
    engine->stop();
    // The start-up task lets go of the engine when it ends.
    ASSERT_TRUE(loop.runUntil([&] { return engine.use_count() == 2; }, 10s));
    loop.runUntil([] { return false; }, 50ms);

    // No file watcher was left running.
    EXPECT_EQ(inotifyInstances(), watchers);
    // The last request the server saw was not to the sync socket endpoint.
    EXPECT_EQ(server.lastRequest().value("target", "").find("/api/sync/ws"), std::string::npos);
    // Nothing was uploaded.
    EXPECT_TRUE(other->files().empty());
    std::lock_guard lock(mutex);
    EXPECT_EQ(statuses, std::vector<SyncStatus>{SyncStatus::syncing});
    // Stopping is not an error.
    EXPECT_TRUE(errors.empty());
}

TEST_F(SyncEngineTest, LinksAndNamesThatAreNotUtf8StayLocal)
{
    TempDir outside;
    writeFile(outside.path() / "private.txt", "not for the server");
    writeFile(local("/fine.txt"), "fine");
    // A folder link and a file link that both point outside the sync folder.
    fs::create_directory_symlink(outside.path(), local("/Outside"));
    fs::create_symlink(outside.path() / "private.txt", local("/linked.txt"));
    // A name whose bytes are not valid UTF-8.
    writeFile(local("/bad\xff.txt"), "bad name");

    testing::internal::CaptureStdout();
    runCycle();
    const std::string log = testing::internal::GetCapturedStdout();

    // Only the ordinary file reaches the server; neither link's target is uploaded.
    EXPECT_EQ(other->contents(), (std::map<std::string, std::string>{{"/fine.txt", "fine"}}));
    // Exactly one "file skipped" line is logged for the three entries kept back.
    EXPECT_EQ(logFields(log, "file skipped").size(), 1u) << log;
    // The badly named file is left untouched locally.
    EXPECT_EQ(readFile(local("/bad\xff.txt")), "bad name");
}

TEST_F(SyncEngineTest, EditsMadeWhileStoppedAreUploadedAlsoWhenTheyKeepTheFileTimes)
{
    // Every file is old enough for its hash to be kept for the next start.
    options.wallClock = [] { return std::chrono::system_clock::now() + 10s; };
    writeFile(local("/a.txt"), "old a");
    writeFile(local("/b.txt"), "old b");
    writeFile(local("/c.txt"), "old c");
    runCycle();
    // The first cycle saved the hash cache the second cycle can reuse.
    ASSERT_TRUE(fs::exists(syncDir / ".corvane/hash_cache"));

    writeFile(local("/a.txt"), "new a");  // the same size, a new modification time
    // Same size as the old content, and the modification time is kept, so size and time alone
    // cannot tell it changed.
    rewriteKeepingModificationTime(local("/b.txt"), "new b");
    runCycle();
    const std::map<std::string, std::string> expected{
        {"/a.txt", "new a"}, {"/b.txt", "new b"}, {"/c.txt", "old c"}};
    // Both edits are uploaded; the untouched file is not.
    EXPECT_EQ(other->contents(), expected);
    EXPECT_EQ(localContents(), expected);
}

// A client whose folder trees, once the folder resolver has read them, answer after a delay that
// is longest for the first asked, so that answers come back out of order; it notes how many are
// under way at once, and the cycle's tree of `failing` fails.
class OutOfOrderTreesClient : public APIClient {
public:
    using APIClient::APIClient;

    FolderTree getFolderTree(const std::string& folderId) override
    {
        // The first request for a folder id goes straight through while the lock is held, so those
        // requests run one at a time.
        if (std::lock_guard lock(m_mutex); m_loaded.insert(folderId).second) {
            return APIClient::getFolderTree(folderId);  // the resolver's, one at a time
        }
        // Numbers the later requests 0, 1, 2, ... in the order they arrive.
        const int order = m_cycleCalls++;
        const int underWay = ++m_underWay;
        int most = m_mostUnderWay;
        // Raises the recorded maximum to `underWay` unless it is already higher; a failed
        // compare_exchange_weak reloads `most` and the loop tries again.
        while (underWay > most && !m_mostUnderWay.compare_exchange_weak(most, underWay)) {
        }
        // Worked: requests 0, 1, 2, 3 sleep 40, 30, 20, 10 ms, so within each group of four the
        // first asked answers last.
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * (4 - order % 4)));
        // Decremented before the possible throw, so a refused tree still leaves the count right.
        --m_underWay;
        if (folderId == failing) {
            throw Error("the tree was refused");
        }
        return APIClient::getFolderTree(folderId);
    }

    int mostUnderWay() const { return m_mostUnderWay; }

    // Folder id whose later tree fetches throw.
    std::string failing;

private:
    std::mutex m_mutex;
    std::set<std::string> m_loaded;  // guarded by m_mutex
    // Order of the later requests, starting at zero.
    std::atomic<int> m_cycleCalls{0};
    // Requests sleeping at this moment.
    std::atomic<int> m_underWay{0};
    // Highest value `m_underWay` has reached.
    std::atomic<int> m_mostUnderWay{0};
};

class SyncEngineTreesTest : public SyncEngineTest {
protected:
    // Ten top-level folders, each with a file on the server and one here, and the client above.
    void SetUp() override
    {
        // Ten folders F0 to F9, each with a server file and a local file that the cycle must
        // exchange.
        for (int i = 0; i < 10; ++i) {
            const std::string folder = "/F" + std::to_string(i);
            other->upload(folder + "/remote.txt", "remote " + std::to_string(i));
            writeFile(local(folder + "/local.txt"), "local " + std::to_string(i));
            expected[folder + "/remote.txt"] = "remote " + std::to_string(i);
            expected[folder + "/local.txt"] = "local " + std::to_string(i);
        }
        // Shares the fixture client's token, so the swap keeps the session.
        trees = std::make_shared<OutOfOrderTreesClient>(server.baseURL());
        trees->setToken(client->token());
        // Ids are read through the old client, before the swap, so these calls are not counted by
        // `trees`.
        for (const Folder& folder : client->listFolders()) {
            ids[folder.path] = folder.id;
        }
        // From here on the engine reaches the server through the delaying client.
        client = trees;
    }

    std::map<std::string, std::string> expected;
    std::map<std::string, std::string> ids;  // folder path -> id
    std::shared_ptr<OutOfOrderTreesClient> trees;
};

TEST_F(SyncEngineTreesTest, TreesFetchedSideBySideGiveTheSameCycle)
{
    runCycle();
    EXPECT_EQ(localContents(), expected);
    EXPECT_EQ(other->contents(), expected);
    // More than one tree was fetched at a time, and never more than four.
    EXPECT_GT(trees->mostUnderWay(), 1);
    EXPECT_LE(trees->mostUnderWay(), 4);
}

TEST_F(SyncEngineTreesTest, ATreeThatCannotBeFetchedFailsTheCycleBeforeAnyTransfer)
{
    // Only the F5 folder's tree fetch from the cycle fails.
    trees->failing = ids.at("/F5");
    const auto before = other->contents();
    auto engine = makeEngine();
    engine->start();
    ASSERT_TRUE(loop.runUntil(
        [&] {
            std::lock_guard lock(mutex);
            return !errors.empty();
        },
        30s));
    engine->stop();
    {
        std::lock_guard lock(mutex);
        // The refused tree is reported once, with its own message.
        EXPECT_EQ(errors, std::vector<std::string>{"the tree was refused"});
        // The cycle never reached idle.
        EXPECT_EQ(statuses, std::vector<SyncStatus>{SyncStatus::syncing});
    }
    // Nothing was uploaded from any folder.
    EXPECT_EQ(other->contents(), before);
    for (int i = 0; i < 10; ++i) {
        // No download happened in any folder, F5's or any other: the cycle failed before any
        // transfer.
        EXPECT_FALSE(fs::exists(local("/F" + std::to_string(i) + "/remote.txt"))) << i;
    }
}

}  // namespace
}  // namespace corvane::test
