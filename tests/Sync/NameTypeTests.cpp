// A name that is a file on one side and a folder on the other: replaced by the user here, or
// made so by another device.

#include <functional>

#include "Sync/SyncEngine.h"
#include "Sync/SyncEngineFixture.h"

namespace corvane::test {
namespace {

class NameTypeTest : public testing::Test, public SyncEngineFixture {
protected:
    NameTypeTest() : SyncEngineFixture({}, quick()) {}

    // Files whose name marks them as a conflict copy of `path`, with contents.
    static std::map<std::string, std::string>
    copiesOf(const std::map<std::string, std::string>& files, const std::string& path)
    {
        std::map<std::string, std::string> copies;
        for (const auto& [file, content] : files) {
            if (file.starts_with(conflictCopyPrefix(path))) {
                copies[file] = content;
            }
        }
        return copies;
    }

    // A change made after the ones before it has reached the server: they have too.
    void waitForQuiet()
    {
        const std::string content = "barrier " + std::to_string(++m_barriers);
        writeFile(local("/barrier.txt"), content);
        ASSERT_TRUE(waitUntil([&] { return serverHas("/barrier.txt", content); }));
    }

    // Moves the folder at `path` out of the sync folder and a new file in under its name, in
    // one quick step: both land in one batch of file events.
    void replaceFolderByFile(const std::string& path, const std::string& content)
    {
        writeFile(m_outside.path() / "new", content);
        fs::rename(local(path), m_outside.path() / ("old" + std::to_string(++m_moved)));
        fs::rename(m_outside.path() / "new", local(path));
    }

    void replaceFileByFolder(const std::string& path, const std::string& fileInside,
                             const std::string& content)
    {
        fs::remove(local(path));
        fs::create_directory(local(path));
        writeFile(local(path + fileInside), content);
    }

    struct Replacement {
        const char* name;
        std::map<std::string, std::string> before;  // synced first
        std::function<void(NameTypeTest&)> replace;
        std::map<std::string, std::string> after;  // then on the server
        std::vector<std::string> gone;             // then neither on the server nor stored
    };

    static std::vector<Replacement> replacements()
    {
        return {
            {"file by folder",
             {{"/a", "file a"}},
             [](NameTypeTest& test) { test.replaceFileByFolder("/a", "/b.txt", "b inside"); },
             {{"/a/b.txt", "b inside"}},
             {"/a"}},
            {"folder by file",
             {{"/x/1.txt", "one"}, {"/x/Sub/2.txt", "two"}},
             [](NameTypeTest& test) { test.replaceFolderByFile("/x", "x is a file"); },
             {{"/x", "x is a file"}},
             {"/x/1.txt", "/x/Sub/2.txt"}},
        };
    }

    // After the replacements, whatever way they were found: the server holds what is here, the
    // stored files are gone from it and from the state, and a later start has nothing to say.
    void expectReplaced(const std::vector<Replacement>& cases)
    {
        for (const Replacement& replacement : cases) {
            SCOPED_TRACE(replacement.name);
            for (const auto& [path, content] : replacement.after) {
                EXPECT_TRUE(waitUntil([&] { return serverHas(path, content); }))
                    << path << ": " << serverPaths();
            }
            for (const std::string& path : replacement.gone) {
                EXPECT_TRUE(waitUntil([&] { return serverLacks(path) && !storedState(path); }))
                    << path << ": " << serverPaths();
            }
        }
        for (const auto& engine : engines) {
            if (engine->isRunning()) {
                engine->stop();
            }
        }
        testing::internal::CaptureStdout();
        runCycle();
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(logFields(log, "sync error").empty()) << log;
        for (const Replacement& replacement : cases) {
            for (const std::string& path : replacement.gone) {
                EXPECT_TRUE(copiesOf(localContents(), path).empty()) << path;
            }
        }
        EXPECT_TRUE(errorsSoFar().empty()) << testing::PrintToString(errorsSoFar());
    }

