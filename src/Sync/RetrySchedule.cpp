/*
 * Tracks failed work per kind and path: begin() hands the lane a ticket, settle() records the
 * outcome only for the newest ticket, a failure that can pass gets a due time and arms a timer
 * that calls onDue, and takeDue() then hands the due work out with fresh tickets. A success
 * removes the entry and pulls all waiting work forward, and forget() resets an entry. Every
 * callback runs after the lock is released, so it may call back into the schedule.
 */
#include "Sync/RetrySchedule.h"

#include <algorithm>

#include "Platform/SerialQueue.h"
#include "Sync/Retry.h"

namespace corvane {

RetrySchedule::RetrySchedule(std::shared_ptr<Clock> clock, std::function<void()> onDue,
                             std::function<void()> onCleared)
    : m_clock(std::move(clock)), m_onDue(std::move(onDue)), m_onCleared(std::move(onCleared)),
      m_timer(std::make_unique<SerialQueue>("com.corvane.sync.retry", m_clock))
{
}

RetrySchedule::~RetrySchedule() = default;

std::uint64_t RetrySchedule::begin(const std::string& path, Kind kind)
{
    std::lock_guard lock(m_mutex);
    // Creates the entry when absent; an existing one keeps failed and failures, so the path still
    // counts as failed until a success settles it.
    Entry& entry = m_entries[{kind, path}];
    entry.ticket = ++m_lastTicket;
    entry.waiting = false;
    return entry.ticket;
}

bool RetrySchedule::isCurrent(const std::string& path, Kind kind, std::uint64_t ticket) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_entries.find({kind, path});
    return found != m_entries.end() && found->second.ticket == ticket;
}

void RetrySchedule::settle(const Work& work, std::uint64_t ticket,
                           const std::exception_ptr& failure)
{
    const bool passing = failure && canPass(failure);
    bool cleared = false;
    bool due = false;
    std::optional<Clock::TimePoint> next;
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_entries.find({work.kind, work.path});
        if (found == m_entries.end() || found->second.ticket != ticket) {
            return;  // newer work of the path has begun: its outcome counts
        }
        Entry& entry = found->second;
        if (failure) {
            entry.failed = true;
            entry.waiting = passing;
            // Counts failures in a row: the third gives retryDelay(3), 8 s.
            ++entry.failures;
            entry.event = work.event;
            if (passing) {
                entry.due = m_clock->now() + retryDelay(entry.failures);
                next = entry.due;
            }
        } else {
            const bool wasFailed = entry.failed;
            m_entries.erase(found);
            // Reports clearing only when this entry had failed and no other failed entry is left.
            cleared = wasFailed && !holdsFailuresLocked();
            due = dueNowLocked();
        }
    }
    if (next) {
        armTimer(*next);
    }
    if (cleared) {
        m_onCleared();
    }
    if (due) {
        m_onDue();
    }
}

void RetrySchedule::forget(const std::string& path, Kind kind)
{
    bool cleared = false;
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_entries.find({kind, path});
        if (found == m_entries.end()) {
            return;
        }
        const bool wasFailed = found->second.failed;
        // Work of it already in its lane finds a newer ticket and does nothing.
        found->second = Entry{};
        // The entry stays in the map so tickets of the path keep rising past any handed out.
        found->second.ticket = ++m_lastTicket;
        cleared = wasFailed && !holdsFailuresLocked();
    }
    if (cleared) {
        m_onCleared();
    }
}

std::vector<RetrySchedule::Due> RetrySchedule::takeDue()
{
    std::vector<Due> due;
    std::lock_guard lock(m_mutex);
    const Clock::TimePoint now = m_clock->now();
    for (auto& [key, entry] : m_entries) {
        if (entry.waiting && entry.due <= now) {
            entry.waiting = false;
            // A fresh ticket, so only the retry handed out here passes isCurrent and settles the
            // entry.
            entry.ticket = ++m_lastTicket;
            due.push_back(Due{Work{key.second, key.first, entry.event}, entry.ticket});
        }
    }
    return due;
}

void RetrySchedule::retryNow()
{
    bool due = false;
    {
        std::lock_guard lock(m_mutex);
        due = dueNowLocked();
    }
    if (due) {
        m_onDue();
    }
}

bool RetrySchedule::holdsFailures() const
{
    std::lock_guard lock(m_mutex);
    return holdsFailuresLocked();
}

bool RetrySchedule::dueNowLocked()
{
    const Clock::TimePoint now = m_clock->now();
    bool any = false;
    for (auto& [key, entry] : m_entries) {
        if (entry.waiting) {
            // Pulling due back to now, never later, lets the next takeDue(), which reads the clock
            // afterwards, hand it out.
            entry.due = std::min(entry.due, now);
            any = true;
        }
    }
    return any;
}

bool RetrySchedule::holdsFailuresLocked() const
{
    // Counts entries waiting for newer work too, not only those with a back-off.
    return std::any_of(m_entries.begin(), m_entries.end(),
                       [](const auto& item) { return item.second.failed; });
}

void RetrySchedule::armTimer(Clock::TimePoint due)
{
    // One wake per failure: a wake that finds nothing due (taken meanwhile) does nothing.
    m_timer->asyncAt(due, m_onDue);
}

}  // namespace corvane
