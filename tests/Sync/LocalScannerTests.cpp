/*
 * Tests LocalScanner, which turns a sync folder into a map from each relative path to its SHA-256
 * and reports the names it leaves out through a callback. With a HashCache it reads only the files
 * whose look changed since they were hashed. The tests also cover the static collectFiles and
 * createLocalFolders, which walk a FolderTree. Each test works in its own TempDir, and the helpers
 * here build scans, trees and folder listings for the expectations.
 */
#include "Sync/LocalScanner.h"

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Platform/Sha256.h"
#include "Sync/HashCache.h"
#include "support/FileContents.h"
#include "support/TempHome.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The keys come back in std::map order, so the expected vectors in these tests are written sorted,
// e.g. "/c.d/e.txt" before "/docs/a.txt".
std::vector<std::string> keysOf(const std::map<std::string, std::string>& map)
{
    std::vector<std::string> keys;
    for (const auto& [key, value] : map) {
        keys.push_back(key);
    }
    return keys;
}

// A scan and what it reported left out.
struct Scan {
    std::vector<std::string> files;
    std::vector<std::string> skipped;
};

// Called with only the skip callback. The reason given for each skip is dropped, and only the path
// is kept for the assertions.
Scan scan(const fs::path& syncDir)
{
    Scan result;
    const LocalScanner scanner{SyncPaths(syncDir)};
    result.files = keysOf(scanner
                              .scanLocalFiles([&](const std::string& path, const std::string&) {
                                  result.skipped.push_back(path);
                              })
                              .hashes);
    return result;
}

// A wall clock far enough ahead that every file a test writes is old enough to trust.
HashCache::WallClock trustingClock()
{
    // The lambda reads now() on each call, so it stays ten seconds ahead for the whole test.
    return [] { return std::chrono::system_clock::now() + std::chrono::seconds(10); };
}

TEST(LocalScannerTest, AScanReadsOnlyTheFilesThatChangedSinceTheyWereHashed)
{
    test::TempDir dir;
    const fs::path sync = dir.path() / "Sync";
    // All five files start with the same four bytes, so a later change shows only if the scanner
    // reads the file again.
    for (const char* name : {"edited", "timeKept", "replaced", "deleted", "same"}) {
        test::writeFileContents(sync / "docs" / name, "old!");
    }
    const LocalScanner scanner{SyncPaths(sync)};
    const auto ignore = [](const std::string&, const std::string&) {};
    const auto scanWith = [&](HashCache& cache) { return scanner.scanLocalFiles(ignore, &cache); };
    {
        HashCache cache(sync, trustingClock());
        // An empty cache reads all five files. The next scan reads none and still reports each
        // hash from the cache.
        EXPECT_EQ(scanWith(cache).filesRead, 5u);
        const LocalScan again = scanWith(cache);
        EXPECT_EQ(again.filesRead, 0u) << "nothing changed";
        EXPECT_EQ(again.hashes.at("/docs/same"), Sha256::of("old!"));
        // Persists the cache so that the fresh cache below, after load(), starts from these five
        // records.
        cache.write();
    }

    test::writeFileContents(sync / "docs/edited", "new!");
    // The content keeps its length and the modification time is put back, so the scanner must
    // notice this change by more than size and modification time.
    test::rewriteKeepingModificationTime(sync / "docs/timeKept", "new!");
    test::writeFileContents(sync / "docs/replacement", "new!");
    // The rename puts a new file under an old name.
    fs::rename(sync / "docs/replacement", sync / "docs/replaced");
    fs::remove(sync / "docs/deleted");
    HashCache cache(sync, trustingClock());
    cache.load();
    const LocalScan scan = scanWith(cache);
    // Three reads: edited, timeKept and replaced. "same" comes from the cache, and "deleted" no
    // longer exists.
    EXPECT_EQ(scan.filesRead, 3u);
    const std::map<std::string, std::string> expected{{"/docs/edited", Sha256::of("new!")},
                                                      {"/docs/replaced", Sha256::of("new!")},
                                                      {"/docs/same", Sha256::of("old!")},
                                                      {"/docs/timeKept", Sha256::of("new!")}};
    EXPECT_EQ(scan.hashes, expected);
    EXPECT_EQ(cache.size(), 4u) << "the deleted file's record is dropped";
    EXPECT_EQ(scanWith(cache).filesRead, 0u);

    cache.write();
    // Opening with in|out does not truncate, so this overwrites only the first byte of the cache
    // file and leaves it damaged.
    std::fstream(cache.filePath(), std::ios::binary | std::ios::in | std::ios::out) << "x";
    HashCache damaged(sync, trustingClock());
    damaged.load();
    const LocalScan full = scanWith(damaged);
    // Every surviving file is read again, and the hashes still match those of the trusted scan.
    EXPECT_EQ(full.filesRead, 4u) << "a damaged cache: every file is read";
    EXPECT_EQ(full.hashes, expected);
}

