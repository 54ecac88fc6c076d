#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "FinderSync/FinderSyncProtocol.h"

namespace corvane {

// The extension's side of BadgeAnnouncer: the badges that "com.corvane.syncStateChanged"
// carried, which may be newer than what the badge map's file holds yet. Keyed as the map is
// (BadgeStore::keyOf()). Not thread-safe (the extension uses it on the main thread).
class AnnouncedBadges {
public:
    // Takes the badges a notification carries: the members whose key begins with "/" and whose
    // value is a raw badge value. A notification without any says that the file holds every
    // change: what was announced before is forgotten. True when it carried badges.
    bool take(const std::map<std::string, std::string>& userInfo);
    // The announced badge under `key`, if any.
    std::optional<SyncBadge> badge(const std::string& key) const;
    // Forgets the badges that the file holds by now (`stored` gives its badge under a key), once
    // they have become many, so that the announced badges follow the file's lag, not the
    // folder's size.
    void forgetStored(const std::function<std::optional<SyncBadge>(const std::string&)>& stored);
    std::size_t size() const { return m_badges.size(); }

private:
    static constexpr std::size_t kMinimumPruneSize = 1024;

    std::map<std::string, SyncBadge> m_badges;
    std::size_t m_pruneAt = kMinimumPruneSize;
};

}  // namespace corvane
