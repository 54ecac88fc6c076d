#include "FinderSync/BadgeAnnouncer.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Clock.h"
#include "Platform/SettingsFile.h"
#include "Platform/UserDefaults.h"
#include "Platform/UserDefaultsFixture.h"
#include "support/PollUntil.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using UserInfo = BadgeAnnouncer::UserInfo;

// An announcer on a clock the test moves, whose notifications are recorded with what a reader
// that opens the badge file then finds.
class BadgeAnnouncerTest : public test::UserDefaultsFixture {
protected:
    struct Posted {
        UserInfo userInfo;
        std::optional<UserDefaults::StringDictionary> stored;
    };

    BadgeAnnouncer::Post post()
    {
        return [this](const UserInfo& userInfo) {
            auto stored = UserDefaults(suiteFile()).stringDictionary(SyncStateProvider::kStateKey);
            std::lock_guard lock(m_mutex);
            m_posted.push_back({userInfo, std::move(stored)});
        };
    }

    std::vector<Posted> posted()
    {
        std::lock_guard lock(m_mutex);
        return m_posted;
    }

    // Waits (in real time) until `count` notifications were posted.
    std::vector<Posted> awaitPosted(std::size_t count)
    {
        test::pollUntil([&] { return posted().size() >= count; }, 10s);
        return posted();
    }

    void setBadge(const std::string& path, SyncBadge badge)
    {
        store.setBadge(path, badge);
        announcer->changed(path, badge, store, post());
    }

    // First: what the announcer posts as it goes lands here.
    std::mutex m_mutex;
    std::vector<Posted> m_posted;

    const std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    const std::shared_ptr<SettingsFile> file = std::make_shared<SettingsFile>(suiteFile());
    BadgeStore store{file};
    std::unique_ptr<BadgeAnnouncer> announcer = std::make_unique<BadgeAnnouncer>(clock, 100ms);
};

TEST_F(BadgeAnnouncerTest, ABurstIsAFewNotificationsCarryingTheNewestBadgeOfEachPath)
{
    setBadge("/home/u/Sync/first", SyncBadge::syncing);  // after a quiet spell: at once
    ASSERT_EQ(awaitPosted(1)[0].userInfo, (UserInfo{{"/home/u/Sync/first", "syncing"}}));

    // Ten thousand badges on 500 paths, each ending as "synced", and one decomposed name.
    for (int i = 0; i < 10000; ++i) {
        setBadge("/home/u/Sync/f" + std::to_string(i % 500),
                 i < 9500 ? SyncBadge::syncing : SyncBadge::synced);
    }
    setBadge("/home/u/Sync/Cafe\xCC\x81", SyncBadge::error);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(posted().size(), 1u);  // not before the interval
    clock->advance(100ms);
    const auto notifications = awaitPosted(2);
    ASSERT_EQ(notifications.size(), 2u);
    const UserInfo& batch = notifications[1].userInfo;
    EXPECT_EQ(batch.size(), 501u);
    for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(batch.at("/home/u/Sync/f" + std::to_string(i)), "synced");
    }
    EXPECT_EQ(batch.at("/home/u/Sync/Caf\xC3\xA9"), "error");
    // Told ahead of the file, which a large map writes only now and then.
    announcer->flush();
    EXPECT_EQ(posted().size(), 2u);
}

// What one notification cannot tell is written to the file first; the notification that
// follows carries no badges and so says: read the file.
TEST_F(BadgeAnnouncerTest, WhatOneNotificationCannotTellIsAnnouncedOnceTheFileHoldsIt)
{
    struct Case {
        std::string name;
        std::function<void()> change;
        std::optional<UserDefaults::StringDictionary> stored;  // when announced
    };
    UserDefaults::StringDictionary many;
    for (std::size_t i = 0; i <= BadgeAnnouncer::kMaxBadges; ++i) {
        many["/m/" + std::to_string(i)] = "ignored";
    }
    const std::vector<Case> cases{
        {"too many badges",
         [&] {
             for (const auto& [path, badge] : many) {
                 setBadge(path, SyncBadge::ignored);
             }
         },
         many},
        {"a path that is not absolute", [&] { setBadge("relative", SyncBadge::error); },
         UserDefaults::StringDictionary{{"relative", "error"}}},
        {"a cleared map",
         [&] {
             setBadge("/a", SyncBadge::error);
             store.clear();
             announcer->changedAll(store, post());
         },
         std::nullopt},
        {"no map to store in",
         [&] { announcer->changed("/a", SyncBadge::error, std::nullopt, post()); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.clear();
        store.flush();
        announcer->flush();  // what follows waits for the interval, gathered
        const std::size_t before = posted().size();
        c.change();
        clock->advance(1s);
        const auto notifications = awaitPosted(before + 1);
        ASSERT_EQ(notifications.size(), before + 1);
        EXPECT_EQ(notifications.back().userInfo, UserInfo{});
        EXPECT_EQ(notifications.back().stored, c.stored);
    }
}

TEST_F(BadgeAnnouncerTest, WhatIsGatheredIsPostedWhenTheAnnouncerGoes)
{
    setBadge("/a", SyncBadge::syncing);
    awaitPosted(1);
    setBadge("/b", SyncBadge::error);  // due in 100 ms on a clock that never moves
    announcer.reset();
    const auto notifications = posted();
    ASSERT_EQ(notifications.size(), 2u);
    EXPECT_EQ(notifications[1].userInfo, (UserInfo{{"/b", "error"}}));
}

}  // namespace
}  // namespace corvane
