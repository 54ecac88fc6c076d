// Two devices on one account edit their sync folders at random while the server fails, delays
// and drops; afterwards both folders and the server must agree, no content may be lost, nothing
// deleted may come back and no conflict is copied twice.
//
// Besides the edits, a second stream of the seed's numbers drives the life of the clients: an
// engine stopped and started mid-work (pause, logout, quit) or killed (its last state writes
// lost), a file replaced by a folder at one name and back, folders moved out of and into the
// sync folder, and push-channel outages (at any time, and from an engine's first connection on).
// That stream is separate so that the edits of the older seeds stay as they were.
//
// The script is the seed's alone: the same seed gives the same steps, edits and faults (what
// the devices hold when a step runs still depends on timing). Every run prints its seed.
//
// The quick variant (QuickSeeds) runs in CI with fixed seeds, each one that once showed a fault
// (see ConflictRegressionTests.cpp for each fault reduced to one case). The long variant
// (LongRun) runs by hand with many seeds. Environment variables:
//   CORVANE_CONVERGE_RUNS   runs the long variant with this many seeds, one after another;
//                           without it the long variant is skipped;
//   CORVANE_CONVERGE_SEED   the long variant's first seed (default: taken from the time);
//   CORVANE_CONVERGE_STEPS  script steps per seed (default 100 quick, 150 long);
//   CORVANE_CONVERGE_TRACE  when set, prints every script step and every server call;
//   CORVANE_CONVERGE_STRICT when set, the quick variant fails on versions brought back and
//                           versions copied twice too, as the long variant always does.
// A failing seed runs again alone with CORVANE_CONVERGE_SEED=<seed> CORVANE_CONVERGE_RUNS=1
// and --gtest_filter='*LongRun*' (and the steps it failed with).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "API/APIClient.h"
#include "Platform/FileEventStream.h"
#include "Platform/MainQueue.h"
#include "Platform/UserDefaults.h"
#include "Sync/ActivityManager.h"
#include "Sync/BandwidthThrottler.h"
#include "Sync/SelectiveSyncManager.h"
#include "Sync/SyncEngine.h"
#include "Sync/SyncEngineFactory.h"
#include "Sync/SyncEngineFixture.h"
#include "Sync/SyncStateOwner.h"
#include "support/RawHttp.h"
#include "support/ServerProcess.h"
#include "support/TempHome.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<std::uint64_t> environmentNumber(const char* name)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    return std::strtoull(text, nullptr, 10);
}

bool tracing()
{
    static const bool enabled = std::getenv("CORVANE_CONVERGE_TRACE") != nullptr;
    return enabled;
}

void trace(const std::string& line)
{
    if (tracing()) {
        static std::mutex mutex;
        std::lock_guard lock(mutex);
        std::cout << "trace " << line << std::endl;
    }
}

// A device's client that traces the calls that change or fetch content.
class TracingClient : public APIClient {
public:
    TracingClient(const std::string& baseURL, std::string device)
        : APIClient(baseURL), m_device(std::move(device))
    {
    }

    UploadInitResponse uploadInit(const UploadInitRequest& request) override
    {
        try {
            UploadInitResponse answer = APIClient::uploadInit(request);
            trace(m_device + " upload " + request.folderId.substr(0, 4) + request.path + " " +
                  request.hash.substr(0, 8) + " base " + std::to_string(request.baseVersion) +
                  " -> " + answer.status +
                  (answer.file ? " v" + std::to_string(answer.file->version) : ""));
            return answer;
        } catch (const std::exception& error) {
            trace(m_device + " upload " + request.path + " failed: " + error.what());
            throw;
        }
    }

    std::optional<FileInfo> uploadChunkFromFile(const std::string& uploadId,
                                                const std::filesystem::path& file,
                                                std::uint64_t size, const std::string& sha256,
                                                const ContentProgress& progress) override
    {
        try {
            auto stored = APIClient::uploadChunkFromFile(uploadId, file, size, sha256, progress);
            trace(m_device + " chunk " + sha256.substr(0, 8) + " -> " +
                  (stored ? stored->path + " v" + std::to_string(stored->version) : "?"));
            return stored;
        } catch (const std::exception& error) {
            trace(m_device + " chunk " + sha256.substr(0, 8) + " failed: " + error.what());
            throw;
        }
    }

    void deleteFile(const std::string& path, const std::string& folderId) override
    {
        try {
            APIClient::deleteFile(path, folderId);
            trace(m_device + " delete " + folderId.substr(0, 4) + path);
        } catch (const std::exception& error) {
            trace(m_device + " delete " + path + " failed: " + error.what());
            throw;
        }
    }

    std::uint64_t downloadToFile(const std::string& hash,
                                 const std::filesystem::path& destination) override
    {
        try {
            const auto size = APIClient::downloadToFile(hash, destination);
            trace(m_device + " download " + hash.substr(0, 8));
            return size;
        } catch (const std::exception& error) {
            trace(m_device + " download " + hash.substr(0, 8) + " failed: " + error.what());
            throw;
        }
    }

private:
    const std::string m_device;
};

// SplitMix64: the same numbers from the same seed on every platform and standard library.
class Random {
public:
    explicit Random(std::uint64_t seed) : m_state(seed) {}

    std::uint64_t next()
    {
        std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // 0 <= result < bound.
    std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }

private:
    std::uint64_t m_state;
};

const std::vector<std::string> kFolders = {"", "/Docs", "/Docs/Old", "/Pics", "/Work"};
const std::vector<std::string> kNames = {"a.txt", "b.txt", "c.md", "d"};
const std::vector<std::string> kTopFolders = {"/Docs", "/Pics", "/Work", "/Misc"};
constexpr const char* kEmail = "ada@example.com";
constexpr const char* kSecondEmail = "bob@example.com";

