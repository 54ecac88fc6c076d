/*
 * Tests UserDefaults, a key-value store kept as one JSON object in the fixture's file. It covers
 * typed reads that refuse other types, values that outlive the instance and reach the file without
 * a flush, and the shared instances and refused suite names. It also covers a corrupt file being
 * moved aside under a free ".corrupt" name before it is replaced, and a FIFO read without
 * blocking. Finally, it covers two instances of one file that keep each other's keys when they
 * write.
 */
#include "Platform/UserDefaults.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Paths.h"
#include "Platform/UserDefaultsFixture.h"
#include "support/FileContents.h"
#include "support/PollUntil.h"

namespace corvane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using StringDictionary = UserDefaults::StringDictionary;

class UserDefaultsTest : public test::UserDefaultsFixture {};

// Looks at the file until another writer's change is read: a read that took long (a loaded
// machine) holds the next one back for a pause.
void synchronizeFully(UserDefaults& defaults)
{
    // Calls synchronize until it returns true, which here is taken as having read another writer's
    // change.
    test::pollUntil([&] { return defaults.synchronize(); });
}

TEST_F(UserDefaultsTest, TypedReadsRefuseOtherTypes)
{
    // Each optional holds what the typed read of the same name must return; nullopt means the read
    // is refused.
    struct Case {
        json stored;
        std::optional<std::string> string;
        std::optional<std::int64_t> integer;
        std::optional<bool> boolean;
        std::optional<std::vector<std::string>> array;
        std::optional<StringDictionary> dictionary;
    };
    // Numbers are truncated toward zero for integer reads: 102400.9 gives 102400 and -2.5 gives
    // -2. 1e300 and the largest uint64 are refused because they lie outside int64. The text "123"
    // is not an integer, and a single non-text element refuses the whole array or object.
    const Case cases[] = {
        {"text", "text", {}, {}, {}, {}},
        {"123", "123", {}, {}, {}, {}},
        {42, {}, 42, {}, {}, {}},
        {-7, {}, -7, {}, {}, {}},
        {102400.9, {}, 102400, {}, {}, {}},
        {-2.5, {}, -2, {}, {}, {}},
        {1e300, {}, {}, {}, {}, {}},
        {18446744073709551615ULL, {}, {}, {}, {}, {}},
        {true, {}, {}, true, {}, {}},
        {false, {}, {}, false, {}, {}},
        {nullptr, {}, {}, {}, {}, {}},
        {json::array(), {}, {}, {}, std::vector<std::string>{}, {}},
        {json::array({"a", "b"}), {}, {}, {}, std::vector<std::string>{"a", "b"}, {}},
        {json::array({"a", 1}), {}, {}, {}, {}, {}},
        {json::object(), {}, {}, {}, {}, StringDictionary{}},
        {json{{"a", "1"}, {"b", "2"}}, {}, {}, {}, {}, StringDictionary{{"a", "1"}, {"b", "2"}}},
        {json{{"a", "1"}, {"b", 2}}, {}, {}, {}, {}, {}},
    };
    UserDefaults defaults(suiteFile());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.dump());
        // The same key is overwritten for each case, and contains stays true even when every typed
        // read refuses the value.
        defaults.setJSON("key", c.stored);
        EXPECT_TRUE(defaults.contains("key"));
        EXPECT_EQ(defaults.string("key"), c.string);
        EXPECT_EQ(defaults.integer("key"), c.integer);
        EXPECT_EQ(defaults.boolean("key"), c.boolean);
        EXPECT_EQ(defaults.stringArray("key"), c.array);
        EXPECT_EQ(defaults.stringDictionary("key"), c.dictionary);
    }
    EXPECT_FALSE(defaults.contains("missing"));
    EXPECT_EQ(defaults.string("missing"), std::nullopt);
    EXPECT_EQ(defaults.integer("missing"), std::nullopt);
}

