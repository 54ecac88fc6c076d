/*
 * Holds the badges that sync-state notifications carried, keyed by map key. take() merges or
 * clears them, badge() looks one up, and forgetStored() drops the entries the stored file already
 * agrees with. It prunes only once the map reaches m_pruneAt, which then adapts to what is left.
 */
#include "FinderSync/AnnouncedBadges.h"

#include <algorithm>

namespace corvane {

bool AnnouncedBadges::take(const std::map<std::string, std::string>& userInfo)
{
    bool carried = false;
    for (const auto& [key, raw] : userInfo) {
        // Only absolute-path keys can be badges; any other user-info member is skipped.
        if (!key.starts_with('/')) {
            continue;
        }
        if (const auto badge = syncBadgeFromRawValue(raw)) {
            m_badges.insert_or_assign(key, *badge);
            carried = true;
        }
    }
    if (!carried) {
        m_badges.clear();
        m_pruneAt = kMinimumPruneSize;
    }
    return carried;
}

std::optional<SyncBadge> AnnouncedBadges::badge(const std::string& key) const
{
    const auto found = m_badges.find(key);
    if (found == m_badges.end()) {
        return std::nullopt;
    }
    return found->second;
}

void AnnouncedBadges::forgetStored(
    const std::function<std::optional<SyncBadge>(const std::string&)>& stored)
{
    if (m_badges.size() < m_pruneAt) {
        return;
    }
    std::erase_if(m_badges, [&](const auto& entry) { return stored(entry.first) == entry.second; });
    // The next prune waits for twice what is left. For example, 1500 entries pruned to 900 prune
    // again at 1800, while 1500 pruned to 100 prune again at the floor of 1024.
    m_pruneAt = std::max(kMinimumPruneSize, 2 * m_badges.size());
}

}  // namespace corvane