TEST(LocalScannerTest, AFileChangedWithinTheUntrustedWindowIsReadAtEveryScan)
{
    test::TempDir dir;
    const fs::path sync = dir.path() / "Sync";
    test::writeFileContents(sync / "young.txt", "just written");
    const LocalScanner scanner{SyncPaths(sync)};
    // The file was just written, so its modification time is within the untrusted window of the
    // real clock.
    HashCache cache(sync);  // the real clock: the file is too young to trust
    const auto ignore = [](const std::string&, const std::string&) {};
    EXPECT_EQ(scanner.scanLocalFiles(ignore, &cache).filesRead, 1u);
    // A write within the same tick of the file system's clock would leave its look as it is.
    const LocalScan scan = scanner.scanLocalFiles(ignore, &cache);
    EXPECT_EQ(scan.filesRead, 1u);
    EXPECT_EQ(scan.hashes.at("/young.txt"), Sha256::of("just written"));
    // A file too young to trust is hashed but never recorded, which is why each scan reads it
    // again.
    EXPECT_EQ(cache.size(), 0u);
}

// Hidden names are dropped at any depth, including .corvane, and they are not reported as skipped.
// "c.d" shows that a dot inside a name does not hide it, and an empty folder adds nothing.
TEST(LocalScannerTest, ScanTakesRegularFilesOutsideHiddenEntriesOnly)
{
    test::TempDir dir;
    const fs::path sync = dir.path() / "Sync";
    test::writeFileContents(sync / "docs/a.txt", "a");
    test::writeFileContents(sync / "docs/.hidden/b.txt", "b");
    test::writeFileContents(sync / ".git/config", "c");
    test::writeFileContents(sync / "x/.DS_Store", "d");
    test::writeFileContents(sync / "c.d/e.txt", "e");
    test::writeFileContents(sync / ".corvane/sync_state.json", "{}");
    fs::create_directories(sync / "empty");
    const Scan result = scan(sync);
    EXPECT_EQ(result.files, (std::vector<std::string>{"/c.d/e.txt", "/docs/a.txt"}));
    EXPECT_TRUE(result.skipped.empty());
}

TEST(LocalScannerTest, SymbolicLinksAreNotFollowed)
{
    test::TempDir dir;
    const fs::path sync = dir.path() / "Sync";
    const fs::path outside = dir.path() / "Outside";
    test::writeFileContents(outside / "private.txt", "not to be uploaded");
    test::writeFileContents(outside / "deep/more.txt", "nor this");
    test::writeFileContents(sync / "real.txt", "real");
    fs::create_directories(sync / "docs");
    fs::create_directory_symlink(outside, sync / "docs/outside-folder");
    fs::create_symlink(outside / "private.txt", sync / "outside-file.txt");
    fs::create_symlink(sync / "real.txt", sync / "inside-file.txt");
    fs::create_symlink(sync / "missing.txt", sync / "dangling.txt");
    const Scan result = scan(sync);
    // Links to files and folders outside, a link to a file inside, and a dangling link are all
    // left out. Only the regular file remains.
    EXPECT_EQ(result.files, std::vector<std::string>{"/real.txt"});
}

TEST(LocalScannerTest, NamesThatAreNotUtf8AreReportedOnceAndLeftOut)
{
    test::TempDir dir;
    const fs::path sync = dir.path() / "Sync";
    test::writeFileContents(sync / "bad\xff.txt", "x");
    test::writeFileContents(sync / "bad\xfe folder/one.txt", "y");
    test::writeFileContents(sync / "bad\xfe folder/two.txt", "z");
    test::writeFileContents(sync / "good.txt", "g");
    Scan result = scan(sync);
    EXPECT_EQ(result.files, std::vector<std::string>{"/good.txt"});
    std::sort(result.skipped.begin(), result.skipped.end());
    // The bad folder is reported once, as itself. Neither of its two files is reported or scanned.
    EXPECT_EQ(result.skipped, (std::vector<std::string>{"/bad\xfe folder", "/bad\xff.txt"}));
}

FileInfo file(const std::string& path)
{
    FileInfo info;
    info.path = path;
    return info;
}

// The id is "id" followed by the path, and the path fills two fields. Both lists are optional, so
// a nullopt list and an empty list can each be tested.
FolderTree tree(const std::string& path, std::optional<std::vector<FileInfo>> files,
                std::optional<std::vector<FolderTree>> children)
{
    return FolderTree{"id" + path, path, path, std::move(children), std::move(files)};
}

