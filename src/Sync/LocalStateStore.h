#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Clock.h"
#include "Platform/JsonObjectText.h"
#include "Sync/DeletionMarks.h"
#include "Sync/FileState.h"
#include "Sync/HashCache.h"

namespace corvane {

class PacedWork;

// The last-synced state of every file, keyed by sync-relative path, and its file
// ".corvane/sync_state.json" inside the sync folder. Thread-safe: one lock guards the map and is
// held only for single accesses and the snapshot of a save (its text); reading and writing the
// file happen outside it. Writes run one at a time on a queue of the store's own, each taking the
// newest snapshot, and replace the file atomically: it always holds one complete snapshot, and a
// later write never loses to an earlier one.
//
// Saves asked for while work runs are folded: at most one write per interval, which is the save
// interval for a small map and grows with what the last write cost for a large one (WritePace),
// so that a full sync of many files does not spend its time rewriting the file. A crash that
// loses the last interval loses no file (the next start records them again). A forgotten entry
// is written at once, so that a file put back under its name is not taken for one still deleted.
// The text of the entries that did not change since the last write is not built again (see
// JsonObjectText): every change of m_states goes through noteChanged().
//
// Beside the map it keeps the deletions seen and not yet confirmed by the server (DeletionMarks):
// loaded with it, their clearing written with it, stopped with it. And the hashes of the files
// with their looks (HashCache): loaded with it, written with its saves at their own pace.
class LocalStateStore {
public:
    static constexpr std::chrono::milliseconds kSaveInterval{200};

    // `clock` and `saveInterval` pace the folded saves (tests shorten or drive them);
    // `saveInterval` is the shortest interval; `wallClock` is the hash cache's.
    explicit LocalStateStore(const std::filesystem::path& syncDir,
                             std::shared_ptr<Clock> clock = Clock::system(),
                             Clock::Duration saveInterval = kSaveInterval,
                             HashCache::WallClock wallClock = &std::chrono::system_clock::now);
    // Writes what a folded save still owes the file.
    ~LocalStateStore();
    LocalStateStore(const LocalStateStore&) = delete;
    LocalStateStore& operator=(const LocalStateStore&) = delete;

    const std::filesystem::path& filePath() const { return m_filePath; }

    std::optional<FileState> get(const std::string& path) const;
    // Whether `path` is stored with content `hash` at `version` or a later one; nothing when that
    // cannot be told without waiting (a save is writing the map out).
    std::optional<bool> tryHolds(const std::string& path, const std::string& hash,
                                 std::int64_t version) const;
    void set(const std::string& path, const FileState& state);
    void remove(const std::string& path);
    std::map<std::string, FileState> snapshot() const;
    // The stored paths below the folder `folder` ("/Docs" gives "/Docs/a.txt", not "/Docsx").
    std::vector<std::string> pathsBelow(const std::string& folder) const;

    // The deletions seen and not yet confirmed by the server.
    DeletionMarks& deletionMarks() { return m_marks; }
    // The content hashes of the files as they looked when hashed.
    HashCache& hashCache() { return m_hashes; }
    // The marks at and below `path` that still stand for a deletion owed to the server: the
    // file's state is stored as it was marked and `isGone` finds nothing at its path. The others
    // are cleared.
    std::map<std::string, FileState>
    settleMarks(const std::string& path, const std::function<bool(const std::string&)>& isGone);

    // Replaces the map with the file's contents, and the marks with theirs. A missing or
    // undecodable file leaves the map as it is: one bad record discards the whole file.
    void load();
    // Asks for the map to be written, folded with other asks (see above); returns at once.
    void requestSave();
    // Writes the map now, after a write under way, and returns once the file holds it. Failures
    // are swallowed: the next save tries again.
    void save();
    // Ends the writes to the file and to the marks' file, after a write under way: once this
    // returns, neither is written again, so that their removal sticks. The map stays, for work
    // still under way.
    void stopWriting();

    // The state file's text for a map, and back; decode returns nothing for a bad file.
    static std::string encode(const std::map<std::string, FileState>& states);
    static std::optional<std::map<std::string, FileState>> decode(const std::string& text);

    // Seams for tests; production code leaves them empty. Set before the first save.
    struct TestHooks {
        // Runs on the writing thread with the text of each write, before the file is replaced
        // (and counts into what that write cost).
        std::function<void(const std::string& text)> beforeWrite;
        // Runs on the writing thread at the end of each write that got as far as the file.
        std::function<void()> afterWrite = {};
    };
    void setTestHooks(TestHooks hooks) { m_hooks = std::move(hooks); }

private:
    void write();
    // Appends the member of `path` in the file's form.
    static void appendMember(std::string& out, const std::string& path, const FileState& state);

    const std::filesystem::path m_filePath;
    const Clock::Duration m_saveInterval;
    mutable std::mutex m_mutex;  // guards m_states, m_text, m_removed and m_writing
    std::map<std::string, FileState> m_states;
    JsonObjectText m_text;   // the text of m_states
    bool m_removed = false;  // an entry went since the last write
    bool m_writing = true;   // false once stopWriting() has been called
    TestHooks m_hooks;
    DeletionMarks m_marks;
    HashCache m_hashes;
    const std::unique_ptr<PacedWork> m_writer;  // last: stopped first
};

}  // namespace corvane
