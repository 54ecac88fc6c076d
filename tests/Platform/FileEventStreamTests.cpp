/*
 * Tests FileEventStream, which watches a folder tree through inotify and hands batches of changed
 * paths to a handler through the main queue. The fixture makes a root and a sibling "outside"
 * folder. It builds streams whose handler and warning callbacks append to vectors and whose onPath
 * hook counts each path the worker takes up. It waits by running m_loop until a condition holds.
 * The tests cover which changes are reported, watch bookkeeping as folders appear, move or go,
 * coalescing under a ManualClock, queue overflow, the watch limit, and stop() and finish().
 * TearDown checks that no single delivery repeats a path.
 */
#include "Platform/FileEventStream.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include "Platform/Clock.h"
#include "Platform/MainQueue.h"
#include "support/InotifyWatches.h"
#include "support/TempHome.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Paths = std::vector<std::string>;
using test::kernelWatchCount;

// Short enough that no test waits long, long enough to tell "at once" from "later".
constexpr auto kShortLatency = 30ms;
// Used with ManualClock, where only advance() moves time, so its length costs no real waiting;
// tests step it in halves or stop one millisecond short of it.
constexpr auto kEngineLatency = 500ms;

// Append mode makes one call create a missing file or add to an existing one, so each call gives a
// write event. The temporary stream closes at the end of the statement, so the write is done
// before the next line runs.
void writeFile(const fs::path& file, const std::string& text = "x")
{
    std::ofstream(file, std::ios::app) << text;
}

// Sets only onWake; onPath stays empty, so makeStream can still wrap it with its counter.
FileEventStream::TestHooks onWake(std::function<void()> hook)
{
    FileEventStream::TestHooks hooks;
    hooks.onWake = std::move(hook);
    return hooks;
}