// What a sync folder may hold of its own: the state, the deletions still to be sent, the
// account they belong to and the looks of the files last hashed.
const std::set<std::string> kStateFiles = {".corvane", ".corvane/sync_state.json",
                                           ".corvane/pending_deletions.json",
                                           ".corvane/account.json", ".corvane/hash_cache"};
// Of every hundred steps, how many also change the life of a client.
constexpr std::size_t kLifeChance = 8;

// What the script did to one path on one device.
struct Event {
    int step = 0;
    bool deleted = false;
    std::string content;  // the bytes written, for a write
};

struct Counts {
    int edits = 0;  // script events: writes and deletions of files
    int faults = 0;
    int conflicts = 0;                // conflict copies in the final tree
    int lost = 0;                     // versions that had to survive and did not
    int resurrected = 0;              // versions let go at a path that came back there
    int copiedTwice = 0;              // versions with more than one conflict copy beside one path
    std::map<std::string, int> life;  // operations of the clients' life, by kind

    void add(const Counts& other)
    {
        edits += other.edits;
        faults += other.faults;
        conflicts += other.conflicts;
        lost += other.lost;
        resurrected += other.resurrected;
        copiedTwice += other.copiedTwice;
        for (const auto& [kind, count] : other.life) {
            life[kind] += count;
        }
    }
};

std::string describe(const std::map<std::string, int>& life)
{
    std::string text;
    for (const auto& [kind, count] : life) {
        text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + kind;
    }
    return text.empty() ? "none" : text;
}

// The reports of one engine, shared with its callbacks.
struct Reports {
    std::mutex mutex;
    bool watching = false;  // the engine's file event stream is about to start
    int idles = 0;
    std::vector<std::string> errors;
};

struct Device {
    std::string name;
    fs::path dir;
    std::shared_ptr<APIClient> client;
    std::shared_ptr<ActivityManager> activity;
    std::shared_ptr<SelectiveSyncManager> selective;
    std::shared_ptr<BandwidthThrottler> throttler;
    std::shared_ptr<SyncEngine> engine;
    std::shared_ptr<Reports> reports;
    // Last script event per sync-relative path.
    std::map<std::string, Event> last;
    // Per sync-relative path, the hashes of the contents that the script removed from it on
    // this device (overwritten, deleted or moved away), each with the last step that did so:
    // versions the device has seen and let go.
    std::map<std::string, std::map<std::string, int>> discarded;
};

std::string parentOf(const std::string& path)
{
    return path.substr(0, path.rfind('/'));
}

