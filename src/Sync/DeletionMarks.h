#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Sync/FileState.h"

namespace corvane {

// The deletions seen in the sync folder that the server has not confirmed yet, each with the
// stored state of the file when it went, kept in ".corvane/pending_deletions.json" beside the
// state file and in its format. They outlive a stop and a crash: the next start deletes on the
// server what is still there at that state, where it would otherwise fetch the file again. A
// client that knows nothing of the file leaves it alone.
//
// A mark is on disk when mark() returns, so before its deletion is sent. Cleared marks are written
// with the next save of the state, folded like it: a mark left over by a crash names a state
// that is gone or a file that is back, and is dropped by the next start. Thread-safe.
class DeletionMarks {
public:
    explicit DeletionMarks(const std::filesystem::path& syncDir);
    DeletionMarks(const DeletionMarks&) = delete;
    DeletionMarks& operator=(const DeletionMarks&) = delete;

    const std::filesystem::path& filePath() const { return m_filePath; }

    // Replaces the marks with the file's; a missing or undecodable file leaves them as they are.
    void load();
    // Adds the marks, or replaces them with the newer states given, and returns once the file
    // holds them (or the write failed: the deletion is then sent all the same).
    void mark(const std::map<std::string, FileState>& deletions);
    // Drops the marks of `paths`; written by the next writeIfChanged().
    void clear(const std::vector<std::string>& paths);
    std::map<std::string, FileState> all() const;
    // The marks at the sync-relative `path` and below it.
    std::map<std::string, FileState> atOrBelow(const std::string& path) const;

    // Writes the marks when they changed since the last write.
    void writeIfChanged();
    // Ends the writes to the file, after one under way, so that its removal sticks.
    void stopWriting();

private:
    // Takes the file lock first, then m_mutex for the text, so that the newest text is last.
    void write();

    const std::filesystem::path m_filePath;
    std::mutex m_fileMutex;      // one write at a time; taken before m_mutex
    mutable std::mutex m_mutex;  // guards the members below
    std::map<std::string, FileState> m_marks;
    bool m_changed = false;  // since the last write
    bool m_writing = true;   // false once stopWriting() has been called
};

}  // namespace corvane