TEST_F(UserDefaultsTest, ValuesSurviveANewInstanceAndRemoveDeletesTheKey)
{
    {
        UserDefaults defaults(suiteFile());
        defaults.setString("serverURL", "http://localhost:8080");
        defaults.setInteger("uploadBandwidthLimit", 512000);
        defaults.setBool("setupDone", true);
        defaults.setStringArray("selectiveSyncExcluded", {"/Photos", "/Work/Old"});
        defaults.setStringDictionary("map", {{"/a", "synced"}});
        defaults.setString("gone", "soon");
        // Removing the key before destruction keeps it out of the file altogether.
        defaults.remove("gone");
    }  // destruction writes
    UserDefaults reopened(suiteFile());
    EXPECT_EQ(reopened.string("serverURL"), "http://localhost:8080");
    EXPECT_EQ(reopened.integer("uploadBandwidthLimit"), 512000);
    EXPECT_EQ(reopened.boolean("setupDone"), true);
    EXPECT_EQ(reopened.stringArray("selectiveSyncExcluded"),
              (std::vector<std::string>{"/Photos", "/Work/Old"}));
    EXPECT_EQ(reopened.stringDictionary("map"), (StringDictionary{{"/a", "synced"}}));
    EXPECT_FALSE(reopened.contains("gone"));
    // The file is plain JSON and nothing temporary is left beside it.
    EXPECT_TRUE(json::parse(test::fileContents(suiteFile())).is_object());
    // The folder may hold only the settings file, so no temporary file from writing can remain.
    int files = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(suiteFile().parent_path())) {
        ++files;
    }
    EXPECT_EQ(files, 1);
}

TEST_F(UserDefaultsTest, SharedInstancesLiveUnderTheConfigFolder)
{
    EXPECT_EQ(UserDefaults::standard()->file(), Paths::config() / "com.corvane.app.json");
    const auto group = UserDefaults::suite("group.com.corvane.app");
    ASSERT_TRUE(group);
    EXPECT_EQ(group->file(), Paths::config() / "group.com.corvane.app.json");
    // A second call with the same name returns the same shared instance.
    EXPECT_EQ(UserDefaults::suite("group.com.corvane.app"), group);
    for (const char* refused : {"", ".hidden", "../escape", "a/b"}) {
        EXPECT_EQ(UserDefaults::suite(refused), nullptr) << refused;
    }
}

TEST_F(UserDefaultsTest, WritesReachTheFileWithoutAnExplicitFlush)
{
    UserDefaults writer(suiteFile());
    writer.setString("syncDir", "/home/u/Corvane");
    // Polls for up to five seconds with a fresh reader every 2 ms, since nothing here waits for
    // the write.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::optional<std::string> seen;
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(suiteFile())) {
            seen = UserDefaults(suiteFile()).string("syncDir");
            if (seen) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(seen, "/home/u/Corvane");
}

