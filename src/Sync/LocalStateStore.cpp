#include "Sync/LocalStateStore.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Models/EncodingError.h"
#include "Platform/AtomicFile.h"
#include "Platform/JsonText.h"
#include "Platform/PacedWork.h"
#include "Platform/Unicode.h"
#include "Platform/WritePace.h"

namespace corvane {

std::ostream& operator<<(std::ostream& out, const FileState& state)
{
    return out << "FileState{" << state.hash << ", v" << state.version << ", " << state.mtime
               << "}";
}

std::string currentStateTime()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

LocalStateStore::LocalStateStore(const std::filesystem::path& syncDir, std::shared_ptr<Clock> clock,
                                 Clock::Duration saveInterval, HashCache::WallClock wallClock)
    : m_filePath(syncDir / ".corvane" / "sync_state.json"), m_saveInterval(saveInterval),
      m_marks(syncDir), m_hashes(syncDir, std::move(wallClock), clock),
      m_writer(std::make_unique<PacedWork>(
          "com.corvane.sync.state", [this] { write(); }, std::move(clock), saveInterval))
{
}

LocalStateStore::~LocalStateStore() = default;

std::optional<FileState> LocalStateStore::get(const std::string& path) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_states.find(path);
    if (found == m_states.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<bool> LocalStateStore::tryHolds(const std::string& path, const std::string& hash,
                                              std::int64_t version) const
{
    const std::unique_lock lock(m_mutex, std::try_to_lock);
    if (!lock) {
        return std::nullopt;
    }
    const auto found = m_states.find(path);
    return found != m_states.end() && found->second.hash == hash &&
           found->second.version >= version;
}

void LocalStateStore::set(const std::string& path, const FileState& state)
{
    std::lock_guard lock(m_mutex);
    m_states[path] = state;
    m_text.changed(path);
}

void LocalStateStore::remove(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    if (m_states.erase(path) > 0) {
        m_removed = true;
        m_text.changed(path);
    }
}

std::vector<std::string> LocalStateStore::pathsBelow(const std::string& folder) const
{
    const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
    std::vector<std::string> paths;
    std::lock_guard lock(m_mutex);
    for (auto it = m_states.lower_bound(prefix);
         it != m_states.end() && it->first.starts_with(prefix); ++it) {
        paths.push_back(it->first);
    }
    return paths;
}

std::map<std::string, FileState> LocalStateStore::snapshot() const
{
    std::lock_guard lock(m_mutex);
    return m_states;
}

void LocalStateStore::load()
{
    m_marks.load();
    m_hashes.load();
    std::ifstream file(m_filePath, std::ios::binary);
    if (!file) {
        return;
    }
    std::stringstream text;
    text << file.rdbuf();
    auto decoded = decode(text.str());
    if (!decoded) {
        return;
    }
    std::lock_guard lock(m_mutex);
    m_states = std::move(*decoded);
    m_text.changedAll();
}

std::map<std::string, FileState>
LocalStateStore::settleMarks(const std::string& path,
                             const std::function<bool(const std::string&)>& isGone)
{
    std::map<std::string, FileState> standing = m_marks.atOrBelow(path);
    std::vector<std::string> settled;
    for (auto it = standing.begin(); it != standing.end();) {
        const auto stored = get(it->first);
        if (stored && stored->hash == it->second.hash && isGone(it->first)) {
            ++it;
        } else {
            settled.push_back(it->first);
            it = standing.erase(it);
        }
    }
    if (!settled.empty()) {
        m_marks.clear(settled);
        m_writer->requestSoon();
    }
    return standing;
}

void LocalStateStore::requestSave()
{
    bool removed = false;
    {
        std::lock_guard lock(m_mutex);
        removed = m_removed;
    }
    if (removed) {
        m_writer->requestSoon();
    } else {
        m_writer->request();
    }
    m_hashes.requestWrite();
}

void LocalStateStore::save()
{
    m_writer->runNow();
    m_hashes.write();
}

void LocalStateStore::stopWriting()
{
    {
        std::lock_guard lock(m_mutex);
        m_writing = false;
    }
    m_marks.stopWriting();
    m_hashes.stopWriting();
    // Writes run one at a time: this one, which writes nothing, waits for one under way.
    m_writer->runNow();
}

void LocalStateStore::write()
{
    // What the write costs, in real time: the store's clock may be one that tests move.
    const auto started = std::chrono::steady_clock::now();
    std::shared_ptr<const std::string> text;
    try {
        // Built under the lock rather than from a copy of the map: with a large folder a copy,
        // and freeing it afterwards, take longer than the text of the entries that changed.
        std::lock_guard lock(m_mutex);
        if (!m_writing) {
            return;
        }
        m_removed = false;
        text = m_text.build(m_states, appendMember);
    } catch (const EncodingError&) {
        return;  // swallowed with the write failures below; nothing stored is other than UTF-8
    }
    if (m_hooks.beforeWrite) {
        m_hooks.beforeWrite(*text);
    }
    // A failed save is swallowed on purpose: the map stays in memory and the next save
    // (end of a task, stop) writes it again.
    AtomicFile::tryWrite(m_filePath, *text);
    // After the state: a mark cleared because its deletion went through must not go before the
    // state that no longer holds the file.
    m_marks.writeIfChanged();
    m_writer->setInterval(WritePace::intervalAfter(std::chrono::steady_clock::now() - started,
                                                   text->size(), m_saveInterval));
    if (m_hooks.afterWrite) {
        m_hooks.afterWrite();
    }
}

void LocalStateStore::appendMember(std::string& out, const std::string& path,
                                   const FileState& state)
{
    // Written directly rather than through a JSON document: the file is rewritten whole while
    // work runs, and for a large folder building the document cost more than the write. Strings
    // are in the form the file has always had: escapes as the JSON library writes them and
    // every "/" written as "\/", which readers unescape as usual.
    if (!Unicode::isValidUTF8(path) || !Unicode::isValidUTF8(state.hash) ||
        !Unicode::isValidUTF8(state.mtime)) {
        throw EncodingError("The state of " + path + " is not valid UTF-8");
    }
    appendJsonString(out, path, true);
    out += ":{\"hash\":";
    appendJsonString(out, state.hash, true);
    out += ",\"mtime\":";
    appendJsonString(out, state.mtime, true);
    out += ",\"version\":";
    out += std::to_string(state.version);
    out += '}';
}

std::string LocalStateStore::encode(const std::map<std::string, FileState>& states)
{
    std::string text = "{";
    text.reserve(states.size() * 160);
    for (const auto& [path, state] : states) {
        if (text.size() > 1) {
            text += ',';
        }
        appendMember(text, path, state);
    }
    text += '}';
    return text;
}

std::optional<std::map<std::string, FileState>> LocalStateStore::decode(const std::string& text)
{
    const nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
    if (!object.is_object()) {
        return std::nullopt;
    }
    std::map<std::string, FileState> states;
    for (const auto& [path, record] : object.items()) {
        if (!record.is_object()) {
            return std::nullopt;
        }
        const auto hash = record.find("hash");
        const auto version = record.find("version");
        const auto mtime = record.find("mtime");
        if (hash == record.end() || !hash->is_string() || version == record.end() ||
            !version->is_number_integer() || mtime == record.end() || !mtime->is_string()) {
            return std::nullopt;
        }
        if (version->is_number_unsigned() && version->get<std::uint64_t>() > INT64_MAX) {
            return std::nullopt;
        }
        states[path] = FileState{hash->get<std::string>(), version->get<std::int64_t>(),
                                 mtime->get<std::string>()};
    }
    return states;
}

}  // namespace corvane
