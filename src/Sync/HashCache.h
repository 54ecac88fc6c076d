#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "Platform/Clock.h"

struct stat;

namespace corvane {

class PacedWork;

// What a file looked like when it was read: it is taken to hold the same bytes while it still
// looks the same. An edit that keeps all four (size, modification time, inode and change time)
// goes unseen; the change time cannot be set back by a program, so that takes a write within the
// same tick of the file system's clock as the look, which a record taken that soon does not
// trust.
struct FileLook {
    std::uint64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;
    std::uint64_t inode = 0;

    static FileLook of(const struct stat& status);
    bool operator==(const FileLook&) const = default;
};

// The content hashes of the sync folder's files with the look each file had when it was hashed,
// kept in ".corvane/hash_cache" beside the state file (and apart from it, whose format stays), so
// that a start reads only the files that changed since. Only a cache: a missing, damaged or older
// file means every file is read again, and a lost write costs time, not data.
//
// A record is kept only when its look could be trusted when it was taken: a file modified or
// changed within kUntrustedWindow before could still be written within the same tick of a coarse
// file-system clock without its look changing, so it is read again next time.
//
// Thread-safe. Writes run on a queue of the cache's own, replace the file atomically, and are
// paced: at most one per write interval, the newest records each time.
class HashCache {
public:
    static constexpr std::chrono::seconds kUntrustedWindow{2};
    static constexpr std::chrono::seconds kWriteInterval{30};
    // The wall-clock time file times are set from; tests move it.
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    explicit HashCache(const std::filesystem::path& syncDir,
                       WallClock wallClock = &std::chrono::system_clock::now,
                       std::shared_ptr<Clock> clock = Clock::system(),
                       Clock::Duration writeInterval = kWriteInterval);
    // Writes what a paced write still owes the file.
    ~HashCache();
    HashCache(const HashCache&) = delete;
    HashCache& operator=(const HashCache&) = delete;

    const std::filesystem::path& filePath() const { return m_filePath; }

    // The moment a record is taken; read before the file's look.
    std::chrono::system_clock::time_point now() const { return m_wallClock(); }
    // The hash recorded for the sync-relative `path` if the file still looks as it did then.
    std::optional<std::string> find(const std::string& path, const FileLook& look) const;
    // Records `hash` for `path`, read while it looked like `look`; `taken` is now() from before
    // the look was taken. A look too young to trust, or a text that is not a content hash,
    // removes the record instead.
    void record(const std::string& path, const FileLook& look, const std::string& hash,
                std::chrono::system_clock::time_point taken);
    // Drops the records of paths that `present` does not hold: files that are gone.
    void keepOnly(const std::map<std::string, std::string>& present);
    std::size_t size() const;

    // Replaces the records with the file's; a missing or unusable file leaves them as they are.
    void load();
    // Asks for the records to be written when they changed, paced; returns at once.
    void requestWrite();
    // Writes them now when they changed, after a write under way. Failures are swallowed.
    void write();
    // Ends the writes to the file, after one under way, so that its removal sticks.
    void stopWriting();

    struct Record {
        FileLook look;
        std::array<unsigned char, 32> hash{};
    };
    using Records = std::unordered_map<std::string, Record>;
    // The file's bytes for a set of records, and back; decode returns nothing for a file that is
    // damaged or of another format.
    static std::string encode(const Records& records);
    static std::optional<Records> decode(const std::string& bytes);

private:
    void writeChanged();

    const std::filesystem::path m_filePath;
    const WallClock m_wallClock;
    mutable std::mutex m_mutex;  // guards the members below up to m_writer
    Records m_records;
    bool m_changed = false;                     // since the last write
    bool m_writing = true;                      // false once stopWriting() has been called
    const std::unique_ptr<PacedWork> m_writer;  // last: stopped first
};

}  // namespace corvane