// Blocks the worker thread at one chosen wake-up until the test lets it go.
class WorkerGate {
public:
    // Only the next pass() after arm() holds the worker; the gate is single use, since m_held and
    // m_released are never reset.
    void arm() { m_armed = true; }
    // On the worker: holds it when armed.
    void pass()
    {
        // exchange clears the flag in the same step as reading it, so exactly one wake-up takes
        // the hold and later ones return at once.
        if (!m_armed.exchange(false)) {
            return;
        }
        std::unique_lock lock(m_mutex);
        // m_held is set and announced before waiting, so waitUntilHeld() on the test thread wakes;
        // one condition variable serves both directions.
        m_held = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_released; });
    }
    void waitUntilHeld()
    {
        std::unique_lock lock(m_mutex);
        // The predicate also covers a pass() that reached the hold before this wait began.
        m_changed.wait(lock, [&] { return m_held; });
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        // Setting the flag under the mutex means the worker cannot miss the notify between
        // checking m_released and going to sleep.
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::atomic<bool> m_armed{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_released = false;
};

class FileEventStreamTest : public ::testing::Test {
protected:
    // m_dir is declared before m_root and m_outside, so it already exists when their paths are
    // built from it. Both folders sit under one temporary folder, so moves between them are plain
    // renames.
    FileEventStreamTest() : m_root(m_dir.path() / "root"), m_outside(m_dir.path() / "outside")
    {
        fs::create_directories(m_root);
        fs::create_directories(m_outside);
    }

    // Runs after each test body over every delivery of that test: a repeat inside one batch fails
    // even where the test itself passes.
    void TearDown() override
    {
        for (const auto& delivery : m_deliveries) {
            EXPECT_EQ(std::set<std::string>(delivery.begin(), delivery.end()).size(),
                      delivery.size())
                << "a delivery holds a path twice";
        }
    }

    // Returns an unstarted stream; tests call start() themselves. Hooks are installed before
    // start, so the worker sees them from its first wake-up.
    std::unique_ptr<FileEventStream> makeStream(Clock::Duration latency = kShortLatency,
                                                std::shared_ptr<Clock> clock = Clock::system(),
                                                FileEventStream::TestHooks hooks = {})
    {
        // The counter runs before any onPath the caller gave; with none, next is empty and only
        // the count runs. m_taken is atomic because the worker thread bumps it while the test
        // thread reads it.
        hooks.onPath = [this, next = std::move(hooks.onPath)](const std::string& path) {
            ++m_taken;
            if (next) {
                next(path);
            }
        };
        // The handler and warning callbacks write plain vectors without locks; the tests read them
        // only while running or after running m_loop, the queue these deliveries are posted to.
        auto stream = std::make_unique<FileEventStream>(
            m_root, latency, [this](const Paths& paths) { m_deliveries.push_back(paths); },
            [this](const std::string& message) { m_warnings.push_back(message); },
            std::move(clock));
        // setTestHooks is given the wrapped hooks, so every stream made here counts the paths its
        // worker takes up, whatever hooks the test passed in.
        stream->setTestHooks(std::move(hooks));
        return stream;
    }

    // An empty relative path gives the root itself, matching the "" convention of ChangeCase;
    // at("sub/b.txt") gives "<root>/sub/b.txt".
    std::string at(const fs::path& relative) const
    {
        return relative.empty() ? m_root.string() : (m_root / relative).string();
    }

    // Looks through every delivery so far, so a path counts as delivered whichever batch held it.
    bool delivered(const std::string& path) const
    {
        for (const auto& delivery : m_deliveries) {
            for (const auto& each : delivery) {
                if (each == path) {
                    return true;
                }
            }
        }
        return false;
    }

    // Runs the main queue while waiting, so deliveries posted meanwhile reach m_deliveries; false
    // means runUntil gave up first.
    bool waitFor(const std::string& path)
    {
        return m_loop.runUntil([&] { return delivered(path); });
    }

    // Unlike the off-loop wait below, this one also lets posted deliveries run.
    bool waitForTaken(int count)
    {
        return m_loop.runUntil([&] { return m_taken.load() >= count; });
    }

    // Waits for the worker without running the main queue, so that what it posts stays queued.
    bool waitForTakenOffLoop(int count) const
    {
        // Polls every millisecond for up to ten seconds; false if the worker has not taken up
        // count paths by then.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (m_taken < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // A path delivered in several batches appears once here.
    std::set<std::string> allDelivered() const
    {
        std::set<std::string> all;
        for (const auto& delivery : m_deliveries) {
            all.insert(delivery.begin(), delivery.end());
        }
        return all;
    }

    RunLoop m_loop;
    test::TempDir m_dir;
    const fs::path m_root;
    const fs::path m_outside;
    // One entry per handler call, in call order, each holding the paths as the stream gave them.
    std::vector<Paths> m_deliveries;
    std::vector<std::string> m_warnings;
    std::atomic<int> m_taken{0};  // paths the worker took up, for waiting on it
};

// --- What is reported --------------------------------------------------------------------------

struct ChangeCase {
    // Shows as the test name's suffix through the generator given to INSTANTIATE_TEST_SUITE_P.
    const char* name;
    // Runs before the stream starts, so what it makes is already in place and not reported.
    std::function<void(const fs::path& root, const fs::path& outside)> prepare;
    // Runs after start(); each of its expected paths must then be delivered.
    std::function<void(const fs::path& root, const fs::path& outside)> change;
    std::vector<std::string> expected;  // relative to the root; "" is the root itself
};

class ReportedChange : public FileEventStreamTest,
                       public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ReportedChange, DeliversThePathsAndNothingOutsideTheRoot)
{
    const ChangeCase& change = GetParam();
    if (change.prepare) {
        change.prepare(m_root, m_outside);
    }
    // The stream is made after prepare, so folders that prepare created are watched from the
    // start.
    const auto stream = makeStream();
    ASSERT_TRUE(stream->start());
    change.change(m_root, m_outside);
    for (const auto& relative : change.expected) {
        // Each expected path must turn up in some delivery; which batch and in what order is not
        // checked.
        EXPECT_TRUE(waitFor(at(relative))) << relative;
    }
    // A marker change, delivered after everything before it, closes the window for stray paths.
    writeFile(m_root / "marker");
    // Waiting for this later change gives any stray paths from the change time to arrive before
    // the check below.
    ASSERT_TRUE(waitFor(at("marker")));
    for (const auto& path : allDelivered()) {
        // rfind with position 0 is a prefix test; requiring root + "/" rejects a sibling whose
        // name merely starts with the root's, such as the outside folder.
        EXPECT_TRUE(path == m_root.string() || path.rfind(m_root.string() + "/", 0) == 0) << path;
    }
}

// DeleteFolder expects both "old/inner" and "old" because both folders were watched before
// removal; CreateSymbolicLink expects only the link's own path.
const ChangeCase kChangeCases[] = {
    {"CreateFile", {}, [](auto& root, auto&) { writeFile(root / "a.txt"); }, {"a.txt"}},
    {"WriteFile",
     [](auto& root, auto&) { writeFile(root / "a.txt"); },
     [](auto& root, auto&) { writeFile(root / "a.txt", "more"); },
     {"a.txt"}},
    {"ChangePermissions",
     [](auto& root, auto&) { writeFile(root / "a.txt"); },
     [](auto& root, auto&) {
         // Adding the owner's execute bit changes only the file's attributes.
         fs::permissions(root / "a.txt", fs::perms::owner_exec, fs::perm_options::add);
     },
     {"a.txt"}},
    {"ChangePermissionsOfTheRoot",
     {},
     [](auto& root, auto&) {
         // An attribute change on the root folder itself is reported as the root path, expected
         // here as "".
         fs::permissions(root, fs::perms::others_read, fs::perm_options::remove);
     },
     {""}},
    {"DeleteFile",
     [](auto& root, auto&) { writeFile(root / "a.txt"); },
     [](auto& root, auto&) { fs::remove(root / "a.txt"); },
     {"a.txt"}},
    {"RenameWithinTheTree",
     [](auto& root, auto&) {
         writeFile(root / "a.txt");
         fs::create_directory(root / "sub");
     },
     [](auto& root, auto&) { fs::rename(root / "a.txt", root / "sub" / "b.txt"); },
     {"a.txt", "sub/b.txt"}},
    {"MoveFileOut",
     [](auto& root, auto&) { writeFile(root / "a.txt"); },
     [](auto& root, auto& outside) { fs::rename(root / "a.txt", outside / "a.txt"); },
     {"a.txt"}},
    {"MoveFileIn",
     [](auto&, auto& outside) { writeFile(outside / "a.txt"); },
     [](auto& root, auto& outside) { fs::rename(outside / "a.txt", root / "a.txt"); },
     {"a.txt"}},
    {"CreateFolder", {}, [](auto& root, auto&) { fs::create_directory(root / "new"); }, {"new"}},
    {"DeleteFolder",
     [](auto& root, auto&) { fs::create_directories(root / "old" / "inner"); },
     [](auto& root, auto&) { fs::remove_all(root / "old"); },
     {"old/inner", "old"}},
    {"WriteInDeepExistingFolder",
     [](auto& root, auto&) { fs::create_directories(root / "a/b/c/d"); },
     [](auto& root, auto&) { writeFile(root / "a/b/c/d/f"); },
     {"a/b/c/d/f"}},
    {"WriteInHiddenFolder",
     [](auto& root, auto&) { fs::create_directory(root / ".hidden"); },
     [](auto& root, auto&) { writeFile(root / ".hidden" / "f"); },
     {".hidden/f"}},
    {"CreateSymbolicLink",
     {},
     [](auto& root, auto& outside) { fs::create_directory_symlink(outside, root / "link"); },
     {"link"}},
};

// Each case is named from its name field, giving names such as Changes/ReportedChange.CreateFile.
INSTANTIATE_TEST_SUITE_P(Changes, ReportedChange, ::testing::ValuesIn(kChangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileEventStreamTest, WatchesEveryFolderOnceAndFollowsNoSymbolicLink)
{
    fs::create_directories(m_root / "a" / "b");
    fs::create_directories(m_root / ".git" / "objects");
    fs::create_directories(m_outside / "target" / "deeper");
    // The link points at a tree of two folders outside the root; following it would add two
    // watches and make the counts seven.
    fs::create_directory_symlink(m_outside / "target", m_root / "link");
    const auto stream = makeStream();
    ASSERT_TRUE(stream->start());
    EXPECT_EQ(stream->watchCount(), 5u);  // root, a, a/b, .git, .git/objects
    // The kernel's count must match the stream's own, so no watch exists that the stream does not
    // track.
    EXPECT_EQ(kernelWatchCount(), 5u);

    // A change under the link's target; the marker delivered after it shows the stream has read
    // past it.
    writeFile(m_outside / "target" / "x");
    writeFile(m_root / "marker");
    ASSERT_TRUE(waitFor(at("marker")));
    EXPECT_FALSE(delivered(at("link/x")));

    // stop() releases every watch, in the stream's bookkeeping and in the kernel.
    stream->stop();
    EXPECT_EQ(stream->watchCount(), 0u);
    EXPECT_EQ(kernelWatchCount(), 0u);
}

TEST_F(FileEventStreamTest, HiddenFoldersCanBeLeftUnwatched)
{
    fs::create_directories(m_root / "a");
    fs::create_directories(m_root / ".git" / "objects");
    const auto stream = makeStream();
    // Set before start(), so the first scan already skips .git and its subfolder.
    stream->setSkipsHiddenFolders(true);
    ASSERT_TRUE(stream->start());
    EXPECT_EQ(stream->watchCount(), 2u);  // root, a

    // Appearing, a hidden folder is reported, but not what it holds.
    fs::create_directories(m_root / ".cache" / "deep");
    // Under an unwatched hidden folder, so it must not be delivered; checked at the end.
    writeFile(m_root / ".git" / "objects" / "x");
    // .cache is seen through the root's watch, though nothing inside it is watched.
    ASSERT_TRUE(waitFor(at(".cache")));
    // Renamed to a visible name, it is watched and scanned like a folder moved in; a visible
    // folder renamed to a hidden name is no longer watched.
    writeFile(m_root / ".cache" / "deep" / "kept.txt");
    fs::rename(m_root / ".cache", m_root / "shown");
    EXPECT_TRUE(waitFor(at("shown/deep/kept.txt")));
    fs::rename(m_root / "a", m_root / ".a");
    ASSERT_TRUE(waitFor(at(".a")));
    // Three watches: the root, shown and shown/deep; a lost its watch when it became .a.
    EXPECT_TRUE(m_loop.runUntil([&] { return stream->watchCount() == 3; }));  // root, shown/…
    // Written inside the folder that lost its watch, so it must not appear in any delivery.
    writeFile(m_root / ".a" / "inside");
    writeFile(m_root / "marker");
    ASSERT_TRUE(waitFor(at("marker")));
    for (const auto& path : allDelivered()) {
        EXPECT_EQ(path.find(".git/"), std::string::npos) << path;
        EXPECT_EQ(path.find(".a/"), std::string::npos) << path;
    }
    // The kernel also holds exactly three watches, so the watch on .a was really removed.
    EXPECT_EQ(kernelWatchCount(), 3u);
}

TEST_F(FileEventStreamTest, RootGivenThroughASymbolicLinkKeepsItsPaths)
{
    const fs::path link = m_dir.path() / "root-link";
    fs::create_directory_symlink(m_root, link);
    // Built with only the handler, relying on the constructor's defaults for the warning callback
    // and clock. The root is spelled through the link and with a trailing slash.
    const auto stream = std::make_unique<FileEventStream>(
        link.string() + "/", kShortLatency,
        [this](const Paths& paths) { m_deliveries.push_back(paths); });
    ASSERT_TRUE(stream->start());
    // The root keeps the link's spelling, without the trailing slash, rather than the target's
    // path.
    EXPECT_EQ(stream->root(), link.string());
    writeFile(m_root / "a.txt");
    // Paths are reported under the link's spelling, not under m_root.
    EXPECT_TRUE(waitFor((link / "a.txt").string()));
}

TEST_F(FileEventStreamTest, StartFailsWithoutAFolderToWatch)
{
    writeFile(m_dir.path() / "file");
    // A missing path and a regular file both make start() fail without leaving a watch behind.
    for (const fs::path& root : {m_dir.path() / "missing", m_dir.path() / "file"}) {
        FileEventStream stream(root, kShortLatency, [](const Paths&) {});
        EXPECT_FALSE(stream.start()) << root;
        EXPECT_EQ(stream.watchCount(), 0u);
    }
    EXPECT_EQ(kernelWatchCount(), 0u);
}

// --- Folders that appear, move or go -----------------------------------------------------------

TEST_F(FileEventStreamTest, FilesMadeRightAfterTheirFolderAreReported)
{
    const auto stream = makeStream();
    ASSERT_TRUE(stream->start());
    std::vector<std::string> expected;
    // Each round makes a flat folder holding three files and a three-level chain holding one file,
    // each file written right after its folder is made.
    constexpr int kFolders = 20;
    for (int i = 0; i < kFolders; ++i) {
        const fs::path flat = "flat" + std::to_string(i);
        fs::create_directory(m_root / flat);
        for (int j = 0; j < 3; ++j) {
            writeFile(m_root / flat / ("f" + std::to_string(j)));
            expected.push_back(at(flat / ("f" + std::to_string(j))));
        }
        const fs::path nested = fs::path("nest" + std::to_string(i)) / "b" / "c";
        fs::create_directories(m_root / nested);
        writeFile(m_root / nested / "f");
        expected.push_back(at(nested / "f"));
    }
    for (const auto& path : expected) {
        EXPECT_TRUE(waitFor(path)) << path;
    }
    // One watch for the root plus four per round (flat, nest, b, c): with 20 rounds, 81.
    EXPECT_EQ(stream->watchCount(), 1u + 4u * kFolders);
    EXPECT_EQ(kernelWatchCount(), 1u + 4u * kFolders);

    // The new folders' watches report later changes under the right paths.
    writeFile(m_root / "nest7" / "b" / "c" / "later");
    // A later write under nest7/b/c checks that the watch made on the fly reports under the right
    // path.
    EXPECT_TRUE(waitFor(at("nest7/b/c/later")));
}

TEST_F(FileEventStreamTest, RenamedFolderKeepsItsWatchesUnderTheNewName)
{
    fs::create_directories(m_root / "a" / "sub");
    const auto stream = makeStream();
    ASSERT_TRUE(stream->start());
    fs::rename(m_root / "a", m_root / "b");
    // Both the old and the new name are delivered.
    ASSERT_TRUE(waitFor(at("a")));
    ASSERT_TRUE(waitFor(at("b")));

    writeFile(m_root / "b" / "sub" / "x");
    EXPECT_TRUE(waitFor(at("b/sub/x")));
    // The sub watch now reports under b; no path under the old name appears.
    EXPECT_FALSE(delivered(at("a/sub/x")));
    // Three watches: the root, b and b/sub; renaming added none and dropped none.
    EXPECT_EQ(stream->watchCount(), 3u);
    EXPECT_EQ(kernelWatchCount(), 3u);
}

TEST_F(FileEventStreamTest, FolderRenamedRightAfterItsCreationIsWatched)
{
    const auto stream = makeStream();
    ASSERT_TRUE(stream->start());
    constexpr int kFolders = 30;
    // Each folder is renamed at once after being made, before the stream can have done anything
    // with the first name.
    for (int i = 0; i < kFolders; ++i) {
        const auto name = std::to_string(i);
        fs::create_directory(m_root / ("made" + name));
        fs::rename(m_root / ("made" + name), m_root / ("renamed" + name));
    }
    ASSERT_TRUE(waitFor(at("renamed" + std::to_string(kFolders - 1))));
    // Waits for three paths per folder to be taken up, one for its creation and one for each side
    // of its rename.
    ASSERT_TRUE(m_loop.runUntil([&] { return m_taken >= 3 * kFolders; }));
    for (int i = 0; i < kFolders; ++i) {
        writeFile(m_root / ("renamed" + std::to_string(i)) / "f");
    }
    const auto written = [&](int i) { return delivered(at("renamed" + std::to_string(i) + "/f")); };
    // Waits for every write or gives up, so the check below can name each folder that failed.
    m_loop.runUntil([&] {
        for (int i = 0; i < kFolders; ++i) {
            if (!written(i)) {
                return false;
            }
        }
        return true;
    });
    for (int i = 0; i < kFolders; ++i) {
        EXPECT_TRUE(written(i)) << i;
    }
    // One watch for the root plus one per renamed folder; none is left under the first names.
    EXPECT_EQ(stream->watchCount(), 1u + kFolders);
}

TEST_F(FileEventStreamTest, FolderMovedOutIsNoLongerWatched)
{
    fs::create_directories(m_root / "a" / "sub");
    const auto stream = makeStream();
    ASSERT_TRUE(stream->start());
    fs::rename(m_root / "a", m_outside / "a");
    ASSERT_TRUE(waitFor(at("a")));
    // Both a and a/sub lose their watches once a is outside the root, leaving only the root's.
    EXPECT_TRUE(m_loop.runUntil([&] { return stream->watchCount() == 1; }));
    EXPECT_EQ(kernelWatchCount(), 1u);

    writeFile(m_outside / "a" / "sub" / "x");
    writeFile(m_root / "marker");
    ASSERT_TRUE(waitFor(at("marker")));
    for (const auto& path : allDelivered()) {
        // Nothing from the moved tree is delivered, whose only folder named sub is now outside.
        EXPECT_EQ(path.find("sub"), std::string::npos) << path;
    }
}

TEST_F(FileEventStreamTest, FolderMovedInIsWatchedAndItsContentsReported)
{
    fs::create_directories(m_outside / "m" / "n");
    writeFile(m_outside / "m" / "top.txt");
    writeFile(m_outside / "m" / "n" / "deep.txt");
    const auto stream = makeStream();
    ASSERT_TRUE(stream->start());
    fs::rename(m_outside / "m", m_root / "m");
    // Files and folders that existed before the move are reported too, not only the moved folder.
    for (const auto* relative : {"m", "m/top.txt", "m/n", "m/n/deep.txt"}) {
        EXPECT_TRUE(waitFor(at(relative))) << relative;
    }
    // The root, m and m/n.
    EXPECT_EQ(stream->watchCount(), 3u);

    writeFile(m_root / "m" / "n" / "later");
    EXPECT_TRUE(waitFor(at("m/n/later")));
}

TEST_F(FileEventStreamTest, DeletedFoldersReleaseTheirWatches)
{
    fs::create_directories(m_root / "a" / "b" / "c");
    const auto stream = makeStream();
    ASSERT_TRUE(stream->start());
    // The root, a, a/b and a/b/c.
    ASSERT_EQ(stream->watchCount(), 4u);
    fs::remove_all(m_root / "a");
    ASSERT_TRUE(waitFor(at("a")));
    // Removing the tree drops all three watches under the root.
    EXPECT_TRUE(m_loop.runUntil([&] { return stream->watchCount() == 1; }));
    EXPECT_EQ(kernelWatchCount(), 1u);
}

// --- Coalescing and timing ---------------------------------------------------------------------

TEST_F(FileEventStreamTest, BurstOfWritesGivesOneDeliveryAfterTheImmediateOne)
{
    // a.txt exists before start, so the burst below only modifies it.
    writeFile(m_root / "a.txt");
    const auto clock = std::make_shared<ManualClock>();
    std::atomic<int> wakes{0};
    std::atomic<bool> marked{false};
    auto hooks = onWake([&] { ++wakes; });
    // Runs on the worker; marked tells the test when the worker has taken up the marker, which
    // follows all ten writes.
    hooks.onPath = [&](const std::string& path) { marked = marked || path == at("marker"); };
    const auto stream = makeStream(kEngineLatency, clock, hooks);
    ASSERT_TRUE(stream->start());
    // The kernel folds an event into an identical one still unread, so the count of events
    // from ten writes varies; a marker change after them shows when the worker has seen them.
    writeFile(m_root / "a.txt", "0");
    // The first write after a quiet start goes out at once; waiting for it to be taken up keeps
    // the later writes out of that batch.
    ASSERT_TRUE(waitForTaken(1));
    for (int i = 1; i < 10; ++i) {
        writeFile(m_root / "a.txt", std::to_string(i));
    }
    fs::create_directory(m_root / "marker");
    ASSERT_TRUE(m_loop.runUntil([&] { return marked.load(); }));
    // Runs what was posted so far: only the immediate delivery, with the other writes and the
    // marker held back.
    m_loop.runPending();
    ASSERT_EQ(m_deliveries, (std::vector<Paths>{{at("a.txt")}}));

    const int before = wakes;
    // One millisecond short of the latency: the worker wakes but must not deliver yet.
    clock->advance(kEngineLatency - 1ms);
    ASSERT_TRUE(m_loop.runUntil([&] { return wakes > before; }));
    m_loop.runPending();
    EXPECT_EQ(m_deliveries.size(), 1u);

    // Reaching the full latency releases one batch: a.txt once, despite its many writes, then the
    // marker, in the order first seen.
    clock->advance(1ms);
    ASSERT_TRUE(m_loop.runUntil([&] { return m_deliveries.size() == 2; }));
    EXPECT_EQ(m_deliveries[1], (Paths{at("a.txt"), at("marker")}));
    // Nothing is left for a third delivery.
    EXPECT_FALSE(m_loop.runUntil([&] { return m_deliveries.size() > 2; }, 50ms));
}

TEST_F(FileEventStreamTest, FirstChangeAfterAQuietPeriodGoesOutAtOnce)
{
    const auto clock = std::make_shared<ManualClock>();
    const auto stream = makeStream(kEngineLatency, clock);
    ASSERT_TRUE(stream->start());
    const auto create = [&](const char* name) {
        fs::create_directory(m_root / name);  // one event per change keeps the count exact
    };

    create("a");
    // a follows a quiet period, so it goes out without any clock advance.
    ASSERT_TRUE(m_loop.runUntil([&] { return m_deliveries.size() == 1; }));

    // Within the latency: held, then delivered together in the order first seen, each once.
    create("b");
    create("c");
    // A second event on b within the window, four paths taken up in all, must not add b twice.
    fs::permissions(m_root / "b", fs::perms::others_read, fs::perm_options::remove);
    ASSERT_TRUE(waitForTaken(4));
    // Half the latency releases nothing; the second half brings the total to the full latency and
    // releases b and c.
    clock->advance(kEngineLatency / 2);
    EXPECT_FALSE(m_loop.runUntil([&] { return m_deliveries.size() > 1; }, 20ms));
    clock->advance(kEngineLatency / 2);
    ASSERT_TRUE(m_loop.runUntil([&] { return m_deliveries.size() == 2; }));

    // Quiet for the latency: the next change goes out at once, the one after it waits again.
    clock->advance(kEngineLatency);
    create("d");
    ASSERT_TRUE(m_loop.runUntil([&] { return m_deliveries.size() == 3; }));
    create("e");
    ASSERT_TRUE(waitForTaken(6));
    EXPECT_FALSE(m_loop.runUntil([&] { return m_deliveries.size() > 3; }, 20ms));
    clock->advance(kEngineLatency);
    ASSERT_TRUE(m_loop.runUntil([&] { return m_deliveries.size() == 4; }));

    EXPECT_EQ(m_deliveries,
              (std::vector<Paths>{{at("a")}, {at("b"), at("c")}, {at("d")}, {at("e")}}));
}

TEST_F(FileEventStreamTest, LaterChangesWaitForTheLatencyOnTheRealClock)
{
    constexpr auto kLatency = 100ms;
    const auto stream = makeStream(kLatency);
    ASSERT_TRUE(stream->start());
    const auto start = std::chrono::steady_clock::now();
    fs::create_directory(m_root / "a");
    fs::create_directory(m_root / "b");
    ASSERT_TRUE(m_loop.runUntil([&] { return m_deliveries.size() == 2; }));
    // The second delivery, b, can only come after a real 100 ms; a went out at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, kLatency);
    EXPECT_EQ(m_deliveries, (std::vector<Paths>{{at("a")}, {at("b")}}));
}

TEST_F(FileEventStreamTest, IdleStreamDoesNotWakeUp)
{
    std::atomic<int> wakes{0};
    const auto stream = makeStream(kShortLatency, Clock::system(), onWake([&] { ++wakes; }));
    ASSERT_TRUE(stream->start());
    // Idle for 100 ms after start: the worker must not wake at all.
    m_loop.runUntil([] { return false; }, 100ms);
    EXPECT_EQ(wakes, 0);

    // After a change has gone out in full, the worker sleeps again.
    writeFile(m_root / "a.txt");  // created, then written: at once and after the latency
    ASSERT_TRUE(m_loop.runUntil([&] { return m_deliveries.size() == 2; }));
    const int afterChange = wakes;
    // Once both deliveries are out, another 200 ms passes with no further wake-up.
    m_loop.runUntil([] { return false; }, 200ms);
    EXPECT_EQ(wakes, afterChange);
}

// --- Overflow and the watch limit --------------------------------------------------------------

TEST_F(FileEventStreamTest, QueueOverflowReportsTheRootAndWatchesNewFolders)
{
    std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
    long queueLimit = 0;
    // Skips when the limit cannot be read or exceeds 200000, since the loop below makes one change
    // more than the limit.
    if (!(limitFile >> queueLimit) || queueLimit > 200000) {
        GTEST_SKIP() << "inotify queue too long to flood here: " << queueLimit;
    }
    writeFile(m_root / "a");
    writeFile(m_root / "b");
    WorkerGate gate;
    // The gate is passed on every wake-up but holds only once armed.
    const auto stream = makeStream(kShortLatency, Clock::system(), onWake([&] { gate.pass(); }));
    ASSERT_TRUE(stream->start());

    gate.arm();
    writeFile(m_root / "trigger");
    // The worker is now held inside a wake-up, so the kernel's queue fills with nothing reading
    // it.
    gate.waitUntilHeld();
    // Alternate between two files: the kernel folds an event that repeats the one before it.
    for (long i = 0; i <= queueLimit; ++i) {
        fs::permissions(m_root / (i % 2 ? "a" : "b"), fs::perms::owner_all,
                        fs::perm_options::replace);
    }
    fs::create_directory(m_root / "unseen");  // its creation is lost in the overflow
    gate.release();

    // The overflow is reported as the root path.
    ASSERT_TRUE(waitFor(m_root.string()));
    writeFile(m_root / "unseen" / "x");
    // The stream still comes to watch unseen, whose creation event was lost, so a write in it is
    // reported.
    EXPECT_TRUE(waitFor(at("unseen/x")));
    // The root and unseen.
    EXPECT_EQ(stream->watchCount(), 2u);
    EXPECT_EQ(kernelWatchCount(), 2u);
}

TEST_F(FileEventStreamTest, WatchLimitWarnsOncePerStream)
{
    for (const char* folder : {"a", "b", "c"}) {
        fs::create_directory(m_root / folder);
    }
    // The hook allows two real watches, then fails each call with ENOSPC, as the kernel does when
    // the watch limit is reached.
    int allowed = 2;
    FileEventStream::TestHooks hooks;
    hooks.addWatch = [&allowed](int fd, const char* path, std::uint32_t mask) {
        if (allowed <= 0) {
            errno = ENOSPC;
            return -1;
        }
        --allowed;
        return ::inotify_add_watch(fd, path, mask);
    };
    const auto stream = makeStream(kShortLatency, Clock::system(), hooks);
    ASSERT_TRUE(stream->start());  // the root and one folder are watched
    EXPECT_EQ(stream->watchCount(), 2u);

    // More folders, more failures: still one warning. A restart does not repeat it either.
    fs::create_directory(m_root / "d");
    fs::create_directory(m_root / "e");
    ASSERT_TRUE(waitFor(at("e")));
    stream->stop();
    // allowed is now zero, so even the root cannot be watched.
    ASSERT_FALSE(stream->start());  // not even the root can be watched now
    // Warnings arrive through the main queue, so pending work is run before counting them.
    m_loop.runPending();
    ASSERT_EQ(m_warnings.size(), 1u);
    // The one warning names the kernel setting that bounds the number of watches.
    EXPECT_NE(m_warnings[0].find("fs.inotify.max_user_watches"), std::string::npos);
}

TEST_F(FileEventStreamTest, WatchLimitAtTheRootFailsStartAndWarns)
{
    FileEventStream::TestHooks hooks;
    // Every watch fails, the root's included.
    hooks.addWatch = [](int, const char*, std::uint32_t) {
        errno = ENOSPC;
        return -1;
    };
    const auto stream = makeStream(kShortLatency, Clock::system(), hooks);
    EXPECT_FALSE(stream->start());
    // The warning arrives through the main queue, so the loop must run for it to reach m_warnings.
    EXPECT_TRUE(m_loop.runUntil([&] { return m_warnings.size() == 1; }));
}

// --- Stopping ----------------------------------------------------------------------------------

TEST_F(FileEventStreamTest, NothingIsDeliveredAfterStop)
{
    const auto clock = std::make_shared<ManualClock>();
    const auto stream = makeStream(kEngineLatency, clock);
    ASSERT_TRUE(stream->start());

    // One delivery already posted to the main queue, one still held by the worker.
    fs::create_directory(m_root / "a");
    fs::create_directory(m_root / "b");
    // Waited for off the loop, so the immediate delivery of a stays queued and unrun.
    ASSERT_TRUE(waitForTakenOffLoop(2));
    stream->stop();
    // A second stop() in a row is accepted.
    stream->stop();
    // The advance would release b's held delivery if the worker still ran.
    clock->advance(kEngineLatency);
    fs::create_directory(m_root / "c");
    // Neither the queued a, the held b nor the later c reaches the handler.
    EXPECT_FALSE(m_loop.runUntil([&] { return !m_deliveries.empty(); }, 50ms));

    // A new start reports only what happens from then on.
    ASSERT_TRUE(stream->start());
    fs::create_directory(m_root / "d");
    ASSERT_TRUE(m_loop.runUntil([&] { return !m_deliveries.empty(); }));
    // After a fresh start only d is delivered; nothing from before the stop survives.
    EXPECT_EQ(m_deliveries, std::vector<Paths>{{at("d")}});
}

TEST_F(FileEventStreamTest, FinishReturnsWhatStopWouldDropEachPathOnce)
{
    const auto clock = std::make_shared<ManualClock>();
    const auto stream = makeStream(kEngineLatency, clock);
    // Before start(), finish() returns nothing.
    EXPECT_TRUE(stream->finish().empty()) << "not running";
    ASSERT_TRUE(stream->start());

    // Delivered before the finish: not returned again.
    fs::create_directory(m_root / "a");
    ASSERT_TRUE(waitFor(at("a")));
    // A full latency of quiet, so b below goes out at once to the queue.
    clock->advance(kEngineLatency);
    // One path posted to the main queue and not run, one held for the latency, and the last
    // ones most likely still unread in the kernel's queue (the worker lets events gather).
    fs::create_directory(m_root / "b");
    ASSERT_TRUE(waitForTakenOffLoop(2));
    fs::create_directory(m_root / "c");
    fs::create_directory(m_root / "b" / "inside");
    // Four paths taken up: a, b, c and b/inside; the changes after this may still be unread when
    // finish() runs.
    ASSERT_TRUE(waitForTakenOffLoop(4));
    fs::create_directory(m_root / "d");
    fs::remove(m_root / "b" / "inside");
    fs::remove(m_root / "c");

    // Queued, held and unread paths come back in first-seen order, each once, although c and
    // b/inside were also removed after being made.
    EXPECT_EQ(stream->finish(), (Paths{at("b"), at("c"), at("b/inside"), at("d")}));
    // What finish() returned is not delivered as well: the queued b never reaches the handler.
    EXPECT_FALSE(m_loop.runUntil([&] { return m_deliveries.size() > 1; }, 50ms));
    EXPECT_EQ(m_deliveries, std::vector<Paths>{{at("a")}});
    // A second finish() has nothing left to return.
    EXPECT_TRUE(stream->finish().empty());

    // It starts afresh like after stop().
    ASSERT_TRUE(stream->start());
    fs::create_directory(m_root / "e");
    ASSERT_TRUE(waitFor(at("e")));
}

TEST_F(FileEventStreamTest, HandlerMayStopTheStream)
{
    std::unique_ptr<FileEventStream> stream;
    int calls = 0;
    // The handler stops the stream from inside its first call.
    stream = std::make_unique<FileEventStream>(m_root, kShortLatency, [&](const Paths&) {
        ++calls;
        stream->stop();
    });
    ASSERT_TRUE(stream->start());
    fs::create_directory(m_root / "a");
    // b falls within the latency after a, so its delivery is still held when the handler stops the
    // stream.
    fs::create_directory(m_root / "b");
    ASSERT_TRUE(m_loop.runUntil([&] { return calls == 1; }));
    // Three latencies with no second call show that stopping from the handler dropped b's
    // delivery.
    EXPECT_FALSE(m_loop.runUntil([&] { return calls > 1; }, 3 * kShortLatency));
}

TEST_F(FileEventStreamTest, StopFromAnotherThreadWaitsForARunningHandler)
{
    std::promise<void> entered;
    std::atomic<bool> stopping{false};
    std::atomic<bool> handlerDone{false};
    std::atomic<int> calls{0};
    const auto stream = std::make_unique<FileEventStream>(m_root, kShortLatency, [&](const Paths&) {
        // Only the first call blocks; later ones return at once so they cannot hold up the test.
        if (calls++ > 0) {
            return;
        }
        entered.set_value();
        while (!stopping) {
            std::this_thread::yield();
        }
        // stopping is set just before stop() is called, so this pause gives stop() time to begin
        // waiting before the handler ends.
        std::this_thread::sleep_for(20ms);  // let stop() reach its wait
        handlerDone = true;
    });
    ASSERT_TRUE(stream->start());
    bool doneWhenStopped = false;
    // If the handler never starts within ten seconds, stopping is still set so a handler that
    // starts late does not spin forever.
    std::thread stopper([&, started = entered.get_future()] {
        if (started.wait_for(10s) != std::future_status::ready) {
            stopping = true;
            return;
        }
        stopping = true;
        stream->stop();
        // True only if stop() returned after the handler had finished.
        doneWhenStopped = handlerDone;
    });
    fs::create_directory(m_root / "a");
    fs::create_directory(m_root / "b");
    // The handler runs here, on the test thread, through the main queue, while the stopper thread
    // sits in stop().
    EXPECT_TRUE(m_loop.runUntil([&] { return handlerDone.load(); }));
    stopper.join();
    EXPECT_TRUE(doneWhenStopped);
    m_loop.runPending();
    // The delivery held for b, if any, must not reach the handler after the stop.
    EXPECT_EQ(calls, 1);
}

TEST_F(FileEventStreamTest, StartStopAndDestroyWhileChangesPourInDeliverNothingLate)
{
    // Makes, writes into and removes one of eight folders in a loop; error codes are ignored
    // because the writer may meet a folder in any state.
    std::jthread writer([this](const std::stop_token& stop) {
        for (int i = 0; !stop.stop_requested(); ++i) {
            const fs::path folder = m_root / ("d" + std::to_string(i % 8));
            std::error_code ignored;
            fs::create_directory(folder, ignored);
            writeFile(folder / "f");
            fs::remove_all(folder, ignored);
        }
    });
    bool stopped = false;
    int late = 0;
    int delivered = 0;
    for (int round = 0; round < 30; ++round) {
        // A 1 ms latency keeps deliveries coming within each 5 ms round.
        auto stream = std::make_unique<FileEventStream>(m_root, 1ms, [&](const Paths&) {
            ++delivered;
            late += stopped ? 1 : 0;
        });
        stopped = false;
        ASSERT_TRUE(stream->start());
        m_loop.runUntil([] { return false; }, 5ms);
        // Even rounds stop the stream, odd ones destroy it; both must leave nothing to deliver
        // afterwards.
        if (round % 2 == 0) {
            stream->stop();
        } else {
            stream.reset();
        }
        // Set after stop or destruction, so any delivery that runPending then runs counts as late.
        stopped = true;
        m_loop.runPending();
    }
    writer.request_stop();
    // The streams did deliver while running, so late == 0 is not met by silence alone.
    EXPECT_GT(delivered, 0);
    EXPECT_EQ(late, 0);
}

}  // namespace
}  // namespace corvane