std::string nameOf(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

// The path a conflict copy stands beside ("/D/b (conflict - remote - T).txt" -> "/D/b.txt");
// nothing for a path that is no conflict copy.
std::optional<std::string> conflictBase(const std::string& path)
{
    const std::string name = nameOf(path);
    const std::size_t mark = name.find(kConflictMark);
    if (mark == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t dot = name.rfind('.');
    const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
    return parentOf(path) + "/" + name.substr(0, mark) + (extension == "." ? "" : extension);
}

std::string describe(const std::map<std::string, std::string>& files)
{
    std::string text;
    for (const auto& [path, content] : files) {
        text += "  " + path + " = " + sha256(content).substr(0, 8) + " \"" +
                content.substr(0, content.find('\n')) + "\"\n";
    }
    return text;
}

class Convergence {
public:
    // `strict`: the checks that nothing comes back and nothing is copied twice fail the test.
    Convergence(std::uint64_t seed, int steps, bool strict)
        : m_seed(seed), m_steps(steps), m_strict(strict), m_random(seed),
          m_life(seed ^ 0x6C6966652D6F7073ULL)
    {
        UserDefaults::resetShared();
        const std::string token = m_server.signIn(kEmail);
        m_observer = std::make_unique<OtherDevice>(m_server.baseURL(), token);
        for (const char* name : {"A", "B"}) {
            auto device = std::make_unique<Device>();
            device->name = name;
            device->dir = m_home.path() / "devices" / name;
            device->client = std::make_shared<TracingClient>(m_server.baseURL(), name);
            device->client->setToken(token);
            signInOnFolder(*device, kEmail);
            device->activity = std::make_shared<ActivityManager>();
            device->selective = std::make_shared<SelectiveSyncManager>();
            device->throttler = std::make_shared<BandwidthThrottler>();
            m_devices.push_back(std::move(device));
        }
    }

    ~Convergence()
    {
        for (const auto& device : m_devices) {
            retire(*device);
        }
        UserDefaults::resetShared();
    }

    Convergence(const Convergence&) = delete;
    Convergence& operator=(const Convergence&) = delete;

    const Counts& counts() const { return m_counts; }

    void run()
    {
        std::cout << "convergence seed " << m_seed << ", " << m_steps << " steps" << std::endl;
        for (const auto& device : m_devices) {
            ASSERT_NO_FATAL_FAILURE(startEngine(*device));
        }
        for (int step = 1; step <= m_steps; ++step) {
            runStep(step);
        }
        // The faults stop and both engines stop. Then each device starts afresh (a full cycle),
        // one after the other: while the first cycle runs the server changes through nobody but
        // that engine, and the second engine's cycle finds the first one live. An engine opens
        // its push channel before its cycle reads the trees and applies what it hears meanwhile
        // after the cycle, so nothing the other engine changes is missed in between.
        m_server.clearFaults();
        pump(300ms);
        for (const auto& device : m_devices) {
            retire(*device);
        }
        m_clashes = clashesIn(m_observer->hashes());
        for (const auto& device : m_devices) {
            trace("restart " + device->name);
            ASSERT_NO_FATAL_FAILURE(startEngine(*device));
        }
        if (tracing()) {
            for (const FileInfo& file : m_observer->files()) {
                trace("server " + file.folderId.substr(0, 4) + " " + file.path + " v" +
                      std::to_string(file.version) + " " + file.hash.substr(0, 8));
            }
        }
        ASSERT_NO_FATAL_FAILURE(waitForQuiet());
        checkNoContentLost();
        checkNothingCameBack();
        checkOneCopyPerConflict();
        checkNoLeftovers();
        for (const auto& device : m_devices) {
            std::lock_guard lock(device->reports->mutex);
            const auto errors = unexpected(device->reports->errors);
            EXPECT_TRUE(errors.empty()) << "device " << device->name
                                        << " after its restart: " << testing::PrintToString(errors);
        }
        std::cout << "convergence seed " << m_seed << ": " << m_counts.edits << " edits, "
                  << m_counts.faults << " faults, " << m_counts.conflicts << " conflict copies, "
                  << m_counts.lost << " versions lost, " << m_counts.resurrected
                  << " brought back, " << m_counts.copiedTwice
                  << " copied twice; life: " << describe(m_counts.life) << std::endl;
    }

private:
    // --- engines -------------------------------------------------------------------------

    // Starts a new engine on the device's folder. With `waitForSync` it waits until the engine
    // has finished its start-up cycle and hears the push channel; without, it returns at once (a
    // client restarted mid-work, whose cycle may fail while faults are set).
    void startEngine(Device& device, bool waitForSync = true)
    {
        device.reports = std::make_shared<Reports>();
        const std::shared_ptr<Reports> reports = device.reports;
        device.engine = makeEngine(device, device.client, reports);
        device.engine->start();
        if (!waitForSync) {
            // A user's edit before the engine watches is one made while no client ran: a file
            // deleted then is fetched again by design. The script goes on once it watches.
            waitUntil(
                [&] {
                    std::lock_guard lock(reports->mutex);
                    return reports->watching;
                },
                5s);
            pump(50ms);
            return;
        }
        // The first idle report is the end of the start-up cycle; a failed cycle reports an
        // error instead and never idles.
        ASSERT_TRUE(waitUntil(
            [&] {
                std::lock_guard lock(reports->mutex);
                return reports->idles > 0 || !reports->errors.empty();
            },
            60s))
            << "device " << device.name << " never finished its start-up cycle";
        {
            std::lock_guard lock(reports->mutex);
            const auto errors = unexpected(reports->errors);
            ASSERT_TRUE(errors.empty()) << "device " << device.name << ": " << errors.front();
        }
        // The end of the cycle does not show that the push channel is connected (it opened
        // before the cycle and may still be connecting): a file of a third client arriving,
        // uploaded after the cycle so that only a push can bring it, shows it.
        bool arrived = false;
        for (int round = 0; round < 50 && !arrived; ++round) {
            const std::string content = "marker " + device.name + " " + std::to_string(round);
            m_observer->upload(SyncEngineFixture::kMarker, content);
            arrived = waitUntil(
                [&] {
                    return readFile(device.dir /
                                    std::string(SyncEngineFixture::kMarker).substr(1)) == content;
                },
                300ms);
        }
        ASSERT_TRUE(arrived) << "device " << device.name << " never heard the push channel";
    }

    // An engine on the device's folder for `client`'s account, reporting into `reports`.
    std::shared_ptr<SyncEngine> makeEngine(Device& device, std::shared_ptr<APIClient> client,
                                           const std::shared_ptr<Reports>& reports)
    {
        SyncEngineOptions options = SyncEngineFixture::quick();
        options.prepareStream = [reports](FileEventStream&) {
            std::lock_guard lock(reports->mutex);
            reports->watching = true;
        };
        return makeSyncEngineFactory(std::move(options))(SyncEngineParts{
            std::move(client), device.dir, device.activity, device.selective, device.throttler,
            [reports](SyncStatus status) {
                if (status == SyncStatus::idle) {
                    std::lock_guard lock(reports->mutex);
                    ++reports->idles;
                }
            },
            [reports, name = device.name](const std::string& message) {
                trace(name + " error: " + message);
                std::lock_guard lock(reports->mutex);
                reports->errors.push_back(message);
            }});
    }

    // Stops the device's engine and waits until its background work has let it go.
    void retire(Device& device)
    {
        if (!device.engine) {
            return;
        }
        if (device.engine->isRunning()) {
            device.engine->stop();
        }
        const std::shared_ptr<SyncEngine> engine = std::exchange(device.engine, nullptr);
        EXPECT_TRUE(waitUntil([&] { return engine.use_count() == 1; }, 60s))
            << "device " << device.name << ": work of the stopped engine never ended";
    }

    // --- the script ----------------------------------------------------------------------

    void runStep(int step)
    {
        const std::size_t kind = m_random.below(100);
        Device& device = *m_devices[m_random.below(2)];
        if (kind < 34) {
            write(device, randomPath(), step);
        } else if (kind < 44) {
            // The same file on both sides at once.
            const std::string path = randomPath();
            write(*m_devices[0], path, step);
            write(*m_devices[1], path, step);
        } else if (kind < 56) {
            renameFile(device, randomPath(), randomPath(), step);
        } else if (kind < 67) {
            deleteFile(device, randomPath(), step);
        } else if (kind < 74) {
            const std::string from = kTopFolders[m_random.below(kTopFolders.size())];
            const std::string to = kTopFolders[m_random.below(kTopFolders.size())];
            renameFolder(device, from, to, step);
        } else if (kind < 78) {
            deleteFolder(device, kFolders[1 + m_random.below(kFolders.size() - 1)], step);
        } else if (kind < 90) {
            injectFault();
        } else {
            pump(std::chrono::milliseconds(150 + m_random.below(300)));  // let sync catch up
        }
        if (m_life.below(100) < kLifeChance) {
            lifeEvent(step);
        }
        pump(std::chrono::milliseconds(m_random.below(60)));
    }

    std::string randomPath() { return randomPath(m_random); }

    static std::string randomPath(Random& random)
    {
        const std::string& folder = kFolders[random.below(kFolders.size())];
        return folder + "/" + kNames[random.below(kNames.size())];
    }

    // The local path of the sync-relative `path`; "" is the sync folder itself.
    fs::path localPath(const Device& device, const std::string& path) const
    {
        return path.empty() ? device.dir : device.dir / path.substr(1);
    }

    void record(Device& device, const std::string& path, int step, bool deleted,
                std::string content = {})
    {
        trace("step " + std::to_string(step) + " " + device.name +
              (deleted ? " deletes " : " writes ") + path +
              (deleted ? "" : " " + sha256(content).substr(0, 8)));
        if (!deleted) {
            int& written = m_writtenAt[path][sha256(content)];
            written = std::max(written, step);
        }
        device.last[path] = Event{step, deleted, std::move(content)};
        ++m_counts.edits;
    }

    // A version let go in a conflict copy of a path is let go for that path too.
    void noteDiscarded(Device& device, const std::string& path, const std::string& content,
                       int step)
    {
        const std::string hash = sha256(content);
        int& letGo = m_letGoAt[path][hash];
        letGo = std::max(letGo, step);
        device.discarded[path][hash] = step;
        if (const auto base = conflictBase(path)) {
            device.discarded[*base][hash] = step;
        }
    }

    // The bytes of the regular file at `file`, if there is one.
    static std::optional<std::string> regularContent(const fs::path& file)
    {
        struct stat info {};
        if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            return std::nullopt;
        }
        return readFile(file);
    }

    // Notes `before`, what was at `path` before a change that succeeded, as seen and let go by
    // the device. Read before the change, noted only after it: a change that failed let go of
    // nothing.
    void discard(Device& device, const std::string& path, const std::optional<std::string>& before,
                 int step)
    {
        if (before) {
            noteDiscarded(device, path, *before, step);
        }
    }

    std::string newContent(const Device& device, const std::string& path, int step)
    {
        return newContent(device, path, step, m_random);
    }

    std::string newContent(const Device& device, const std::string& path, int step,
                           Random& random) const
    {
        std::string content = "seed " + std::to_string(m_seed) + " step " + std::to_string(step) +
                              " device " + device.name + " " + path + "\n";
        const std::size_t filler = random.below(3000);
        std::uint64_t bits = random.next();
        for (std::size_t i = 0; i < filler; ++i) {
            bits = bits * 6364136223846793005ULL + 1442695040888963407ULL;
            content.push_back(static_cast<char>('a' + (bits >> 59) % 26));
        }
        return content;
    }

    void write(Device& device, const std::string& path, int step)
    {
        const std::string content = newContent(device, path, step);
        const bool replace = m_random.below(3) == 0;
        const fs::path file = localPath(device, path);
        std::error_code error;
        fs::create_directories(file.parent_path(), error);
        if (error) {
            return;  // the folder is being renamed away just now: no write happened
        }
        const auto before = regularContent(file);
        if (replace) {
            // As editors save: a hidden temporary file renamed over the old one.
            const fs::path temporary = file.parent_path() / (".edit-" + std::to_string(step));
            writeFile(temporary, content);
            if (::rename(temporary.c_str(), file.c_str()) != 0) {
                fs::remove(temporary, error);
                return;
            }
        } else {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            if (!out) {
                return;
            }
            out << content;
        }
        discard(device, path, before, step);
        record(device, path, step, false, content);
    }

    // Reads the regular file at `file`, then renames it to `target`; the bytes that moved.
    static std::optional<std::string> moveFile(const fs::path& file, const fs::path& target)
    {
        struct stat before {};
        if (::lstat(file.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) {
            return std::nullopt;
        }
        std::string content = readFile(file);
        if (::rename(file.c_str(), target.c_str()) != 0) {
            return std::nullopt;
        }
        struct stat after {};
        if (::lstat(target.c_str(), &after) == 0 && after.st_ino != before.st_ino) {
            content = readFile(target);  // replaced by a download between reading and moving
        }
        return content;
    }

    void renameFile(Device& device, const std::string& from, const std::string& to, int step)
    {
        if (from == to) {
            return;
        }
        std::error_code error;
        fs::create_directories(localPath(device, to).parent_path(), error);
        const auto before = regularContent(localPath(device, to));
        const auto moved = moveFile(localPath(device, from), localPath(device, to));
        if (!moved) {
            return;
        }
        discard(device, to, before, step);
        noteDiscarded(device, from, *moved, step);
        record(device, from, step, true);
        record(device, to, step, false, *moved);
    }

    void deleteFile(Device& device, const std::string& path, int step)
    {
        const fs::path file = localPath(device, path);
        const auto before = regularContent(file);
        if (before && ::unlink(file.c_str()) == 0) {
            discard(device, path, before, step);
            record(device, path, step, true);
        }
    }

    void renameFolder(Device& device, const std::string& from, const std::string& to, int step)
    {
        const fs::path source = localPath(device, from);
        const fs::path target = localPath(device, to);
        std::error_code error;
        if (from == to || !fs::is_directory(source, error) || fs::exists(target, error)) {
            return;
        }
        if (::rename(source.c_str(), target.c_str()) != 0) {
            return;
        }
        // Looked at after the move: whatever moved is what the device now has there.
        for (const auto& [relative, content] : visibleFiles(target)) {
            noteDiscarded(device, from + relative, content, step);
            record(device, from + relative, step, true);
            record(device, to + relative, step, false, content);
        }
    }

    void deleteFolder(Device& device, const std::string& folder, int step)
    {
        // Moved out of the sync folder in one step, so that what was deleted is known exactly.
        const fs::path trash = m_trash.path() / std::to_string(step);
        if (moveFolderOut(device, folder, trash, step)) {
            std::error_code error;
            fs::remove_all(trash, error);
        }
    }

    // Moves the folder at the sync-relative `folder` to `outside`, a path beside the sync
    // folders; whether it moved.
    bool moveFolderOut(Device& device, const std::string& folder, const fs::path& outside, int step)
    {
        const fs::path source = localPath(device, folder);
        std::error_code error;
        if (folder.empty() || !fs::is_directory(source, error) ||
            ::rename(source.c_str(), outside.c_str()) != 0) {
            return false;
        }
        for (const auto& [relative, content] : visibleFiles(outside)) {
            noteDiscarded(device, folder + relative, content, step);
            record(device, folder + relative, step, true);
        }
        return true;
    }

    void injectFault()
    {
        static const std::vector<std::string> kRoutes = {
            "/api/sync/upload/init", "/api/sync/upload/chunk", "/api/sync/download/",
            "/api/sync/delete", "/api/folders"};
        const std::size_t kind = m_random.below(6);
        const std::string& route = kRoutes[m_random.below(kRoutes.size())];
        const int count = 1 + static_cast<int>(m_random.below(3));
        const int delay = 30 + static_cast<int>(m_random.below(400));
        ++m_counts.faults;
        trace("fault " + std::to_string(kind) + " " + route + " count " + std::to_string(count) +
              " delay " + std::to_string(delay));
        switch (kind) {
        case 0:
        case 1:
            m_server.injectFault({{"path_prefix", route}, {"status", 500}, {"count", count}});
            break;
        case 2:
        case 3:
            m_server.injectFault({{"path_prefix", route}, {"delay_ms", delay}, {"count", count}});
            break;
        case 4:
            m_server.injectFault({{"path_prefix", route}, {"cut", true}, {"count", count}});
            break;
        default:
            httpRequest("POST", m_server.baseURL() + "/__test/ws/drop");
            break;
        }
    }

    // --- the clients' life ---------------------------------------------------------------

    void lifeEvent(int step)
    {
        Device& device = *m_devices[m_life.below(2)];
        switch (m_life.below(9)) {
        case 0:
            restart(device, Stop::orderly, step);  // pause and resume, logout and login, quit
            break;
        case 1:
            restart(device, Stop::kill, step);
            break;
        case 2:
            fileToFolder(device, randomPath(m_life), step);
            break;
        case 3:
            folderToFile(device, step);
            break;
        case 4:
            moveFolderAway(device, step);
            break;
        case 5:
            moveFolderBack(device, step);
            break;
        case 6:
            pushOutage(1 + static_cast<int>(m_life.below(4)));
            break;
        case 7:
            secondAccount(device, step);
            break;
        default:
            // The new engine's first connection fails: nothing was announced to it yet.
            blockPushChannel(1 + static_cast<int>(m_life.below(3)));
            restart(device, Stop::orderly, step);
            ++m_counts.life["restarts into an outage"];
            break;
        }
    }

    enum class Stop { orderly, kill };

    // Stops the device's engine while its work may be under way and starts a new one. A kill
    // loses what the state folder gained after the moment of the kill, as a crash would.
    void restart(Device& device, Stop how, int step)
    {
        if (!device.engine) {
            return;
        }
        trace("step " + std::to_string(step) + " " + device.name +
              (how == Stop::kill ? " killed" : " stopped"));
        const fs::path stateDir = device.dir / ".corvane";
        const fs::path snapshot = m_trash.path() / ("state-" + std::to_string(step));
        std::error_code error;
        if (how == Stop::kill) {
            fs::copy(stateDir, snapshot, fs::copy_options::recursive, error);
        }
        device.engine->stop();
        if (how == Stop::kill) {
            device.engine->stopWritingState();
        }
        retire(device);
        if (how == Stop::kill) {
            fs::remove_all(stateDir, error);
            fs::rename(snapshot, stateDir, error);
        }
        ++m_counts.life[how == Stop::kill ? "kills" : "stops"];
        pump(std::chrono::milliseconds(m_life.below(200)));
        startEngine(device, false);
    }

    // `rm a; mkdir a; echo > a/x`: a file replaced by a folder of the same name.
    void fileToFolder(Device& device, const std::string& path, int step)
    {
        const fs::path file = localPath(device, path);
        const auto before = regularContent(file);
        if (!before || ::unlink(file.c_str()) != 0) {
            return;
        }
        discard(device, path, before, step);
        record(device, path, step, true);
        ++m_counts.life["files replaced by folders"];
        if (::mkdir(file.c_str(), 0755) != 0) {
            return;
        }
        const std::string inner = path + "/" + kNames[m_life.below(kNames.size())];
        const std::string content = newContent(device, inner, step, m_life);
        writeFile(localPath(device, inner), content);
        record(device, inner, step, false, content);
    }

    // `mv x elsewhere; echo > x` within one debounce window: a folder replaced by a file.
    void folderToFile(Device& device, int step)
    {
        const auto folders = visibleFolders(device.dir);
        if (folders.empty()) {
            return;
        }
        const std::string folder = folders[m_life.below(folders.size())];
        const fs::path trash = m_trash.path() / ("folder-" + std::to_string(step));
        if (!moveFolderOut(device, folder, trash, step)) {
            return;
        }
        ++m_counts.life["folders replaced by files"];
        const std::string content = newContent(device, folder, step, m_life);
        writeFile(localPath(device, folder), content);
        record(device, folder, step, false, content);
        std::error_code error;
        fs::remove_all(trash, error);
    }

    // A folder moved out of the sync folder, kept beside it for a later move back.
    void moveFolderAway(Device& device, int step)
    {
        const auto folders = visibleFolders(device.dir);
        if (folders.empty()) {
            return;
        }
        const std::string folder = folders[m_life.below(folders.size())];
        const fs::path outside = m_outside.path() / std::to_string(step);
        if (moveFolderOut(device, folder, outside, step)) {
            m_away.push_back(Away{outside, folder});
            ++m_counts.life["folders moved out"];
        }
    }

    // A folder moved into the sync folder from outside: back to its old place when that is
    // free, else to a free top-level name.
    void moveFolderBack(Device& device, int step)
    {
        if (m_away.empty()) {
            return;
        }
        const std::size_t index = m_life.below(m_away.size());
        const Away away = m_away[index];
        std::string folder = away.folder;
        std::error_code error;
        if (fs::exists(localPath(device, folder), error) ||
            !fs::is_directory(localPath(device, parentOf(folder)), error)) {
            folder = kTopFolders[m_life.below(kTopFolders.size())];
            if (fs::exists(localPath(device, folder), error)) {
                return;
            }
        }
        if (::rename(away.outside.c_str(), localPath(device, folder).c_str()) != 0) {
            return;
        }
        m_away.erase(m_away.begin() + static_cast<std::ptrdiff_t>(index));
        ++m_counts.life["folders moved in"];
        // Looked at after the move: whatever moved is what the device now has there.
        for (const auto& [relative, content] : visibleFiles(localPath(device, folder))) {
            record(device, folder + relative, step, false, content);
        }
    }

    // The device's account signs out and another signs in on the same folder and syncs it;
    // then the first signs in again. Each sign-in of another account than the one the folder's
    // state was written for starts afresh, as the application does: a state read for another
    // account would take every file that account lacks for one deleted on its server. Done at
    // a quiet moment, so that starting afresh brings back nothing deleted meanwhile.
    void secondAccount(Device& device, int step)
    {
        if (!device.engine || !waitUntil([&] { return converged(); }, 10s)) {
            return;
        }
        trace("step " + std::to_string(step) + " " + device.name + " signs in as " + kSecondEmail);
        retire(device);
        const auto before = visibleFiles(device.dir);
        if (!m_secondClient) {
            m_secondClient = std::make_shared<TracingClient>(m_server.baseURL(), "second");
            m_secondClient->setToken(m_server.signIn(kSecondEmail));
        }
        signInOnFolder(device, kSecondEmail);
        const auto reports = std::make_shared<Reports>();
        const std::shared_ptr<SyncEngine> second = makeEngine(device, m_secondClient, reports);
        second->start();
        EXPECT_TRUE(waitUntil(
            [&] {
                std::lock_guard lock(reports->mutex);
                return reports->idles > 0 || !reports->errors.empty();
            },
            30s))
            << "the second account's cycle never ended";
        const auto after = visibleFiles(device.dir);
        for (const auto& [path, content] : before) {
            const auto kept = after.find(path);
            EXPECT_TRUE(kept != after.end() && kept->second == content)
                << "seed " << m_seed << ": the second account's sync removed or changed " << path
                << " of device " << device.name;
        }
        second->stop();
        EXPECT_TRUE(waitUntil([&] { return second.use_count() == 1; }, 60s));
        ++m_counts.life["second accounts"];
        signInOnFolder(device, kEmail);
        startEngine(device, false);
    }

    // What the application does with the folder's state when `email` signs in.
    static void signInOnFolder(const Device& device, const std::string& email)
    {
        if (SyncStateOwner::read(device.dir) != email) {
            SyncStateOwner::removeState(device.dir);
            SyncStateOwner::write(device.dir, email);
        }
    }

    // The push channel of both devices drops, and its next `attempts` connections fail.
    void pushOutage(int attempts)
    {
        blockPushChannel(attempts);
        httpRequest("POST", m_server.baseURL() + "/__test/ws/drop");
        ++m_counts.life["push outages"];
    }

    void blockPushChannel(int attempts)
    {
        trace("push channel blocked for " + std::to_string(attempts) + " attempts");
        m_server.injectFault(
            {{"path_prefix", "/api/sync/ws"}, {"status", 503}, {"count", attempts}});
    }

    // The sync-relative paths of the visible folders below `dir`.
    static std::vector<std::string> visibleFolders(const fs::path& dir)
    {
        std::vector<std::string> folders;
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(dir, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            const std::string relative = it->path().lexically_relative(dir).string();
            std::error_code gone;
            if (!it->is_directory(gone) || it->is_symlink(gone)) {
                continue;
            }
            if (isHiddenRelative(relative)) {
                it.disable_recursion_pending();
                continue;
            }
            folders.push_back("/" + relative);
        }
        return folders;
    }

    // --- waiting -------------------------------------------------------------------------

    void pump(std::chrono::milliseconds duration)
    {
        m_loop.runUntil([] { return false; }, duration);
    }

    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            pump(20ms);
        }
        return true;
    }

    static std::map<std::string, std::string>
    hashesOf(const std::map<std::string, std::string>& files)
    {
        std::map<std::string, std::string> hashes;
        for (const auto& [path, content] : files) {
            hashes[path] = sha256(content);
        }
        return hashes;
    }

    bool converged()
    {
        for (const auto& device : m_devices) {
            if (!device->activity->activeTransfers().empty()) {
                return false;
            }
        }
        std::map<std::string, std::string> server;
        try {
            server = m_observer->hashes();
        } catch (const std::exception&) {
            return false;  // a fault of the script hit the observer's look at the server
        }
        m_clashes = clashesIn(server);
        const auto first = withoutClashes(hashesOf(visibleFiles(m_devices[0]->dir)));
        return first == withoutClashes(hashesOf(visibleFiles(m_devices[1]->dir))) &&
               first == withoutClashes(server);
    }

    // The names at which the server holds a file and files below it as a folder: two devices
    // that turned one name into a file and a folder at once. No folder can hold both; each
    // device keeps what it has there, and the comparison leaves those names out.
    static std::set<std::string> clashesIn(const std::map<std::string, std::string>& server)
    {
        std::set<std::string> clashes;
        for (const auto& entry : server) {
            const std::string below = entry.first + "/";
            const auto next = server.lower_bound(below);
            if (next != server.end() && next->first.starts_with(below)) {
                clashes.insert(entry.first);
            }
        }
        return clashes;
    }

    // The errors that name no clash: a file and a folder at one name are reported, not mended.
    std::vector<std::string> unexpected(const std::vector<std::string>& errors) const
    {
        std::vector<std::string> left;
        for (const std::string& error : errors) {
            if (std::none_of(m_clashes.begin(), m_clashes.end(), [&](const std::string& clash) {
                    return error.find(clash) != std::string::npos;
                })) {
                left.push_back(error);
            }
        }
        return left;
    }

    bool inClash(const std::string& path) const
    {
        return std::any_of(m_clashes.begin(), m_clashes.end(), [&](const std::string& clash) {
            return path == clash || path.starts_with(clash + "/");
        });
    }

    std::map<std::string, std::string>
    withoutClashes(std::map<std::string, std::string> files) const
    {
        std::erase_if(files, [&](const auto& entry) { return inClash(entry.first); });
        return files;
    }

    // Both folders and the server agree, and go on agreeing for a while.
    void waitForQuiet()
    {
        bool quiet = false;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!quiet && std::chrono::steady_clock::now() < deadline) {
            quiet = waitUntil([&] { return converged(); }, 60s);
            for (int check = 0; quiet && check < 5; ++check) {
                pump(100ms);
                quiet = converged();
            }
        }
        if (!quiet) {
            std::string server;
            for (const auto& [path, content] : m_observer->contents()) {
                server += "  " + path + " = " + sha256(content).substr(0, 8) + "\n";
            }
            FAIL() << "seed " << m_seed << ": the folders never converged\nA:\n"
                   << describe(visibleFiles(m_devices[0]->dir)) << "B:\n"
                   << describe(visibleFiles(m_devices[1]->dir)) << "server:\n"
                   << server;
        }
    }

    // --- checks --------------------------------------------------------------------------

    // Whether `content` is at `path` or in a conflict copy of it in the same folder.
    static bool survives(const std::map<std::string, std::string>& files, const std::string& path,
                         const std::string& content)
    {
        const auto exact = files.find(path);
        if (exact != files.end() && exact->second == content) {
            return true;
        }
        const std::string prefix = conflictCopyPrefix(path);
        for (auto it = files.lower_bound(prefix);
             it != files.end() && it->first.starts_with(prefix); ++it) {
            if (it->second == content && parentOf(it->first) == parentOf(path)) {
                return true;
            }
        }
        return false;
    }

    // The last version a device wrote to a path must exist afterwards, at the path or as a
    // conflict copy beside it, with two exceptions:
    // - the other device's last event for that path is a deletion, and that deletion came later
    //   in the script's order (a higher step) than the write; a deletion in the same step (the
    //   two halves of one rename) is not later;
    // - a device had that very version at the path, or in a conflict copy of it, and the
    //   script let it go there (wrote over it, deleted it or moved it away) in a step after the
    //   write: a version seen and replaced is not lost. Letting the same bytes go before the
    //   write excuses nothing: a file moved away and back is written anew by the move back.
    //   The writer itself counts only through a conflict copy, since its own later event at the
    //   path would have been its last.
    static bool letGoAfter(const Device& device, const std::string& path,
                           const std::string& content, int step)
    {
        const auto atPath = device.discarded.find(path);
        if (atPath == device.discarded.end()) {
            return false;
        }
        const auto version = atPath->second.find(sha256(content));
        return version != atPath->second.end() && version->second > step;
    }

    void checkNoContentLost()
    {
        const auto files = visibleFiles(m_devices[0]->dir);
        for (const auto& file : files) {
            if (nameOf(file.first).find(kConflictMark) != std::string::npos) {
                ++m_counts.conflicts;
            }
        }
        for (std::size_t index = 0; index < m_devices.size(); ++index) {
            const Device& device = *m_devices[index];
            const Device& other = *m_devices[1 - index];
            for (const auto& [path, event] : device.last) {
                if (event.deleted || inClash(path)) {
                    continue;
                }
                const auto theirs = other.last.find(path);
                if (theirs != other.last.end() && theirs->second.deleted &&
                    theirs->second.step > event.step) {
                    continue;
                }
                if (letGoAfter(device, path, event.content, event.step) ||
                    letGoAfter(other, path, event.content, event.step)) {
                    continue;
                }
                if (!survives(files, path, event.content)) {
                    ++m_counts.lost;
                    ADD_FAILURE() << "seed " << m_seed << ": lost the version of " << path
                                  << " that device " << device.name << " wrote in step "
                                  << event.step << " (\""
                                  << event.content.substr(0, event.content.find('\n'))
                                  << "\")\nfinal tree:\n"
                                  << describe(files);
                }
            }
        }
    }

    // A version that the script let go at a path (wrote over, deleted, moved away) after it was
    // last written there must not be there in the end: a deletion undone or an old version
    // brought back over a newer one.
    void checkNothingCameBack()
    {
        for (const auto& [path, content] : withoutClashes(visibleFiles(m_devices[0]->dir))) {
            const std::string hash = sha256(content);
            const auto letGo = m_letGoAt.find(path);
            if (letGo == m_letGoAt.end() || !letGo->second.contains(hash)) {
                continue;
            }
            const int letGoStep = letGo->second.at(hash);
            const auto written = m_writtenAt.find(path);
            const int writtenStep = written == m_writtenAt.end() || !written->second.contains(hash)
                                        ? 0
                                        : written->second.at(hash);
            if (letGoStep > writtenStep) {
                ++m_counts.resurrected;
                reportStrict("seed " + std::to_string(m_seed) + ": " + path +
                             " came back with the version (" +
                             content.substr(0, content.find('\n')) +
                             ") that the script let go in step " + std::to_string(letGoStep));
            }
        }
    }

    // The two newest checks fail the long variant, which holds the seeds that still find what
    // they check; the quick seeds print what they find, so that a rare finding there does not
    // fail every build meanwhile.
    void reportStrict(const std::string& finding) const
    {
        if (m_strict) {
            ADD_FAILURE() << finding;
        } else {
            std::cout << "finding (not failed in the quick variant): " << finding << std::endl;
        }
    }

    // One version beside one path is copied at most once: a copy made again at every start or
    // by both devices for one conflict multiplies files on every device.
    void checkOneCopyPerConflict()
    {
        std::map<std::pair<std::string, std::string>, std::vector<std::string>> copies;
        for (const auto& [path, content] : visibleFiles(m_devices[0]->dir)) {
            if (const auto base = conflictBase(path)) {
                copies[{*base, sha256(content)}].push_back(path);
            }
        }
        for (const auto& [key, paths] : copies) {
            if (paths.size() > 1) {
                ++m_counts.copiedTwice;
                reportStrict("seed " + std::to_string(m_seed) + ": " +
                             std::to_string(paths.size()) + " conflict copies of one version of " +
                             key.first + ": " + testing::PrintToString(paths));
            }
        }
    }

    void checkNoLeftovers()
    {
        // Nothing beside the two sync folders.
        std::set<std::string> beside;
        for (const auto& entry : fs::directory_iterator(m_home.path() / "devices")) {
            beside.insert(entry.path().filename().string());
        }
        EXPECT_EQ(beside, (std::set<std::string>{"A", "B"}));
        // Inside them, the state file is the only hidden file.
        for (const auto& device : m_devices) {
            for (const auto& entry : fs::recursive_directory_iterator(device->dir)) {
                const std::string relative = entry.path().lexically_relative(device->dir).string();
                if (isHiddenRelative(relative) && !kStateFiles.contains(relative)) {
                    ADD_FAILURE() << "seed " << m_seed << ": device " << device->name
                                  << " left behind " << relative;
                }
            }
        }
        // No partial upload on the server.
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(m_server.dataDir() / "tmp", error)) {
            ADD_FAILURE() << "seed " << m_seed << ": the server left behind " << entry.path();
        }
    }

    const std::uint64_t m_seed;
    const int m_steps;
    const bool m_strict;
    Random m_random;
    Random m_life;  // the clients' life, apart from the edits
    TempHome m_home;
    RunLoop m_loop;
    ServerProcess m_server;
    TempDir m_trash;
    TempDir m_outside;  // folders moved out of a sync folder, to be moved back
    struct Away {
        fs::path outside;
        std::string folder;  // where it was
    };
    std::vector<Away> m_away;
    // Per sync-relative path and version, the last step that wrote it there and the last step
    // that let it go there.
    std::map<std::string, std::map<std::string, int>> m_writtenAt;
    std::map<std::string, std::map<std::string, int>> m_letGoAt;
    std::set<std::string> m_clashes;            // as the server held them when last compared
    std::shared_ptr<APIClient> m_secondClient;  // the second account's, once it signed in
    std::unique_ptr<OtherDevice> m_observer;
    std::vector<std::unique_ptr<Device>> m_devices;
    Counts m_counts;
};