std::vector<std::string> pathsOf(const std::vector<FileInfo>& files)
{
    std::vector<std::string> paths;
    for (const FileInfo& info : files) {
        paths.push_back(info.path);
    }
    return paths;
}

TEST(LocalScannerTest, CollectFilesTakesOwnFilesFirstThenChildrenDepthFirst)
{
    struct Case {
        const char* name;
        FolderTree tree;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"no lists", tree("/A", std::nullopt, std::nullopt), {}},
        {"empty lists", tree("/A", std::vector<FileInfo>{}, std::vector<FolderTree>{}), {}},
        {"files only", tree("/A", std::vector{file("a1"), file("a2")}, std::nullopt), {"a1", "a2"}},
        {"nested",
         tree("/A", std::vector{file("a")},
              std::vector{tree("/A/B", std::vector{file("b")},
                               std::vector{tree("/A/B/C", std::vector{file("c")}, std::nullopt)}),
                          tree("/A/D", std::vector{file("d")}, std::nullopt)}),
         {"a", "b", "c", "d"}},
        {"only children hold files",
         tree("/A", std::nullopt, std::vector{tree("/A/B", std::vector{file("b")}, std::nullopt)}),
         {"b"}},
    };
    for (const Case& c : cases) {
        // "nested" gives a, b, c, d: a folder's own files first, then each child's whole subtree
        // before the next sibling.
        EXPECT_EQ(pathsOf(LocalScanner::collectFiles(c.tree)), c.expected) << c.name;
    }
}

// Every folder below `root`, relative to it.
std::vector<std::string> foldersBelow(const fs::path& root)
{
    std::vector<std::string> folders;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_directory()) {
            // Paths are relative to root, so they match the expectations such as "Photos/Trips".
            folders.push_back(entry.path().lexically_relative(root).string());
        }
    }
    std::sort(folders.begin(), folders.end());
    return folders;
}

// "Docs/Sub" has no leading slash and is still made inside the sync folder. An empty root path
// makes only its children. Refused paths are those escaping through "..", the .corvane folder,
// hidden names and empty segments. Each is reported in tree order with a reason that is not empty.
TEST(LocalScannerTest, CreateLocalFoldersFollowsEachFoldersOwnPath)
{
    struct Case {
        const char* name;
        FolderTree tree;
        bool skipSelf;
        std::vector<std::string> created;
        std::vector<std::string> refused;
    };
    const Case cases[] = {
        {"root skips itself",
         tree("/__root__", std::nullopt,
              std::vector{tree("/Photos", std::nullopt,
                               std::vector{tree("/Photos/Trips", std::nullopt, std::nullopt)})}),
         true,
         {"Photos", "Photos/Trips"},
         {}},
        {"a top-level folder and its child",
         tree("/Docs", std::nullopt, std::vector{tree("Docs/Sub", std::nullopt, std::nullopt)}),
         false,
         {"Docs", "Docs/Sub"},
         {}},
        {"empty path: only the children",
         tree("", std::nullopt, std::vector{tree("/Child", std::nullopt, std::nullopt)}),
         false,
         {"Child"},
         {}},
        {"refused paths create nothing",
         tree("/Docs", std::nullopt,
              std::vector{tree("/Docs/../../escaped", std::nullopt, std::nullopt),
                          tree("/.corvane/x", std::nullopt, std::nullopt),
                          tree("/Docs/.hidden", std::nullopt, std::nullopt),
                          tree("/Docs//gap", std::nullopt, std::nullopt),
                          tree("/Docs/ok", std::nullopt, std::nullopt)}),
         false,
         {"Docs", "Docs/ok"},
         {"/Docs/../../escaped", "/.corvane/x", "/Docs/.hidden", "/Docs//gap"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path sync = dir.path() / "Sync";
        fs::create_directories(sync);
        std::vector<std::string> refused;
        LocalScanner(SyncPaths(sync))
            .createLocalFolders(c.tree, c.skipSelf,
                                [&](const std::string& path, const std::string& reason) {
                                    // Every refusal must carry a reason.
                                    EXPECT_FALSE(reason.empty());
                                    refused.push_back(path);
                                });
        EXPECT_EQ(foldersBelow(sync), c.created);
        EXPECT_EQ(refused, c.refused);
        // The extra folder is Sync itself, so nothing was made beside it, for example by
        // "/Docs/../../escaped".
        EXPECT_EQ(foldersBelow(dir.path()).size(), c.created.size() + 1) << "outside the folder";
    }
}

}  // namespace
}  // namespace corvane
