#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "FinderSync/BadgeStore.h"
#include "Platform/Clock.h"
#include "Platform/DistributedNotificationCenter.h"

namespace corvane {

class PacedWork;

// Tells the file-manager extension which badges changed, without waiting for the badge map's
// file, which a large map writes only every few seconds: the notification
// "com.corvane.syncStateChanged" carries the changed badges themselves, as extra members of its
// user info, from the map's key (BadgeStore::keyOf(), an absolute path, so beginning with "/")
// to the raw badge value. A receiver that ignores them reads the file again, as before.
//
// Changes are gathered and posted at most every `interval` (the first after a quiet spell at
// once), each path with its newest badge, so that a burst of thousands of badges makes a few
// notifications rather than thousands. A batch that cannot be told in one notification (more
// than kMaxBadges, a cleared map, a map that could not be opened, a path that is not absolute) is
// told as before: the file is written at once, and then the notification goes without badges,
// which tells a reader that the file holds all there is. Thread-safe.
class BadgeAnnouncer {
public:
    using UserInfo = DistributedNotificationCenter::UserInfo;
    // Posts one notification with `userInfo`.
    using Post = std::function<void(const UserInfo& userInfo)>;

    static constexpr std::chrono::milliseconds kInterval{100};
    static constexpr std::size_t kMaxBadges = 1000;

    explicit BadgeAnnouncer(std::shared_ptr<Clock> clock = Clock::system(),
                            Clock::Duration interval = kInterval);
    // Posts what is gathered.
    ~BadgeAnnouncer();
    BadgeAnnouncer(const BadgeAnnouncer&) = delete;
    BadgeAnnouncer& operator=(const BadgeAnnouncer&) = delete;

    // `path` got `badge` in `store` (nothing: the map could not be opened); `post` announces
    // it. The newest store and post given are the ones used.
    void changed(const std::string& path, SyncBadge badge, std::optional<BadgeStore> store,
                 Post post);
    // Every badge may have changed (the map was cleared, or set as a whole).
    void changedAll(std::optional<BadgeStore> store, Post post);
    // Posts what is gathered now, and returns once it is posted.
    void flush();

private:
    void take(std::optional<BadgeStore> store, Post post);  // under m_mutex
    void announce();                                        // on the paced work's queue

    std::mutex m_mutex;                           // guards the members up to m_post
    std::map<std::string, std::string> m_badges;  // key -> raw value, not yet posted
    bool m_wholeMap = false;                      // told only by a notification without badges
    std::optional<BadgeStore> m_store;
    Post m_post;
    const std::unique_ptr<PacedWork> m_work;  // last: stopped first
};

}  // namespace corvane