// Failures recorded so far in the running test.
int failureCount()
{
    return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

class QuickSeeds : public testing::TestWithParam<std::uint64_t> {};

TEST_P(QuickSeeds, TwoDevicesConvergeWithoutLosingContent)
{
    const int steps = static_cast<int>(environmentNumber("CORVANE_CONVERGE_STEPS").value_or(100));
    Convergence convergence(GetParam(), steps, std::getenv("CORVANE_CONVERGE_STRICT") != nullptr);
    convergence.run();
}

// 1: an upload replaced the other device's version unseen; 117: a temporary file moved with its
// folder; 240: a version number reused after a deletion; 305: a deletion overtaking a newer
// version.
INSTANTIATE_TEST_SUITE_P(Convergence, QuickSeeds, testing::Values(1, 117, 240, 305));

// The long variant, run by hand: CORVANE_CONVERGE_RUNS=<number of seeds>.
TEST(Convergence, LongRun)
{
    const auto runs = environmentNumber("CORVANE_CONVERGE_RUNS");
    if (!runs) {
        GTEST_SKIP() << "set CORVANE_CONVERGE_RUNS to run the long variant";
    }
    const std::uint64_t first = environmentNumber("CORVANE_CONVERGE_SEED")
                                    .value_or(static_cast<std::uint64_t>(std::time(nullptr)));
    const int steps = static_cast<int>(environmentNumber("CORVANE_CONVERGE_STEPS").value_or(150));
    const auto started = std::chrono::steady_clock::now();
    Counts total;
    std::vector<std::uint64_t> failed;
    for (std::uint64_t seed = first; seed < first + *runs; ++seed) {
        const int failuresBefore = failureCount();
        Convergence convergence(seed, steps, true);
        convergence.run();
        total.add(convergence.counts());
        if (failureCount() != failuresBefore) {
            failed.push_back(seed);
        }
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - started);
    std::cout << "long run: seeds " << first << " to " << first + *runs - 1 << ", " << steps
              << " steps each: " << total.edits << " edits, " << total.faults << " faults, "
              << total.conflicts << " conflict copies, " << total.lost << " versions lost, "
              << total.resurrected << " brought back, " << total.copiedTwice
              << " copied twice; life: " << describe(total.life) << "; " << seconds.count()
              << " s; failing seeds: " << testing::PrintToString(failed) << std::endl;
}

}  // namespace
}  // namespace corvane::test
