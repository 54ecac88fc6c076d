// Two devices on one account edit their sync folders at random while the server fails, delays
// and drops; afterwards both folders and the server must agree and no content may be lost.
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
//   CORVANE_CONVERGE_TRACE  when set, prints every script step and every server call.
// A failing seed runs again alone with CORVANE_CONVERGE_SEED=<seed> CORVANE_CONVERGE_RUNS=1
// and --gtest_filter='*LongRun*' (and the steps it failed with).

#include <sys/stat.h>
#include <unistd.h>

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
#include "Platform/MainQueue.h"
#include "Platform/UserDefaults.h"
#include "Sync/ActivityManager.h"
#include "Sync/BandwidthThrottler.h"
#include "Sync/SelectiveSyncManager.h"
#include "Sync/SyncEngine.h"
#include "Sync/SyncEngineFactory.h"
#include "Sync/SyncEngineFixture.h"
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

// What the script did to one path on one device.
struct Event {
    int step = 0;
    bool deleted = false;
    std::string content;  // the bytes written, for a write
};

struct Counts {
    int edits = 0;  // script events: writes and deletions of files
    int faults = 0;
    int conflicts = 0;  // conflict copies in the final tree
    int lost = 0;       // versions that had to survive and did not
};

// The reports of one engine, shared with its callbacks.
struct Reports {
    std::mutex mutex;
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
    Convergence(std::uint64_t seed, int steps) : m_seed(seed), m_steps(steps), m_random(seed)
    {
        UserDefaults::resetShared();
        const std::string token = m_server.signIn("ada@example.com");
        m_observer = std::make_unique<OtherDevice>(m_server.baseURL(), token);
        for (const char* name : {"A", "B"}) {
            auto device = std::make_unique<Device>();
            device->name = name;
            device->dir = m_home.path() / "devices" / name;
            device->client = std::make_shared<TracingClient>(m_server.baseURL(), name);
            device->client->setToken(token);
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
        checkNoLeftovers();
        for (const auto& device : m_devices) {
            std::lock_guard lock(device->reports->mutex);
            EXPECT_TRUE(device->reports->errors.empty())
                << "device " << device->name
                << " after its restart: " << testing::PrintToString(device->reports->errors);
        }
        std::cout << "convergence seed " << m_seed << ": " << m_counts.edits << " edits, "
                  << m_counts.faults << " faults, " << m_counts.conflicts << " conflict copies, "
                  << m_counts.lost << " versions lost" << std::endl;
    }

private:
    // --- engines -------------------------------------------------------------------------

    void startEngine(Device& device)
    {
        device.reports = std::make_shared<Reports>();
        const std::shared_ptr<Reports> reports = device.reports;
        device.engine = makeSyncEngineFactory(SyncEngineFixture::quick())(SyncEngineParts{
            device.client, device.dir, device.activity, device.selective, device.throttler,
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
        device.engine->start();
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
            ASSERT_TRUE(reports->errors.empty())
                << "device " << device.name << ": " << reports->errors.front();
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

    // Stops the device's engine and waits until its background work has let it go.
    void retire(Device& device)
    {
        if (!device.engine) {
            return;
        }
        device.engine->stop();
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
        pump(std::chrono::milliseconds(m_random.below(60)));
    }

    std::string randomPath()
    {
        const std::string& folder = kFolders[m_random.below(kFolders.size())];
        return folder + "/" + kNames[m_random.below(kNames.size())];
    }

    fs::path localPath(const Device& device, const std::string& path) const
    {
        return device.dir / path.substr(1);
    }

    void record(Device& device, const std::string& path, int step, bool deleted,
                std::string content = {})
    {
        trace("step " + std::to_string(step) + " " + device.name +
              (deleted ? " deletes " : " writes ") + path +
              (deleted ? "" : " " + sha256(content).substr(0, 8)));
        device.last[path] = Event{step, deleted, std::move(content)};
        ++m_counts.edits;
    }

    // A version let go in a conflict copy of a path is let go for that path too.
    static void noteDiscarded(Device& device, const std::string& path, const std::string& content,
                              int step)
    {
        const std::string hash = sha256(content);
        device.discarded[path][hash] = step;
        if (const auto base = conflictBase(path)) {
            device.discarded[*base][hash] = step;
        }
    }

    // Notes the content at `path` (if any) as seen and let go by the device.
    void discard(Device& device, const std::string& path, int step)
    {
        const fs::path file = localPath(device, path);
        struct stat info {};
        if (::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            noteDiscarded(device, path, readFile(file), step);
        }
    }

    std::string newContent(const Device& device, const std::string& path, int step)
    {
        std::string content = "seed " + std::to_string(m_seed) + " step " + std::to_string(step) +
                              " device " + device.name + " " + path + "\n";
        const std::size_t filler = m_random.below(3000);
        std::uint64_t bits = m_random.next();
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
        discard(device, path, step);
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
        discard(device, to, step);
        const auto moved = moveFile(localPath(device, from), localPath(device, to));
        if (!moved) {
            return;
        }
        noteDiscarded(device, from, *moved, step);
        record(device, from, step, true);
        record(device, to, step, false, *moved);
    }

    void deleteFile(Device& device, const std::string& path, int step)
    {
        const fs::path file = localPath(device, path);
        struct stat info {};
        if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            return;
        }
        discard(device, path, step);
        if (::unlink(file.c_str()) == 0) {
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
        const fs::path source = localPath(device, folder);
        std::error_code error;
        if (!fs::is_directory(source, error)) {
            return;
        }
        // Moved out of the sync folder in one step, so that what was deleted is known exactly.
        const fs::path trash = m_trash.path() / std::to_string(step);
        if (::rename(source.c_str(), trash.c_str()) != 0) {
            return;
        }
        for (const auto& [relative, content] : visibleFiles(trash)) {
            noteDiscarded(device, folder + relative, content, step);
            record(device, folder + relative, step, true);
        }
        fs::remove_all(trash, error);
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
        const auto first = hashesOf(visibleFiles(m_devices[0]->dir));
        return first == hashesOf(visibleFiles(m_devices[1]->dir)) && first == m_observer->hashes();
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
                if (event.deleted) {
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
                if (isHiddenRelative(relative) && relative != ".corvane" &&
                    relative != ".corvane/sync_state.json") {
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
    Random m_random;
    TempHome m_home;
    RunLoop m_loop;
    ServerProcess m_server;
    TempDir m_trash;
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
    Convergence convergence(GetParam(), steps);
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
        Convergence convergence(seed, steps);
        convergence.run();
        total.edits += convergence.counts().edits;
        total.faults += convergence.counts().faults;
        total.conflicts += convergence.counts().conflicts;
        total.lost += convergence.counts().lost;
        if (failureCount() != failuresBefore) {
            failed.push_back(seed);
        }
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - started);
    std::cout << "long run: seeds " << first << " to " << first + *runs - 1 << ", " << steps
              << " steps each: " << total.edits << " edits, " << total.faults << " faults, "
              << total.conflicts << " conflict copies, " << total.lost << " versions lost, "
              << seconds.count() << " s; failing seeds: " << testing::PrintToString(failed)
              << std::endl;
}

}  // namespace
}  // namespace corvane::test
