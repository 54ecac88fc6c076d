/*
 * Folds requests into paced runs on a SerialQueue. ask() sets m_asked and, unless a run is under
 * way, queues fire() at a due time. Each queued closure carries a slot number, and only the newest
 * slot's fire() acts. fire() consumes the ask and records the start time, and runAsked() runs the
 * work with m_mutex released. Its end queues another run when asks came during it.
 */
#include "Platform/PacedWork.h"

#include <algorithm>
#include <utility>

namespace corvane {

PacedWork::PacedWork(std::string label, std::function<void()> work, std::shared_ptr<Clock> clock,
                     Clock::Duration interval)
    : m_work(std::move(work)), m_clock(clock), m_interval(interval),
      m_queue(std::move(label), std::move(clock))
{
}

PacedWork::~PacedWork()
{
    // What was asked for still happens; queued runs that come due later find nothing to do.
    m_queue.sync([this] {
        {
            std::lock_guard lock(m_mutex);
            // Consumes the ask so a queued fire() that comes due later does nothing.
            if (!std::exchange(m_asked, false)) {
                return;
            }
        }
        m_work();
    });
}

void PacedWork::request()
{
    ask(false);
}

void PacedWork::requestSoon()
{
    ask(true);
}

void PacedWork::ask(bool soon)
{
    std::lock_guard lock(m_mutex);
    m_asked = true;
    if (m_running) {
        m_soon = m_soon || soon;
        return;  // the run under way may have read too early: its end asks again
    }
    const Clock::TimePoint now = m_clock->now();
    // E.g. last run at 100, interval 50, now 120: due 150; requestSoon() gives 120.
    scheduleBy(soon || !m_lastRun ? now : std::max(now, *m_lastRun + m_interval));
}

void PacedWork::scheduleBy(Clock::TimePoint due)
{
    // A later or equal time is already covered by the queued run.
    if (!m_due || due < *m_due) {
        schedule(due);
    }
}

void PacedWork::schedule(Clock::TimePoint when)
{
    m_due = when;
    // Bumping the slot turns every earlier queued closure into a no-op.
    m_queue.asyncAt(when, [this, slot = ++m_slot] { fire(slot); });
}

void PacedWork::fire(std::uint64_t slot)
{
    {
        std::lock_guard lock(m_mutex);
        if (slot != m_slot) {
            return;  // an earlier run was queued in its place
        }
        m_due.reset();
        if (!std::exchange(m_asked, false)) {
            return;
        }
        m_running = true;
        m_soon = false;
        // The interval counts from a run's start, not its end.
        m_lastRun = m_clock->now();
    }
    runAsked();
}

void PacedWork::runNow()
{
    m_queue.sync([this] {
        {
            std::lock_guard lock(m_mutex);
            // Clears pending asks; a fire() queued earlier will find nothing to do.
            m_asked = false;
            m_running = true;
            m_soon = false;
            m_lastRun = m_clock->now();
        }
        runAsked();
    });
}

void PacedWork::setInterval(Clock::Duration interval)
{
    std::lock_guard lock(m_mutex);
    m_interval = interval;
}

void PacedWork::runAsked()
{
    const auto ended = [this] {
        std::lock_guard lock(m_mutex);
        const Clock::TimePoint now = m_clock->now();
        m_running = false;
        if (m_asked) {
            // What was asked for during the run.
            scheduleBy(m_soon ? now : std::max(now, *m_lastRun + m_interval));
        }
    };
    // ended() runs on a throw too, so m_running is cleared and asks made during the run still get
    // scheduled.
    try {
        m_work();
    } catch (...) {
        ended();
        throw;
    }
    ended();
}

}  // namespace corvane
