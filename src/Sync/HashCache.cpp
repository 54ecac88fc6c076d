/*
 * Keeps a mutex-guarded map from sync paths to 32-byte content hashes, each with the file's look
 * (size, modification time, change time, inode), and persists it to one file. record stores a hash
 * only when both file times lie before the untrusted window preceding `taken`, and find answers
 * only while the look still matches. Any change sets m_changed; the PacedWork calls writeChanged,
 * which encodes under the lock and writes outside it. The file holds the magic line, then
 * length-prefixed records in host byte order, then a SHA-256 of all bytes before it; decode
 * rejects the whole file on any mismatch.
 */
#include "Sync/HashCache.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include <sys/stat.h>

#include "Platform/AtomicFile.h"
#include "Platform/PacedWork.h"
#include "Platform/Sha256.h"
#include "Sync/ContentHash.h"

namespace corvane {
namespace {

// The first line of the file; another version's file is not read, only replaced.
constexpr std::string_view kMagic = "corvane hash cache 1\n";
// After the records: the SHA-256 of everything before it, so that a damaged file is not believed.
constexpr std::size_t kChecksumBytes = 32;

std::int64_t nanoseconds(const timespec& time)
{
    // Folds a timespec into one count, e.g. 2 s and 500 ns give 2'000'000'500.
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

int hexDigit(char c)
{
    // Expects '0'-'9' or 'a'-'f'; 'c' gives 99 - 97 + 10 = 12.
    return c <= '9' ? c - '0' : c - 'a' + 10;
}

template <typename Value>
void append(std::string& bytes, Value value)
{
    // Copies the value's bytes as they lie in memory, so the file is read back only with the same
    // byte order and type sizes.
    char raw[sizeof(Value)];
    std::memcpy(raw, &value, sizeof(Value));
    bytes.append(raw, sizeof(Value));
}

// Reads values from the front of a byte string; false once it ran out.
class Reader {
public:
    explicit Reader(std::string_view bytes) : m_bytes(bytes) {}

    bool atEnd() const { return m_bytes.empty(); }

    template <typename Value>
    bool read(Value& value)
    {
        // A short read leaves the remaining bytes untouched and the value unset.
        if (m_bytes.size() < sizeof(Value)) {
            return false;
        }
        std::memcpy(&value, m_bytes.data(), sizeof(Value));
        m_bytes.remove_prefix(sizeof(Value));
        return true;
    }

    bool read(std::string_view& text, std::size_t length)
    {
        if (m_bytes.size() < length) {
            return false;
        }
        // The view points into the reader's bytes, so it is only valid while that buffer lives; in
        // decode, that is `bytes`.
        text = m_bytes.substr(0, length);
        m_bytes.remove_prefix(length);
        return true;
    }

private:
    std::string_view m_bytes;
};

std::string rawDigest(std::string_view bytes)
{
    const std::string hex = Sha256::of(bytes);
    std::string raw(kChecksumBytes, '\0');
    for (std::size_t i = 0; i < kChecksumBytes; ++i) {
        // Each two hex characters make one byte, e.g. "a5" gives 10 << 4 | 5 = 165.
        raw[i] = static_cast<char>(hexDigit(hex[2 * i]) << 4 | hexDigit(hex[2 * i + 1]));
    }
    return raw;
}

}  // namespace

FileLook FileLook::of(const struct stat& status)
{
    return FileLook{static_cast<std::uint64_t>(status.st_size), nanoseconds(status.st_mtim),
                    nanoseconds(status.st_ctim), static_cast<std::uint64_t>(status.st_ino)};
}

// The writer is built last, and its task calls writeChanged through `this`.
HashCache::HashCache(const std::filesystem::path& syncDir, WallClock wallClock,
                     std::shared_ptr<Clock> clock, Clock::Duration writeInterval)
    : m_filePath(syncDir / ".corvane" / "hash_cache"), m_wallClock(std::move(wallClock)),
      m_writer(std::make_unique<PacedWork>(
          "com.corvane.sync.hashes", [this] { writeChanged(); }, std::move(clock), writeInterval))
{
}

HashCache::~HashCache() = default;

std::optional<std::string> HashCache::find(const std::string& path, const FileLook& look) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_records.find(path);
    // A difference in any of the four look fields is a miss, so the caller reads and hashes the
    // file again.
    if (found == m_records.end() || !(found->second.look == look)) {
        return std::nullopt;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hash;
    hash.reserve(2 * found->second.hash.size());
    for (const unsigned char byte : found->second.hash) {
        // Byte 165 becomes 'a' then '5', matching the lowercase form record parses.
        hash.push_back(kHex[byte >> 4]);
        hash.push_back(kHex[byte & 0x0F]);
    }
    return hash;
}

void HashCache::record(const std::string& path, const FileLook& look, const std::string& hash,
                       std::chrono::system_clock::time_point taken)
{
    // With `taken` at 100 s, the bound is 98 s in nanoseconds; a file modified at exactly 98 s is
    // not trusted, since the test is strict.
    const std::int64_t trustedBefore = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           (taken - kUntrustedWindow).time_since_epoch())
                                           .count();
    const bool trusted =
        look.mtimeNs < trustedBefore && look.ctimeNs < trustedBefore && isContentHash(hash);
    std::lock_guard lock(m_mutex);
    if (!trusted) {
        // The flag is raised only when a record was actually removed, and an earlier pending
        // change is kept.
        m_changed = m_records.erase(path) > 0 || m_changed;
        return;
    }
    Record& stored = m_records[path];
    stored.look = look;
    // Overwrites any earlier record of the path in place.
    for (std::size_t i = 0; i < stored.hash.size(); ++i) {
        stored.hash[i] =
            static_cast<unsigned char>(hexDigit(hash[2 * i]) << 4 | hexDigit(hash[2 * i + 1]));
    }
    m_changed = true;
}

void HashCache::keepOnly(const std::map<std::string, std::string>& present)
{
    std::lock_guard lock(m_mutex);
    const auto removed = std::erase_if(
        m_records, [&](const auto& record) { return !present.contains(record.first); });
    // Dropping nothing leaves a pending write flag as it was.
    m_changed = removed > 0 || m_changed;
}

std::size_t HashCache::size() const
{
    std::lock_guard lock(m_mutex);
    return m_records.size();
}

void HashCache::load()
{
    std::ifstream file(m_filePath, std::ios::binary);
    if (!file) {
        return;
    }
    std::stringstream bytes;
    bytes << file.rdbuf();
    // Reading and decoding run without the lock; only the swap takes it, and m_changed stays as it
    // was.
    auto decoded = decode(bytes.str());
    if (!decoded) {
        return;
    }
    std::lock_guard lock(m_mutex);
    // Records made before load are dropped along with the old map.
    m_records = std::move(*decoded);
}

void HashCache::requestWrite()
{
    m_writer->request();
}

void HashCache::write()
{
    m_writer->runNow();
}

void HashCache::stopWriting()
{
    {
        std::lock_guard lock(m_mutex);
        // From here writeChanged returns at once, so runNow only waits out a write already under
        // way.
        m_writing = false;
    }
    m_writer->runNow();  // waits for a write under way
}

void HashCache::writeChanged()
{
    std::string bytes;
    {
        std::lock_guard lock(m_mutex);
        if (!m_writing || !m_changed) {
            return;
        }
        // Cleared before the write: if tryWrite fails, the records are not written again until
        // another change.
        m_changed = false;
        bytes = encode(m_records);
    }
    // Lost, it costs the next start some reading.
    AtomicFile::tryWrite(m_filePath, bytes);
}

std::string HashCache::encode(const Records& records)
{
    std::string bytes(kMagic);
    bytes.reserve(kMagic.size() + records.size() * 96 + kChecksumBytes);
    for (const auto& [path, record] : records) {
        // The length comes first so that decode knows how many path bytes to take.
        append(bytes, static_cast<std::uint32_t>(path.size()));
        bytes += path;
        append(bytes, record.look.size);
        append(bytes, record.look.mtimeNs);
        append(bytes, record.look.ctimeNs);
        append(bytes, record.look.inode);
        bytes.append(reinterpret_cast<const char*>(record.hash.data()), record.hash.size());
    }
    // The digest covers the magic line and every record.
    bytes += rawDigest(bytes);
    return bytes;
}

std::optional<HashCache::Records> HashCache::decode(const std::string& bytes)
{
    const std::string_view all(bytes);
    // The smallest valid file is the magic line and checksum alone, an empty set.
    if (all.size() < kMagic.size() + kChecksumBytes || !all.starts_with(kMagic)) {
        return std::nullopt;
    }
    const std::string_view body = all.substr(0, all.size() - kChecksumBytes);
    if (rawDigest(body) != all.substr(body.size())) {
        return std::nullopt;
    }
    Records records;
    Reader reader(body.substr(kMagic.size()));
    while (!reader.atEnd()) {
        std::uint32_t length = 0;
        std::string_view path;
        Record record;
        std::string_view hash;
        if (!reader.read(length) || !reader.read(path, length) || !reader.read(record.look.size) ||
            !reader.read(record.look.mtimeNs) || !reader.read(record.look.ctimeNs) ||
            !reader.read(record.look.inode) || !reader.read(hash, record.hash.size()) ||
            !path.starts_with('/')) {
            return std::nullopt;
        }
        std::memcpy(record.hash.data(), hash.data(), record.hash.size());
        // A path stored twice keeps its last record.
        records.insert_or_assign(std::string(path), record);
    }
    return records;
}

}  // namespace corvane
