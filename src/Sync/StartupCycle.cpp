#include "Sync/StartupCycle.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <sys/stat.h>

#include "API/APIClient.h"
#include "Logging/FileLogger.h"
#include "Platform/Error.h"
#include "Platform/Task.h"
#include "Sync/ContentHash.h"
#include "Sync/FolderResolver.h"
#include "Sync/HashCache.h"
#include "Sync/LocalStateStore.h"
#include "Sync/SelectiveSyncManager.h"
#include "Sync/Transfers.h"
#include "Sync/TreeFetches.h"

namespace corvane {
namespace {

void logSyncError(const std::string& path, const std::string& error)
{
    FileLogger::shared().error("sync", "sync error", {{"path", path}, {"error", error}});
}

void logRefusedPath(const std::string& path, const std::string& reason)
{
    logSyncError(path, "refused server path: " + reason);
}

enum class NameHolder { none, folder, file };

// What holds the name `local` of a file missing here: a folder at it, a file on its way (where
// a folder of its should be), or nothing.
NameHolder holderOf(const std::filesystem::path& local)
{
    struct stat info {};
    if (::lstat(local.c_str(), &info) == 0) {
        return S_ISDIR(info.st_mode) ? NameHolder::folder : NameHolder::none;
    }
    return errno == ENOTDIR ? NameHolder::file : NameHolder::none;
}

}  // namespace

StartupCycle::StartupCycle(SyncContext context, std::size_t maxInFlight,
                           std::function<bool()> keepGoing)
    : m_context(std::move(context)), m_scanner(m_context.paths), m_maxInFlight(maxInFlight),
      m_keepGoing(std::move(keepGoing)), m_localChanges(m_context)
{
}

StartupCycle::RemoteFiles
StartupCycle::fetchRemoteFiles(const std::vector<std::string>& folderIDs) const
{
    std::vector<FileInfo> remoteFiles;
    const auto refused = [](const std::string& path, const std::string& reason) {
        logRefusedPath(path, reason);
    };
    TreeFetches trees(m_context.apiClient, folderIDs);
    for (const std::string& folderId : folderIDs) {
        FolderTree tree = trees.next();
        // A tree that failed to load at start still teaches the resolver its folders.
        m_context.folderResolver->indexTree(tree);
        m_scanner.createLocalFolders(tree, m_context.folderResolver->isRootFolder(folderId),
                                     refused);
        LocalScanner::moveFiles(std::move(tree), remoteFiles);
    }
    RemoteFiles accepted;
    accepted.total = remoteFiles.size();
    // Sorted out in place: with a large account, a second list of every record would double
    // what the cycle holds.
    accepted.files = m_context.folderResolver->normalizeFilePaths(std::move(remoteFiles));
    std::size_t kept = 0;
    for (FileInfo& file : accepted.files) {
        auto checked = m_context.paths.checkRemotePath(file.path);
        if (!checked.path) {
            logRefusedPath(file.path, checked.refusal);
            accepted.unknownFolders.insert(folderOfRefused(file));
            continue;
        }
        file.path = std::move(*checked.path);
        if (&file != &accepted.files[kept]) {
            accepted.files[kept] = std::move(file);
        }
        ++kept;
    }
    accepted.files.resize(kept);
    accepted.files.shrink_to_fit();
    return accepted;
}

std::string StartupCycle::folderOfRefused(const FileInfo& file) const
{
    // The record's folder bounds the file it stands for. Without a folder of its own (the root,
    // or one not known) it may stand for any file.
    const auto folder = m_context.folderResolver->getFolderByID(file.folderId);
    if (m_context.folderResolver->isRootFolder(file.folderId) || !folder) {
        return "/";
    }
    const auto checked = m_context.paths.checkRemotePath(folder->path);
    return checked.path ? *checked.path : "/";
}

void StartupCycle::run(const std::vector<std::string>& folderIDs)
{
    const auto started = std::chrono::steady_clock::now();
    FileLogger::shared().info("sync", "sync cycle started");

    const RemoteFiles remote = fetchRemoteFiles(folderIDs);
    const std::vector<FileInfo>& remoteFiles = remote.files;
    HashCache& hashes = m_context.state->hashCache();
    const LocalScan scan = m_scanner.scanLocalFiles(
        [](const std::string& path, const std::string& reason) {
            FileLogger::shared().warn("sync", "file skipped", {{"path", path}, {"reason", reason}});
        },
        &hashes);
    hashes.requestWrite();  // what the scan read is kept, also should the cycle not end
    const auto& localFiles = scan.hashes;
    FileLogger::shared().debug("sync", "trees scanned",
                               {{"remote_files", remote.total},
                                {"local_files", localFiles.size()},
                                {"files_read", scan.filesRead}});

    auto diff = computeDiff(localFiles, remoteFiles,
                            [this](const std::string& path) { return m_context.state->get(path); });
    keepMarkedDeletions(remoteFiles, diff);
    std::size_t counts[4] = {};
    for (const DiffEntry& entry : diff) {
        ++counts[static_cast<int>(entry.action)];
    }
    FileLogger::shared().info("sync", "diff computed",
                              {{"uploads", counts[static_cast<int>(DiffAction::upload)]},
                               {"downloads", counts[static_cast<int>(DiffAction::download)]},
                               {"deletes", counts[static_cast<int>(DiffAction::deleteLocal)]},
                               {"conflicts", counts[static_cast<int>(DiffAction::conflict)]}});

    for (const FileInfo& file : remoteFiles) {
        m_remotePaths.emplace(file.path, file.hash);
    }
    findHeldNames(diff);
    recordAgreement(localFiles, remoteFiles);
    forgetFetchedAgain(localFiles, diff);
    std::vector<DiffEntry> entries = dropExcluded(diff);
    // The file a refused record stands for is not known: that the server seems to lack a file in
    // the record's folder is then no ground for deleting the local copy.
    const auto removed = std::erase_if(entries, [&](const DiffEntry& entry) {
        return entry.action == DiffAction::deleteLocal &&
               std::any_of(remote.unknownFolders.begin(), remote.unknownFolders.end(),
                           [&](const std::string& folder) {
                               return folder == "/" || entry.path.starts_with(folder + "/");
                           });
    });
    if (removed > 0) {
        FileLogger::shared().warn("sync", "local deletions skipped", {{"count", removed}});
    }
    executeEntries(std::move(entries));
    m_context.state->save();

    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    FileLogger::shared().info("sync", "sync cycle complete", {{"duration_ms", elapsed.count()}});
}

void StartupCycle::keepMarkedDeletions(const std::vector<FileInfo>& remoteFiles,
                                       std::vector<DiffEntry>& diff) const
{
    // Deletions seen before the last engine stopped, or the process died, that the server has
    // not confirmed. A file missing here for no marked reason (a disk not mounted, a deletion
    // made while nothing watched) is fetched again. A marked one is not while the server holds
    // the version that was deleted: the local intake sends its deletion after the cycle. A
    // version the server got since is another device's edit, and is fetched.
    const auto standing = m_context.state->settleMarks(
        "/", [this](const std::string& path) { return m_scanner.isGone(path); });
    if (standing.empty()) {
        return;
    }
    std::map<std::string, const FileInfo*> remoteByPath;
    for (const FileInfo& file : remoteFiles) {
        remoteByPath[file.path] = &file;
    }
    std::set<std::string> owed;
    std::vector<std::string> settled;
    for (const auto& [path, mark] : standing) {
        const auto remote = remoteByPath.find(path);
        if (remote != remoteByPath.end() && remote->second->hash == mark.hash &&
            remote->second->version <= mark.version &&
            !m_context.selectiveSyncManager->isExcluded(path)) {
            owed.insert(path);
        } else {
            settled.push_back(path);
        }
    }
    m_context.state->deletionMarks().clear(settled);  // written with the cycle's save
    std::erase_if(diff, [&](const DiffEntry& entry) {
        return entry.action == DiffAction::download && owed.contains(entry.path);
    });
}

void StartupCycle::recordAgreement(const std::map<std::string, std::string>& localFiles,
                                   const std::vector<FileInfo>& remoteFiles) const
{
    // Files that agree on both sides are remembered, so that a later deletion on either side
    // is taken for a deletion and not for a new file.
    for (const FileInfo& remote : remoteFiles) {
        const auto local = localFiles.find(remote.path);
        if (local == localFiles.end() || local->second != remote.hash) {
            continue;
        }
        const auto stored = m_context.state->get(remote.path);
        if (!stored || stored->hash != remote.hash || stored->version != remote.version) {
            m_context.state->set(remote.path,
                                 FileState{remote.hash, remote.version, currentStateTime()});
        }
    }
}

void StartupCycle::forgetFetchedAgain(const std::map<std::string, std::string>& localFiles,
                                      const std::vector<DiffEntry>& diff) const
{
    // A stored file that is missing here is fetched again, not deleted on the server: its
    // record no longer stands for a file here. Kept, it would make a later rescan of its folder
    // (a download that fails, a folder left out of sync until now) send a deletion.
    // A file replaced here keeps its record, for its deletion on the server.
    for (const DiffEntry& entry : diff) {
        const auto held = m_heldNames.find(entry.path);
        const bool replaced = held != m_heldNames.end() && held->second == HeldName::replaced;
        if (entry.action == DiffAction::download && !localFiles.contains(entry.path) && !replaced) {
            m_context.state->remove(entry.path);
        }
    }
}

void StartupCycle::findHeldNames(const std::vector<DiffEntry>& diff)
{
    // A name held by something of the other type is the user's doing where the server still
    // holds the stored version: the file was replaced here. Mere absence is no such proof.
    for (const DiffEntry& entry : diff) {
        if (entry.action != DiffAction::download) {
            continue;
        }
        const NameHolder holder = holderOf(m_context.paths.localPath(entry.path));
        if (holder == NameHolder::none) {
            continue;
        }
        const auto stored = m_context.state->get(entry.path);
        if (stored && stored->hash == entry.remoteFile->hash) {
            m_heldNames.emplace(entry.path, HeldName::replaced);
        } else if (holder == NameHolder::folder &&
                   !m_context.transfers->clearEmptyFolder(entry.path)) {
            // An empty folder gives way and the download goes ahead; one with files stays.
            m_heldNames.emplace(entry.path, HeldName::byFolder);
        }
    }
}

void StartupCycle::settleHeldName(const DiffEntry& entry, HeldName held) const
{
    if (held == HeldName::replaced) {
        m_localChanges.deleteReplaced(entry.path);
        return;
    }
    const std::string& hash = entry.remoteFile->hash;
    if (copyOnServer(entry.path, hash)) {
        return;  // kept beside at an earlier start; this cycle brings it here
    }
    const auto copy =
        m_context.transfers->keepBesideFolder(entry.path, hash, [this](const std::string& path) {
            return m_remotePaths.count(path) > 0;
        });
    if (copy) {
        // Sent now, as the cycle's conflict copies are.
        m_context.transfers->uploadFile(*copy, hash, std::nullopt);
    }
}

bool StartupCycle::copyOnServer(const std::string& path, const std::string& hash) const
{
    const std::string name = lastPathComponent(path);
    const std::string folder = path.substr(0, path.size() - name.size());
    return std::any_of(m_remotePaths.begin(), m_remotePaths.end(), [&](const auto& remote) {
        const auto& [remotePath, remoteHash] = remote;
        return remoteHash == hash && remotePath.starts_with(folder) &&
               remotePath.find('/', folder.size()) == std::string::npos &&
               isConflictCopyName(remotePath.substr(folder.size()), name);
    });
}

std::vector<DiffEntry> StartupCycle::dropExcluded(std::vector<DiffEntry> entries) const
{
    std::vector<DiffEntry> kept;
    for (DiffEntry& entry : entries) {
        if (m_context.selectiveSyncManager->isExcluded(entry.path)) {
            m_context.transfers->updateBadge(entry.path, SyncBadge::ignored);
        } else {
            kept.push_back(std::move(entry));
        }
    }
    return kept;
}

void StartupCycle::executeEntries(std::vector<DiffEntry> entries) const
{
    std::vector<Task::Work> work;
    work.reserve(entries.size());
    // The engine's own work: entries left over once it is gone are dropped.
    const std::weak_ptr<const void> engine = m_context.holdEngine();
    for (DiffEntry& entry : entries) {
        work.push_back([this, engine, entry = std::move(entry)] {
            const auto held = engine.lock();
            if (!held) {
                return;
            }
            try {
                executeDiff(entry);
            } catch (const std::exception& error) {
                logSyncError(entry.path, error.what());
            }
        });
    }
    BoundedTaskGroup(m_maxInFlight).run(std::move(work), m_keepGoing);
}

void StartupCycle::executeDiff(const DiffEntry& entry) const
{
    switch (entry.action) {
    case DiffAction::upload:
        m_context.transfers->uploadFile(entry.path, *entry.localHash, entry.remoteFile);
        break;
    case DiffAction::download:
        if (const auto held = m_heldNames.find(entry.path); held != m_heldNames.end()) {
            settleHeldName(entry, held->second);
        } else {
            m_context.transfers->downloadFile(*entry.remoteFile, false);
        }
        break;
    case DiffAction::conflict: {
        // Named clear of the server's files too: another device's copy made in the same
        // second may not be here yet, and the cycle would later download it over this one.
        const std::string copy = m_context.transfers->downloadFile(
            *entry.remoteFile, true,
            [this](const std::string& path) { return m_remotePaths.count(path) > 0; });
        m_context.transfers->uploadFile(entry.path, *entry.localHash, entry.remoteFile);
        // Sent now rather than after the cycle, when the watcher's events are handled: the
        // other devices get it sooner, and the server holds its content already. A file of its
        // own: its failure leaves the local version's upload standing.
        try {
            m_context.transfers->uploadFile(copy, entry.remoteFile->hash, std::nullopt);
        } catch (const std::exception& error) {
            logSyncError(copy, error.what());
        }
        break;
    }
    case DiffAction::deleteLocal:
        deleteIfUnchanged(entry);
        break;
    }
}

void StartupCycle::deleteIfUnchanged(const DiffEntry& entry) const
{
    // Looked at again just before removing: an edit made since the scan is uploaded instead.
    std::string currentHash;
    try {
        currentHash = hashFile(m_context.paths.localPath(entry.path));
    } catch (const FileError& error) {
        if (error.errorNumber() != ENOENT && error.errorNumber() != ENOTDIR) {
            throw;  // not known to be unchanged, nor gone: it stays
        }
        m_context.transfers->forgetLocalFile(entry.path);  // already gone
        return;
    }
    const auto stored = m_context.state->get(entry.path);
    if (stored && stored->hash == currentHash) {
        // Refused when edited just now: the edit's own file event uploads it after the cycle.
        m_context.transfers->deleteLocalFileIfUnchanged(entry.path, stored->hash);
    } else {
        m_context.transfers->uploadFile(entry.path, currentHash, std::nullopt);
    }
}

}  // namespace corvane