    TempDir m_outside;
    int m_moved = 0;
    int m_barriers = 0;
};

TEST_F(NameTypeTest, ANameReplacedByTheOtherTypeWhileWatchedDeletesTheStoredFiles)
{
    const auto cases = replacements();
    startLive();
    for (const Replacement& replacement : cases) {
        for (const auto& [path, content] : replacement.before) {
            writeFile(local(path), content);
        }
    }
    for (const Replacement& replacement : cases) {
        for (const auto& [path, content] : replacement.before) {
            ASSERT_TRUE(waitUntil([&] { return serverHas(path, content); })) << path;
        }
    }
    waitForQuiet();
    for (const Replacement& replacement : cases) {
        replacement.replace(*this);
    }
    expectReplaced(cases);
}

TEST_F(NameTypeTest, ANameReplacedByTheOtherTypeWhileStoppedDeletesTheStoredFiles)
{
    const auto cases = replacements();
    for (const Replacement& replacement : cases) {
        for (const auto& [path, content] : replacement.before) {
            writeFile(local(path), content);
        }
    }
    runCycle();
    for (const Replacement& replacement : cases) {
        replacement.replace(*this);
    }
    runCycle();
    expectReplaced(cases);
}

// The server holds a version this device has not seen: the replacement here is no ground to
// delete it.
TEST_F(NameTypeTest, AReplacedNameKeepsAVersionTheServerGotMeanwhile)
{
    writeFile(local("/a"), "file a");
    writeFile(local("/x/1.txt"), "one");
    writeFile(local("/x/2.txt"), "two");
    runCycle();
    other->upload("/a", "newer a");
    other->upload("/x/1.txt", "newer one");
    replaceFileByFolder("/a", "/b.txt", "b inside");
    replaceFolderByFile("/x", "x is a file");

    testing::internal::CaptureStdout();
    runCycle();
    runCycle();
    const std::string log = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(serverHas("/a", "newer a"));
    EXPECT_TRUE(serverHas("/x/1.txt", "newer one"));
    EXPECT_TRUE(serverHas("/a/b.txt", "b inside"));
    EXPECT_TRUE(serverHas("/x", "x is a file"));
    EXPECT_TRUE(serverLacks("/x/2.txt")) << serverPaths();
    for (const char* path : {"/a", "/x/1.txt", "/x/2.txt"}) {
        EXPECT_FALSE(storedState(path)) << path;
    }
    // Beside the folder, once.
    const auto copies = copiesOf(localContents(), "/a");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies.begin()->second, "newer a");
    EXPECT_EQ(copiesOf(other->contents(), "/a"), copies);
    EXPECT_EQ(logFields(log, "name held by a folder").size(), 1u) << log;
}

// Another device made a file under the name of a folder here, once while this device was off
// and once while it ran: its content is kept beside the folder, in one copy however often the
// device starts, and the clash is told once.
TEST_F(NameTypeTest, AServerFileWhereAFolderIsGetsOneCopyAndOneReport)
{
    writeFile(local("/x/in.txt"), "in x");
    writeFile(local("/y/in.txt"), "in y");
    other->upload("/x", "their x");

    // No assertion ends the test while the log is captured: its message would go with the log.
    testing::internal::CaptureStdout();
    startLive();
    other->upload("/y", "their y");
    const auto copiesIn = [&](const std::map<std::string, std::string>& files) {
        return copiesOf(files, "/x").size() + copiesOf(files, "/y").size();
    };
    const bool kept = waitUntil([&] { return copiesIn(localContents()) == 2; }) &&
                      waitUntil([&] { return copiesIn(other->contents()) == 2; });
    engines.back()->stop();
    for (int start = 0; kept && start < 3; ++start) {
        runCycle();
    }
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(kept) << "local: " << testing::PrintToString(localContents())
                      << " server: " << serverPaths();

    for (const std::string& path : {std::string("/x"), std::string("/y")}) {
        SCOPED_TRACE(path);
        const auto copies = copiesOf(localContents(), path);
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(copies.begin()->second, "their " + path.substr(1));
        EXPECT_EQ(copiesOf(other->contents(), path), copies);
        EXPECT_EQ(readFile(local(path + "/in.txt")), "in " + path.substr(1));
        EXPECT_TRUE(serverHas(path, "their " + path.substr(1)));
        const auto reports = logFields(log, "name held by a folder");
        EXPECT_EQ(std::count_if(reports.begin(), reports.end(),
                                [&](const std::string& fields) {
                                    return fields.starts_with(" path=" + path + " ");
                                }),
                  1)
            << log;
    }
    EXPECT_TRUE(logFields(log, "sync error").empty()) << log;
    EXPECT_TRUE(errorsSoFar().empty()) << testing::PrintToString(errorsSoFar());
}

// A folder with nothing in it holds no one's data: the server's file of its name takes its
// place, at start and from a push, without a copy or a report.
TEST_F(NameTypeTest, AnEmptyFolderGivesWayToAServerFileOfItsName)
{
    fs::create_directories(local("/e/sub"));
    fs::create_directories(local("/f"));
    other->upload("/e", "their e");

    startLive();
    other->upload("/f", "their f");
    ASSERT_TRUE(waitUntil([&] {
        const auto files = localContents();
        return files.count("/e") > 0 && files.count("/f") > 0;
    })) << testing::PrintToString(localContents());

    EXPECT_EQ(readFile(local("/e")), "their e");
    EXPECT_EQ(readFile(local("/f")), "their f");
    EXPECT_TRUE(copiesOf(localContents(), "/e").empty());
    EXPECT_TRUE(copiesOf(localContents(), "/f").empty());
    EXPECT_TRUE(errorsSoFar().empty()) << testing::PrintToString(errorsSoFar());
}

}  // namespace
}  // namespace corvane::test
