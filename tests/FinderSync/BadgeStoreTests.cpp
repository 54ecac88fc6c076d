/*
 * Tests BadgeStore, which keeps a map from paths to sync badges under one key of a settings file.
 * The same file also holds plain UserDefaults values. A store and a UserDefaults built on one
 * shared SettingsFile see each other's changes at once. A store built from the file's path reads
 * only what is on disk, the way a separate process would. The tests cover entry edits and a
 * spoiled map, the store shared by a whole suite, the throttling of re-reads of a slow map,
 * persisted callbacks with tags and exceptions, and the rule that each write holds the compact
 * JSON of the whole suite.
 */
#include "FinderSync/BadgeStore.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/SettingsFile.h"
#include "Platform/UserDefaults.h"
#include "Platform/UserDefaultsFixture.h"
#include "support/FileContents.h"
#include "support/PollUntil.h"

namespace corvane {
namespace {

using nlohmann::json;
using StringDictionary = UserDefaults::StringDictionary;

// The badge map sits under the key SyncStateProvider uses, so store and provider read and write
// the same place.
constexpr const char* kKey = SyncStateProvider::kStateKey;

class BadgeStoreTest : public test::UserDefaultsFixture {};

TEST_F(BadgeStoreTest, EntriesChangeInPlace)
{
    // The map and the plain settings of one file, as the app group's suite holds them.
    const auto file = std::make_shared<SettingsFile>(suiteFile());
    BadgeStore badges(file);
    UserDefaults defaults(file);
    badges.setBadge("/a", SyncBadge::synced);
    badges.setBadge("/b", SyncBadge::error);
    // Writing /a a second time replaces its value; the map still holds two entries.
    badges.setBadge("/a", SyncBadge::syncing);
    EXPECT_EQ(defaults.stringDictionary(kKey),
              (StringDictionary{{"/a", "syncing"}, {"/b", "error"}}));
    EXPECT_EQ(badges.badge("/b"), SyncBadge::error);
    // A path that was never set gives nullopt, not a default badge.
    EXPECT_EQ(badges.badge("/c"), std::nullopt);

    // One foreign member spoils the whole map; the next entry write starts over.
    defaults.setJSON(kKey, json{{"/a", "synced"}, {"/n", 5}});
    // The value 5 is not a string, so the whole map reads as absent, even /a, whose value is
    // valid.
    EXPECT_EQ(badges.badge("/a"), std::nullopt);
    // Writing one entry into a spoiled map starts from empty, so /a is gone afterwards.
    badges.setBadge("/z", SyncBadge::ignored);
    EXPECT_EQ(defaults.stringDictionary(kKey), (StringDictionary{{"/z", "ignored"}}));

    defaults.setString(kKey, "not a dictionary");
    // setBadges over a value that is not a map replaces it with exactly the given entries.
    badges.setBadges({{"/x", SyncBadge::synced}, {"/y", SyncBadge::error}});
    EXPECT_EQ(defaults.stringDictionary(kKey),
              (StringDictionary{{"/x", "synced"}, {"/y", "error"}}));

    // clear removes the key altogether, while setBadges with an empty list (below) stores an empty
    // map.
    badges.clear();
    EXPECT_FALSE(defaults.contains(kKey));
    badges.setBadges({});
    EXPECT_EQ(defaults.stringDictionary(kKey), StringDictionary{});
}

TEST_F(BadgeStoreTest, TheSuitesStoreSharesTheSuitesSettingsInThisProcess)
{
    // The store is looked up by suite name; a name containing a slash gives no store, as the last
    // line shows.
    auto badges = BadgeStore::ofSuite(SyncStateProvider::kSuiteName);
    ASSERT_TRUE(badges);
    badges->setBadge("/sync/a", SyncBadge::error);
    // Seen at once, before any write of the file: one copy of the values in this process.
    const auto suite = UserDefaults::suite(SyncStateProvider::kSuiteName);
    // The badge is visible through the suite without any flush, because both share one copy of the
    // values.
    EXPECT_EQ(suite->stringDictionary(kKey), (StringDictionary{{"/sync/a", "error"}}));
    suite->setString(SyncStateProvider::kSyncDirKey, "/sync");
    // Flushing through the store also writes the suite's plain setting, since both live in one
    // file.
    badges->flush();
    // A reader built from the file path sees only what reached the disk.
    const UserDefaults reader(suite->file());
    EXPECT_EQ(reader.string(SyncStateProvider::kSyncDirKey), "/sync");
    EXPECT_EQ(reader.stringDictionary(kKey), (StringDictionary{{"/sync/a", "error"}}));
    EXPECT_FALSE(BadgeStore::ofSuite("a/b"));
}

TEST_F(BadgeStoreTest, AMapThatIsSlowToReadIsReadAgainOnlyAfterAPause)
{
    using std::chrono::steady_clock;
    // A badge map of a size that takes well over a millisecond to read.
    json values{{kKey, json::object()}};
    // 50000 entries spread over 500 subfolders (i / 100) make the file slow to parse.
    for (int i = 0; i < 50000; ++i) {
        values[kKey]["/home/u/Corvane/f" + std::to_string(i / 100) + "/" + std::to_string(i)] =
            "synced";
    }
    test::writeFileContents(suiteFile(), values.dump());
    // The second copy differs in one badge only, so a re-read shows up as synced turning into
    // error.
    values[kKey]["/home/u/Corvane/f0/0"] = "error";
    const std::filesystem::path next = suiteFile().string() + ".next";
    test::writeFileContents(next, values.dump());

    const auto start = steady_clock::now();
    BadgeStore reader(suiteFile());
    const auto readEnd = steady_clock::now();
    // Another process replaces the file right after the read.
    std::filesystem::rename(next, suiteFile());
    const auto asked = steady_clock::now();
    const bool readAgain = reader.synchronize();
    // The store waits before re-reading: the pause is the time the first read took, capped at
    // kMaxReloadPause. A refusal is checked only when the call came well within half that pause,
    // so a slow machine skips the check instead of failing it.
    const auto pause =
        std::min<steady_clock::duration>(readEnd - start, BadgeStore::kMaxReloadPause);
    if (asked - readEnd < pause / 2) {
        EXPECT_FALSE(readAgain);
        EXPECT_EQ(reader.badge("/home/u/Corvane/f0/0"), SyncBadge::synced);
    }
    // After the pause it is read, and nothing more waits.
    test::pollUntil([&] { return reader.synchronize(); });
    EXPECT_EQ(reader.badge("/home/u/Corvane/f0/0"), SyncBadge::error);
    // With the new file read, nothing is pending and synchronize returns true at once.
    EXPECT_TRUE(reader.synchronize());
}

TEST_F(BadgeStoreTest, WhenPersistedRunsAfterTheFileHoldsTheChange)
{
    BadgeStore badges(suiteFile());
    std::optional<SyncBadge> seenInCallback;
    std::atomic<int> calls{0};
    badges.setBadge("/sync/a", SyncBadge::error);
    // The callback opens a fresh store on the file, so it sees the badge only if the write was
    // finished before the callback ran.
    badges.whenPersisted("changed", [&] {
        seenInCallback = BadgeStore(suiteFile()).badge("/sync/a");
        ++calls;
    });
    badges.flush();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(seenInCallback, SyncBadge::error);

    // Waiting callbacks with one tag collapse; a callback without any change still runs.
    std::atomic<int> tagged{0};
    // Fifty callbacks share one tag; at least one runs, but waiting ones with the same tag merge,
    // so fewer than fifty do.
    for (int i = 0; i < 50; ++i) {
        badges.whenPersisted("burst", [&] { ++tagged; });
    }
    badges.flush();
    EXPECT_GE(tagged.load(), 1);
    EXPECT_LT(tagged.load(), 50);
}

TEST_F(BadgeStoreTest, ACallbackThatThrowsNeitherStopsTheOthersNorTheStore)
{
    std::atomic<int> calls{0};
    // stderr is captured to check that each exception a callback throws is reported with its
    // message, one line each.
    testing::internal::CaptureStderr();
    {
        BadgeStore badges(suiteFile());
        badges.setBadge("/sync/a", SyncBadge::syncing);
        badges.whenPersisted("a", [] { throw std::runtime_error("callback broke"); });
        badges.whenPersisted("b", [&] { ++calls; });
        badges.flush();
        EXPECT_EQ(calls.load(), 1);
        // Left waiting on purpose: the store's destructor at the closing brace must write the file
        // and run this callback.
        badges.whenPersisted("a", [] { throw std::runtime_error("again"); });
    }  // destruction writes and runs the waiting callback
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "settings persisted callback failed: callback broke\n"
              "settings persisted callback failed: again\n");
    // The badge survived both failing callbacks, so the file holds it.
    EXPECT_EQ(BadgeStore(suiteFile()).badge("/sync/a"), SyncBadge::syncing);
}

// A large map keeps the text of the badges that did not change between writes; each write is
// still the compact text of the whole suite, as every reader reads it.
TEST_F(BadgeStoreTest, EachWriteOfALargeMapIsTheTextOfTheWholeSuite)
{
    const auto file = std::make_shared<SettingsFile>(suiteFile());
    BadgeStore badges(file);
    UserDefaults defaults(file);
    defaults.setString("syncDirectory", "/home/u/Sync");
    // i % 9 spreads the 500 paths over nine folders.
    const auto pathOf = [](int i) {
        return "/home/u/Sync/folder " + std::to_string(i % 9) + "/f" + std::to_string(i);
    };
    for (int i = 0; i < 500; ++i) {
        badges.setBadge(pathOf(i), SyncBadge::syncing);
    }
    const std::vector<std::function<void()>> edits{
        [&] { badges.setBadge(pathOf(7), SyncBadge::synced); },
        [&] { badges.setBadge("/home/u/Sync/!first", SyncBadge::error); },
        [&] { badges.setBadge("/home/u/Sync/Cafe\xCC\x81 \"q\" \\ \xE9", SyncBadge::ignored); },
        [&] {
            badges.setBadges({{pathOf(1), SyncBadge::error}, {"/z", SyncBadge::synced}});
        },
        [&] { defaults.setString("serverURL", "http://x"); },
        [&] { badges.clear(); },
        [&] { badges.setBadge(pathOf(3), SyncBadge::synced); },
    };
    for (std::size_t i = 0; i < edits.size(); ++i) {
        SCOPED_TRACE(i);
        edits[i]();
        badges.flush();
        const std::string text = test::fileContents(suiteFile());
        const json stored = json::parse(text);
        // The file text must equal the compact dump of what it parses to, with replace as the
        // error handler, so any kept text that differs in spacing or escaping fails.
        EXPECT_EQ(text, stored.dump(-1, ' ', false, json::error_handler_t::replace));
        json expected = json::object();
        // The expected JSON is every value the shared file holds in memory, read under its read
        // callback.
        file->read([&](const SettingsFile::Values& values) { expected = values.all(); });
        EXPECT_EQ(stored, expected);
    }
}

}  // namespace
}  // namespace corvane
