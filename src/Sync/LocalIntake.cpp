#include "Sync/LocalIntake.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "Logging/FileLogger.h"
#include "Platform/FileEventStream.h"
#include "Platform/MainQueue.h"
#include "Platform/SerialQueue.h"
#include "Sync/LocalChangeHandler.h"
#include "Sync/RetrySchedule.h"
#include "Sync/SelectiveSyncManager.h"
#include "Sync/SyncEngine.h"
#include "Sync/WorkLanes.h"

namespace corvane {
namespace {

// True when a component of `relative` (a path below the sync folder) begins with ".".
bool hasHiddenComponent(std::string_view relative)
{
    std::size_t start = 0;
    while (start <= relative.size()) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        if (end > start && relative[start] == '.') {
            return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

LocalIntake::LocalIntake(SyncContext context, const SyncEngineOptions& options, WorkLanes& lanes,
                         RetrySchedule& retries, std::function<bool()> isRunning)
    : m_context(std::move(context)), m_clock(options.clock), m_eventLatency(options.eventLatency),
      m_debounce(options.debounce), m_prepareStream(options.prepareStream), m_lanes(lanes),
      m_retries(retries), m_isRunning(std::move(isRunning)),
      m_handler(std::make_unique<LocalChangeHandler>(m_context)), m_scanner(m_context.paths)
{
}

LocalIntake::~LocalIntake() = default;

void LocalIntake::startWatching()
{
    const std::weak_ptr<const void> engine = m_context.holdEngine();
    auto stream = std::make_unique<FileEventStream>(
        m_context.paths.syncDir(), m_eventLatency,
        [this, engine](const std::vector<std::string>& paths) {
            if (const auto held = engine.lock()) {
                for (const std::string& path : paths) {
                    handleFSEvent(path);
                }
            }
        },
        [](const std::string& warning) { FileLogger::shared().warn("sync", warning); }, m_clock);
    // Nothing in a hidden folder is synced: watching one (.git, .corvane) only spends watches.
    stream->setSkipsHiddenFolders(true);
    if (m_prepareStream) {
        m_prepareStream(*stream);
    }
    // Made before the stream starts, so that its first event finds it.
    auto debounceQueue = std::make_unique<SerialQueue>("com.corvane.sync.debounce", m_clock);
    if (!stream->start()) {
        // No watcher: local changes wait for the next full cycle. The stream stays until the
        // main queue has run what its start posted: the watch-limit warning, when that was why.
        MainQueue::async([failed = std::shared_ptr<FileEventStream>(std::move(stream))] {});
        return;
    }
    {
        std::lock_guard lock(m_watchMutex);
        if (m_isRunning()) {
            m_stream = std::move(stream);
            m_debounceQueue = std::move(debounceQueue);
            return;
        }
    }
    stream->stop();  // stop() came while the folder was being watched
}

void LocalIntake::stopWatching()
{
    std::unique_ptr<FileEventStream> stream;
    {
        std::lock_guard lock(m_watchMutex);
        stream = std::move(m_stream);
    }
    if (stream) {
        stream->stop();
    }
}

void LocalIntake::finishWatching()
{
    MainQueue::assertMainThread("LocalIntake::finishWatching");
    std::unique_ptr<FileEventStream> stream;
    {
        std::lock_guard lock(m_watchMutex);
        stream = std::move(m_stream);
    }
    if (!stream) {
        return;
    }
    for (const std::string& path : stream->finish()) {
        handleFSEvent(path);
    }
}

SerialQueue* LocalIntake::debounceQueue()
{
    std::lock_guard lock(m_watchMutex);
    return m_debounceQueue.get();
}

void LocalIntake::handleFSEvent(const std::string& path)
{
    MainQueue::assertMainThread("LocalIntake::handleFSEvent");
    const auto relative = m_context.paths.relativePath(path);
    if (relative) {
        const std::string key = "/" + *relative;
        if (hasHiddenComponent(key)) {
            return;
        }
        if (m_context.selectiveSyncManager->isExcluded(key)) {
            // Not synced, yet a deletion there is noted with the next batch. It does not put
            // the batch off.
            m_pendingExcluded.insert(key);
            if (m_debounceArmed) {
                return;
            }
        } else {
            m_pending.insert(key);
        }
    }
    // Any other event, even one outside the sync folder, puts the batch off. One timer stands
    // for all of them: a burst of events costs no timer each.
    m_debounceDeadline = m_clock->now() + m_debounce;
    if (!debounceQueue() || std::exchange(m_debounceArmed, true)) {
        return;
    }
    armDebounce(m_debounce);
}

void LocalIntake::release()
{
    m_released = true;
    // Deletions seen before the last engine stopped that the server still owes: the cycle did not
    // fetch their files again, and they are sent now as if just seen.
    for (const auto& [key, state] : m_context.state->deletionMarks().all()) {
        m_pending.insert(key);
    }
    if (m_isRunning()) {
        submitPending();
    }
}

void LocalIntake::drop()
{
    m_pending.clear();
    m_pendingExcluded.clear();
}

void LocalIntake::cancelTimer()
{
    ++m_debounceGeneration;
}

void LocalIntake::keepSeenDeletions()
{
    MainQueue::assertMainThread("LocalIntake::keepSeenDeletions");
    std::set<std::string> keys = m_pending;
    {
        std::lock_guard lock(m_waitingMutex);
        keys.insert(m_waiting.begin(), m_waiting.end());
    }
    markSeen(keys, false);
    if (keys.contains("/")) {
        markGoneBelowRoot();
    }
}

void LocalIntake::markGoneBelowRoot() const
{
    if (m_scanner.isGone("/")) {
        return;  // unmounted or moved, not emptied
    }
    std::map<std::string, FileState> seen;
    for (const std::string& path : m_context.state->pathsBelow("/")) {
        if (!ignores(path) && m_scanner.isGone(path)) {
            if (const auto stored = m_context.state->get(path)) {
                seen.emplace(path, *stored);
            }
        }
    }
    if (!seen.empty()) {
        m_context.state->deletionMarks().mark(seen);
    }
}

std::map<std::string, FileState> LocalIntake::seenDeletions(const std::string& key,
                                                            bool lookBelow) const
{
    std::map<std::string, FileState> seen;
    // The sync folder itself gone is an unmounted or moved folder, not a wish to empty the
    // account; its event is handled path by path, each marked in its turn.
    if (key == "/" || ignores(key)) {
        return seen;
    }
    const bool gone = m_scanner.isGone(key);
    if (!gone && !lookBelow) {
        return seen;
    }
    const auto add = [&](const std::string& path) {
        if (const auto stored = m_context.state->get(path)) {
            seen.emplace(path, *stored);
        }
    };
    if (gone) {
        add(key);
    }
    for (const std::string& path : m_context.state->pathsBelow(key)) {
        if (!ignores(path) && (gone || m_scanner.isGone(path))) {
            add(path);
        }
    }
    return seen;
}

void LocalIntake::markSeen(const std::set<std::string>& keys, bool lookBelow) const
{
    std::map<std::string, FileState> seen;
    for (const std::string& key : keys) {
        seen.merge(seenDeletions(key, lookBelow));
    }
    if (!seen.empty()) {
        m_context.state->deletionMarks().mark(seen);
    }
}

void LocalIntake::settleMarks(const std::string& key) const
{
    m_context.state->settleMarks(
        key, [this](const std::string& path) { return m_scanner.isGone(path); });
}

void LocalIntake::armDebounce(Clock::Duration delay)
{
    const std::weak_ptr<const void> engine = m_context.holdEngine();
    debounceQueue()->asyncAfter(delay, [this, engine, generation = m_debounceGeneration] {
        MainQueue::async([this, engine, generation] {
            const auto held = engine.lock();
            if (held && m_debounceGeneration == generation) {
                debounceFired();
            }
        });
    });
}

void LocalIntake::debounceFired()
{
    const Clock::TimePoint now = m_clock->now();
    if (now < m_debounceDeadline) {
        armDebounce(m_debounceDeadline - now);  // events came meanwhile
        return;
    }
    m_debounceArmed = false;
    // Changes seen during the start-up cycle wait for its end.
    if (m_released) {
        submitPending();
    }
}

void LocalIntake::submitPending()
{
    const auto pending = std::exchange(m_pending, {});
    // On disk before the work is queued: a crash while it waits loses no deletion.
    markSeen(pending, false);
    for (const std::string& key : pending) {
        submit(key);
    }
    // Whatever the path's standing now: a deletion seen while it was excluded never reaches
    // the server.
    for (const std::string& key : std::exchange(m_pendingExcluded, {})) {
        forgetGone(key);
    }
}

void LocalIntake::forgetGone(const std::string& key)
{
    m_lanes.submit(key, [this, engine = m_context.holdEngine(), key] {
        m_handler->forgetGoneExcluded(key);
        settleMarks(key);
    });
}

bool LocalIntake::ignores(const std::string& key) const
{
    // Only what lies below the sync folder counts: the folder itself may live in a hidden
    // folder such as ~/.local/share.
    return hasHiddenComponent(key) || m_context.selectiveSyncManager->isExcluded(key);
}

void LocalIntake::submit(const std::string& key)
{
    // Asked again for the paths a folder's handling hands back: a folder moved in, moved away
    // or rescanned may hold excluded ones.
    if (ignores(key)) {
        if (!hasHiddenComponent(key)) {
            forgetGone(key);
        }
        m_retries.forget(key, RetrySchedule::Kind::localChange);
        return;
    }
    submitToLane(key, m_retries.begin(key, RetrySchedule::Kind::localChange), false);
}

void LocalIntake::retry(const std::string& key, std::uint64_t ticket)
{
    submitToLane(key, ticket, true);
}

void LocalIntake::submitToLane(const std::string& key, std::uint64_t ticket, bool retried)
{
    {
        std::lock_guard lock(m_waitingMutex);
        m_waiting.insert(key);
    }
    m_lanes.afterFolderLookups([this, engine = m_context.holdEngine(), key, ticket, retried] {
        m_lanes.submit(key, [this, engine, key, ticket, retried] {
            {
                std::lock_guard lock(m_waitingMutex);
                m_waiting.erase(m_waiting.find(key));
            }
            constexpr auto kKind = RetrySchedule::Kind::localChange;
            if (retried && !m_retries.isCurrent(key, kKind, ticket)) {
                return;  // newer work of the path came meanwhile and does what this would
            }
            // Asked once more when its turn comes: the path may have been excluded while it
            // waited behind earlier work.
            if (ignores(key)) {
                m_retries.settle({key, kKind, std::nullopt}, ticket, nullptr);
                return;
            }
            // Marked before anything is sent: a deletion cut short by a stop or a crash is sent
            // by the next start.
            markSeen({key}, true);
            // Busy paths are taken before the stored ones: an upload that ends in between has
            // stored its state by the time the stored paths are read.
            std::vector<std::string> busy = m_lanes.busyBelow(key);
            // Kept before it is reported: the status never reads "Up to date" in between.
            std::exception_ptr failure;
            const auto outcome = m_handler->handle(key, [&](const std::exception_ptr& error) {
                failure = error;
                m_retries.settle({key, kKind, std::nullopt}, ticket, error);
            });
            if (!failure) {
                m_retries.settle({key, kKind, std::nullopt}, ticket, nullptr);
            }
            settleMarks(key);
            for (const std::string& below : outcome.below) {
                submit(below);
            }
            if (outcome.gone) {
                for (const std::string& path : busy) {
                    submit(path);
                }
            }
        });
    });
}

}  // namespace corvane
