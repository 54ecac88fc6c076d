/*
 * Keeps the marks in one map under m_mutex, with m_changed recording edits not yet on disk. mark()
 * writes at once, while clear() only sets the flag for a later writeIfChanged(). write() encodes
 * the map under m_mutex but writes the file holding only m_fileMutex, so lookups never wait on the
 * disk.
 */
#include "Sync/DeletionMarks.h"

#include <fstream>
#include <sstream>

#include "Models/EncodingError.h"
#include "Platform/AtomicFile.h"
#include "Sync/LocalStateStore.h"

namespace corvane {

DeletionMarks::DeletionMarks(const std::filesystem::path& syncDir)
    : m_filePath(syncDir / ".corvane" / "pending_deletions.json")
{
}

void DeletionMarks::load()
{
    std::ifstream file(m_filePath, std::ios::binary);
    if (!file) {
        return;
    }
    std::stringstream text;
    text << file.rdbuf();
    auto decoded = LocalStateStore::decode(text.str());
    if (!decoded) {
        return;
    }
    std::lock_guard lock(m_mutex);
    m_marks = std::move(*decoded);
}

void DeletionMarks::mark(const std::map<std::string, FileState>& deletions)
{
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [path, state] : deletions) {
            // A path already marked at another hash or version takes the newer state and counts as
            // a change; one marked at the same state adds nothing.
            auto [found, added] = m_marks.try_emplace(path, state);
            if (!added &&
                (found->second.hash != state.hash || found->second.version != state.version)) {
                found->second = state;
                added = true;
            }
            m_changed = m_changed || added;
        }
        if (!m_changed) {
            return;  // all of them on disk already
        }
    }
    write();
}

void DeletionMarks::clear(const std::vector<std::string>& paths)
{
    std::lock_guard lock(m_mutex);
    for (const std::string& path : paths) {
        // Erasing a path that has no mark leaves m_changed as it was.
        m_changed = m_marks.erase(path) > 0 || m_changed;
    }
}

std::map<std::string, FileState> DeletionMarks::all() const
{
    std::lock_guard lock(m_mutex);
    return m_marks;
}

std::map<std::string, FileState> DeletionMarks::atOrBelow(const std::string& path) const
{
    // The slash keeps "a/bc" out of what lies below "a/b", whose prefix is "a/b/".
    const std::string prefix = path.ends_with('/') ? path : path + "/";
    std::map<std::string, FileState> found;
    std::lock_guard lock(m_mutex);
    if (const auto at = m_marks.find(path); at != m_marks.end()) {
        found.insert(*at);
    }
    // Map order puts every key with the prefix in one run that starts at lower_bound.
    for (auto it = m_marks.lower_bound(prefix);
         it != m_marks.end() && it->first.starts_with(prefix); ++it) {
        found.insert(*it);
    }
    return found;
}

void DeletionMarks::writeIfChanged()
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_changed) {
            return;
        }
    }
    write();
}

void DeletionMarks::stopWriting()
{
    std::lock_guard fileLock(m_fileMutex);
    // Taking m_fileMutex first waits out a write under way and keeps the lock order of write().
    std::lock_guard lock(m_mutex);
    m_writing = false;
}

void DeletionMarks::write()
{
    std::lock_guard fileLock(m_fileMutex);
    std::string text;
    {
        std::lock_guard lock(m_mutex);
        if (!m_writing || !m_changed) {
            return;  // stopped, or a write that came in between took this one's text
        }
        try {
            text = LocalStateStore::encode(m_marks);
        } catch (const EncodingError&) {
            return;  // nothing stored is other than UTF-8
        }
        // Cleared before the file is written, so a change made meanwhile sets it again and goes
        // out with the next save.
        m_changed = false;
    }
    if (!AtomicFile::tryWrite(m_filePath, text)) {
        std::lock_guard lock(m_mutex);
        m_changed = true;  // the next save tries again
    }
}

}  // namespace corvane
