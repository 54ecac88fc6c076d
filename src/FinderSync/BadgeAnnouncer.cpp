/*
 * Gathers badge changes under m_mutex and posts them from the paced work. changed() and
 * changedAll() record a change, keep the newest store and post through take(), then request a run.
 * announce() swaps the gathered state out under the lock and does its flushing and posting outside
 * it. Once m_wholeMap is set, later badges are not gathered until announce() resets it, since the
 * file will hold them.
 */
#include "FinderSync/BadgeAnnouncer.h"

#include <utility>

#include "Platform/PacedWork.h"

namespace corvane {

BadgeAnnouncer::BadgeAnnouncer(std::shared_ptr<Clock> clock, Clock::Duration interval)
    : m_work(std::make_unique<PacedWork>(
          "com.corvane.badges.announce", [this] { announce(); }, std::move(clock), interval))
{
}

BadgeAnnouncer::~BadgeAnnouncer() = default;

void BadgeAnnouncer::changed(const std::string& path, SyncBadge badge,
                             std::optional<BadgeStore> store, Post post)
{
    {
        std::lock_guard lock(m_mutex);
        const std::string key = BadgeStore::keyOf(path);
        if (!store || !key.starts_with('/')) {
            m_wholeMap = true;
        } else if (!m_wholeMap) {
            m_badges.insert_or_assign(key, std::string(rawValue(badge)));
            // The 1001st distinct key turns the batch into a whole-map one, as size() then exceeds
            // kMaxBadges (1000).
            m_wholeMap = m_badges.size() > kMaxBadges;
        }
        take(std::move(store), std::move(post));
    }
    // announce() takes m_mutex itself, so the work is requested only after the lock is released.
    m_work->request();
}

void BadgeAnnouncer::changedAll(std::optional<BadgeStore> store, Post post)
{
    {
        std::lock_guard lock(m_mutex);
        m_wholeMap = true;
        take(std::move(store), std::move(post));
    }
    m_work->request();
}

void BadgeAnnouncer::flush()
{
    m_work->runNow();
}

void BadgeAnnouncer::take(std::optional<BadgeStore> store, Post post)
{
    m_store.reset();  // a store cannot be assigned: it is made anew
    if (store) {
        m_store.emplace(std::move(*store));
    }
    m_post = std::move(post);
    if (m_wholeMap) {
        m_badges.clear();  // the file will tell them
    }
}

void BadgeAnnouncer::announce()
{
    std::map<std::string, std::string> badges;
    bool wholeMap = false;
    std::optional<BadgeStore> store;
    Post post;
    {
        std::lock_guard lock(m_mutex);
        badges.swap(m_badges);
        wholeMap = std::exchange(m_wholeMap, false);
        if (m_store) {
            // Copied so that flush() below runs without holding m_mutex.
            store.emplace(*m_store);
        }
        post = m_post;
    }
    // Until some post function has been given, the gathered changes are dropped, since they were
    // already swapped out above.
    if (!post) {
        return;
    }
    if (wholeMap) {
        // Written first: a reader told to read the file again must find every change in it.
        if (store) {
            store->flush();
        }
        post({});
    } else if (!badges.empty()) {
        post(badges);
    }
}

}  // namespace corvane