TEST_F(UserDefaultsTest, CorruptFileReadsAsEmptyAndIsKeptAsideBeforeItIsReplaced)
{
    const struct {
        const char* name;
        const char* text;
    } cases[] = {{"garbage", "{\"serverURL\": \"http://x"}, {"not an object", "[1, 2, 3]"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the folder stops the first case's ".corrupt" copy from pushing the second
        // case's copy to another name.
        std::filesystem::remove_all(suiteFile().parent_path());
        test::writeFileContents(suiteFile(), c.text);
        {
            UserDefaults defaults(suiteFile());
            EXPECT_FALSE(defaults.contains("serverURL"));
            // A flush with nothing set must leave the corrupt file alone. Only the setString below
            // leads to it being moved aside and replaced.
            defaults.flush();
            EXPECT_EQ(test::fileContents(suiteFile()), c.text)
                << "a read alone must not replace it";
            defaults.setString("serverURL", "http://new");
        }
        const std::filesystem::path aside = suiteFile().string() + ".corrupt";
        EXPECT_EQ(test::fileContents(aside), c.text);
        EXPECT_EQ(UserDefaults(suiteFile()).string("serverURL"), "http://new");
    }
}

TEST_F(UserDefaultsTest, AFifoAtTheNameReadsAsEmptyWithoutWaitingForAWriter)
{
    std::filesystem::create_directories(suiteFile().parent_path());
    // Opening a FIFO for reading blocks until a writer opens it. The read runs on another thread,
    // so a hang shows up as a timeout.
    ASSERT_EQ(::mkfifo(suiteFile().c_str(), 0600), 0);
    auto read = std::async(std::launch::async,
                           [&] { return UserDefaults(suiteFile()).contains("serverURL"); });
    const bool returned = read.wait_for(5s) == std::future_status::ready;
    if (!returned) {
        // Lets the reader go, so that the test fails instead of hanging.
        const int writer = ::open(suiteFile().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ::close(writer);
    }
    EXPECT_TRUE(returned);
    // The FIFO reads as empty, so the key is absent.
    EXPECT_FALSE(read.get());
}

TEST_F(UserDefaultsTest, SecondCorruptFileDoesNotReplaceTheFirstCopy)
{
    const std::filesystem::path aside = suiteFile().string() + ".corrupt";
    // Each pass writes a corrupt file, then sets a value through a fresh instance that is
    // destroyed at the end of the pass. The first copy takes ".corrupt"; the second finds that
    // name taken and takes ".corrupt.1".
    for (const char* text : {"first {", "second {"}) {
        test::writeFileContents(suiteFile(), text);
        UserDefaults defaults(suiteFile());
        defaults.setBool("setupDone", false);
    }
    EXPECT_EQ(test::fileContents(aside), "first {");
    EXPECT_EQ(test::fileContents(aside.string() + ".1"), "second {");
}

TEST_F(UserDefaultsTest, CorruptFileThatCannotBeKeptAsideIsNotReplaced)
{
    // Every name it could be kept under is taken.
    const std::string aside = suiteFile().string() + ".corrupt";
    // With ".corrupt" and ".corrupt.1" through ".corrupt.99" all present, the copy has nowhere to
    // go. The write is therefore refused and the file stays as it was.
    test::writeFileContents(aside, "taken");
    for (int i = 1; i < 100; ++i) {
        test::writeFileContents(aside + "." + std::to_string(i), "taken");
    }
    test::writeFileContents(suiteFile(), "precious {");
    UserDefaults defaults(suiteFile());
    defaults.setString("serverURL", "http://new");
    defaults.flush();
    EXPECT_EQ(test::fileContents(suiteFile()), "precious {");
    EXPECT_EQ(defaults.string("serverURL"), "http://new");  // kept in memory

    // Once a name is free again, the next write keeps the file there and replaces it.
    std::filesystem::remove(aside + ".42");
    // With ".corrupt.42" now the only free name, this write keeps the file there. It then writes
    // both the earlier unsaved serverURL and setupDone.
    defaults.setBool("setupDone", true);
    defaults.flush();
    EXPECT_EQ(test::fileContents(aside + ".42"), "precious {");
    UserDefaults reader(suiteFile());
    EXPECT_EQ(reader.string("serverURL"), "http://new");
    EXPECT_EQ(reader.boolean("setupDone"), true);
}

TEST_F(UserDefaultsTest, TwoWritersOfOneFileKeepEachOthersKeys)
{
    UserDefaults first(suiteFile());
    UserDefaults second(suiteFile());
    // Each flush keeps keys another writer saved: second's flush keeps first's serverURL, and
    // first's later flush keeps second's syncDir.
    first.setString("serverURL", "http://a");
    first.flush();
    second.setString("syncDir", "/b");
    second.flush();
    first.setBool("setupDone", true);
    first.flush();

    UserDefaults reader(suiteFile());
    EXPECT_EQ(reader.string("serverURL"), "http://a");
    EXPECT_EQ(reader.string("syncDir"), "/b");
    EXPECT_EQ(reader.boolean("setupDone"), true);

    // A reader picks up another writer's change and removal.
    synchronizeFully(second);
    EXPECT_EQ(second.boolean("setupDone"), true);
    first.remove("serverURL");
    first.flush();
    synchronizeFully(second);
    EXPECT_FALSE(second.contains("serverURL"));
}

TEST_F(UserDefaultsTest, UnsavedLocalChangeWinsOverAnotherWritersValue)
{
    UserDefaults first(suiteFile());
    UserDefaults second(suiteFile());
    first.setString("userEmail", "old@example.com");
    first.flush();
    // This unsaved value survives the synchronize that reads first's older value. It is later
    // written for first to read.
    second.setString("userEmail", "new@example.com");  // not yet written
    synchronizeFully(second);
    EXPECT_EQ(second.string("userEmail"), "new@example.com");
    second.flush();
    synchronizeFully(first);
    EXPECT_EQ(first.string("userEmail"), "new@example.com");
}

}  // namespace
}  // namespace corvane
