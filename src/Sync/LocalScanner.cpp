/*
 * Hashes the regular files of the sync folder and lists those below a folder, both through one
 * shared walk (walkFiles) that applies the same skipping rules to each. scanLocalFiles can reuse a
 * hash cache: a file whose lstat look matches its record is not read, what is read is recorded,
 * and the cache is then trimmed to the files found. The static helpers flatten a server folder
 * tree depth first, by copy or by move, and createLocalFolders makes local folders for a tree's
 * checked paths.
 */
#include "Sync/LocalScanner.h"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>

#include "Platform/Unicode.h"
#include "Sync/ContentHash.h"
#include "Sync/HashCache.h"

namespace corvane {

LocalScanner::LocalScanner(SyncPaths paths) : m_paths(std::move(paths)) {}

LocalScan LocalScanner::scanLocalFiles(const Report& onSkipped, HashCache* hashes) const
{
    LocalScan scan;
    walkFiles(m_paths.syncDir(), onSkipped,
              [&](const std::string& path, const std::filesystem::path& file) {
                  struct stat status {};
                  // A cache hit needs lstat to succeed; without a cache, or when lstat fails, the
                  // file is always read.
                  if (hashes && ::lstat(file.c_str(), &status) == 0) {
                      if (auto known = hashes->find(path, FileLook::of(status))) {
                          scan.hashes.emplace(path, std::move(*known));
                          return;
                      }
                  }
                  try {
                      // The time is taken before the read, so it comes before the content that
                      // gets recorded.
                      const auto taken = hashes ? hashes->now() : decltype(hashes->now()){};
                      std::string hash = hashFile(file, &status);
                      // Counts only real reads: cache hits and files that fail to read add
                      // nothing.
                      ++scan.filesRead;
                      if (hashes) {
                          hashes->record(path, FileLook::of(status), hash, taken);
                      }
                      scan.hashes.emplace(path, std::move(hash));
                  } catch (const std::exception&) {
                      // A file that cannot be read now is left out; the next cycle sees it.
                  }
              });
    if (hashes) {
        // Files that failed to read are missing from scan.hashes, so their records are dropped as
        // well.
        hashes->keepOnly(scan.hashes);
    }
    return scan;
}

std::vector<std::string> LocalScanner::filesBelow(const std::string& folder,
                                                  const Report& onSkipped) const
{
    std::vector<std::string> paths;
    walkFiles(
        m_paths.localPath(folder), onSkipped,
        [&](const std::string& path, const std::filesystem::path&) { paths.push_back(path); });
    return paths;
}

void LocalScanner::walkFiles(
    const std::filesystem::path& root, const Report& onSkipped,
    const std::function<void(const std::string& path, const std::filesystem::path& file)>& visit)
    const
{
    namespace fs = std::filesystem;
    std::error_code error;
    // A root that cannot be opened (missing, say) visits nothing; unreadable subfolders are
    // skipped rather than ending the walk.
    fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied,
                                          error);
    if (error) {
        return;
    }
    for (const fs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
        // An error while advancing ends the walk; whatever was visited before it stays in the
        // result.
        if (error) {
            break;
        }
        const fs::directory_entry& entry = *walk;
        const std::string name = entry.path().filename().string();
        // Only the entry's own name is tested, so for a hidden folder its whole subtree is skipped
        // by this one check.
        if (name.starts_with('.')) {
            walk.disable_recursion_pending();  // nothing below a hidden folder is synced
            continue;
        }
        const auto relative = m_paths.relativePath(entry.path().string());
        // An entry that maps to no sync-relative path is skipped without a report.
        if (!relative) {
            continue;
        }
        if (!Unicode::isValidUTF8(name)) {
            // A folder with such a name gives one report, and nothing below it is visited.
            walk.disable_recursion_pending();
            onSkipped("/" + *relative, "name is not valid UTF-8");
            continue;
        }
        std::error_code statusError;
        // symlink_status does not follow links, so a link to a regular file is skipped too.
        const fs::file_status status = entry.symlink_status(statusError);
        if (statusError || !fs::is_regular_file(status)) {
            continue;  // folders are walked, links and special files are not synced
        }
        visit("/" + *relative, entry.path());
    }
}

bool LocalScanner::isGone(const std::string& path) const
{
    struct stat info {};
    // errno is read only when lstat fails; any other error, such as EACCES, gives false.
    return ::lstat(m_paths.localPath(path).c_str(), &info) != 0 &&
           (errno == ENOENT || errno == ENOTDIR);
}

std::vector<FileInfo> LocalScanner::collectFiles(const FolderTree& tree)
{
    std::vector<FileInfo> files = tree.files.value_or(std::vector<FileInfo>{});
    if (tree.children) {
        for (const FolderTree& child : *tree.children) {
            std::vector<FileInfo> below = collectFiles(child);
            files.insert(files.end(), std::make_move_iterator(below.begin()),
                         std::make_move_iterator(below.end()));
        }
    }
    return files;
}

void LocalScanner::moveFiles(FolderTree&& tree, std::vector<FileInfo>& files)
{
    if (tree.files) {
        files.insert(files.end(), std::make_move_iterator(tree.files->begin()),
                     std::make_move_iterator(tree.files->end()));
        tree.files.reset();
    }
    if (tree.children) {
        for (FolderTree& child : *tree.children) {
            moveFiles(std::move(child), files);
        }
        tree.children.reset();
    }
}

void LocalScanner::createLocalFolders(const FolderTree& tree, bool skipSelf,
                                      const Report& onRefused) const
{
    // An empty path makes nothing for this tree, but its children are still created.
    if (!skipSelf && !tree.path.empty()) {
        const auto checked = m_paths.checkRemotePath(tree.path);
        if (checked.path) {
            std::error_code ignored;  // an existing folder, or one that cannot be made, is fine
            std::filesystem::create_directories(m_paths.localPath(*checked.path), ignored);
        } else {
            onRefused(tree.path, checked.refusal);
        }
    }
    if (tree.children) {
        for (const FolderTree& child : *tree.children) {
            createLocalFolders(child, false, onRefused);
        }
    }
}

}  // namespace corvane
