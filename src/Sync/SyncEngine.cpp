#include "Sync/SyncEngine.h"

#include <system_error>
#include <utility>

#include "API/APIClient.h"
#include "Platform/AtomicFile.h"
#include "Platform/FreedMemory.h"
#include "Platform/MainQueue.h"
#include "Platform/Task.h"
#include "Sync/ActivityManager.h"
#include "Sync/BandwidthThrottler.h"
#include "Sync/FolderResolver.h"
#include "Sync/LocalIntake.h"
#include "Sync/PushIntake.h"
#include "Sync/RecentDeletions.h"
#include "Sync/RetrySchedule.h"
#include "Sync/SelectiveSyncManager.h"
#include "Sync/StartupCycle.h"
#include "Sync/Transfers.h"
#include "Sync/WorkLanes.h"

namespace corvane {

std::shared_ptr<SyncEngine>
SyncEngine::create(std::shared_ptr<APIClient> apiClient, std::filesystem::path syncDir,
                   std::shared_ptr<ActivityManager> activityManager,
                   std::shared_ptr<SelectiveSyncManager> selectiveSyncManager,
                   std::shared_ptr<BandwidthThrottler> bandwidthThrottler,
                   StatusCallback onStatusChange, ErrorCallback onError, SyncEngineOptions options)
{
    return std::shared_ptr<SyncEngine>(
        new SyncEngine(std::move(apiClient), std::move(syncDir), std::move(activityManager),
                       std::move(selectiveSyncManager), std::move(bandwidthThrottler),
                       std::move(onStatusChange), std::move(onError), std::move(options)));
}

SyncEngine::SyncEngine(std::shared_ptr<APIClient> apiClient, std::filesystem::path syncDir,
                       std::shared_ptr<ActivityManager> activityManager,
                       std::shared_ptr<SelectiveSyncManager> selectiveSyncManager,
                       std::shared_ptr<BandwidthThrottler> bandwidthThrottler,
                       StatusCallback onStatusChange, ErrorCallback onError,
                       SyncEngineOptions options)
    : m_apiClient(std::move(apiClient)), m_paths(std::move(syncDir)),
      m_activityManager(std::move(activityManager)),
      m_selectiveSyncManager(std::move(selectiveSyncManager)),
      m_bandwidthThrottler(std::move(bandwidthThrottler)),
      m_onStatusChange(std::move(onStatusChange)), m_onError(std::move(onError)),
      m_options(std::move(options)),
      m_folderResolver(std::make_shared<FolderResolver>(m_apiClient)),
      m_state(std::make_shared<LocalStateStore>(m_paths.syncDir(), m_options.clock,
                                                m_options.stateSaveInterval, m_options.wallClock)),
      m_transfers(std::make_shared<Transfers>(m_apiClient, m_folderResolver, m_activityManager,
                                              m_bandwidthThrottler, m_paths, m_state,
                                              DiskSpaceReserve(m_options.volumeSpace))),
      m_recentDeletions(std::make_shared<RecentDeletions>(m_options.clock)),
      m_lanes(std::make_unique<WorkLanes>(kMaxTransfersInFlight)),
      m_retries(std::make_unique<RetrySchedule>(
          m_options.clock,
          [this] {
              MainQueue::async([engine = weak_from_this()] {
                  const auto held = engine.lock();
                  if (held && held->m_isRunning) {
                      held->retryDue();
                  }
              });
          },
          [this] { reportStatus(SyncStatus::idle); })),
      m_cycle(std::make_unique<StartupCycle>(context(), kMaxTransfersInFlight,
                                             [this] { return m_isRunning.load(); })),
      m_localIntake(std::make_unique<LocalIntake>(context(), m_options, *m_lanes, *m_retries,
                                                  [this] { return m_isRunning.load(); })),
      m_pushIntake(std::make_unique<PushIntake>(context(), *m_lanes, *m_retries,
                                                [this] { return m_isRunning.load(); }))
{
}

SyncEngine::~SyncEngine() = default;

SyncContext SyncEngine::context()
{
    // The parts live no longer than the engine, and their work holds it.
    const auto onStatusChange = [this](SyncStatus status) { reportStatus(status); };
    const auto onError = [this](const std::string& message) {
        report([this, message] { m_onError(message); });
    };
    const auto holdEngine = [this] { return std::shared_ptr<const void>(shared_from_this()); };
    return SyncContext{m_apiClient,       m_paths,         m_folderResolver,
                       m_state,           m_transfers,     m_selectiveSyncManager,
                       m_activityManager, m_options.clock, m_recentDeletions,
                       onStatusChange,    onError,         holdEngine};
}

void SyncEngine::start()
{
    MainQueue::assertMainThread("SyncEngine::start");
    if (m_started.exchange(true)) {
        return;
    }
    m_isRunning = true;
    std::error_code ignored;  // a folder that cannot be made shows up as failures later
    std::filesystem::create_directories(m_paths.syncDir(), ignored);
    m_state->load();
    m_startupRunning = true;
    // Cleared however the task ends, also when its last step is work posted to the main thread,
    // so that an owner waiting for it is never left waiting.
    class StartupRun {
    public:
        explicit StartupRun(std::shared_ptr<SyncEngine> engine) : m_engine(std::move(engine)) {}
        ~StartupRun() { m_engine->m_startupRunning = false; }
        StartupRun(const StartupRun&) = delete;
        StartupRun& operator=(const StartupRun&) = delete;
        SyncEngine& engine() const { return *m_engine; }

    private:
        const std::shared_ptr<SyncEngine> m_engine;
    };
    Task::detached([run = std::make_shared<StartupRun>(shared_from_this())] {
        run->engine().runStartup(run);
    });
}

bool SyncEngine::hasBackgroundWork() const
{
    return m_startupRunning || m_lanes->unfinished() > 0;
}

void SyncEngine::stop()
{
    MainQueue::assertMainThread("SyncEngine::stop");
    m_isRunning = false;
    // What the stream saw and had not yet delivered is taken up, so that its deletions are
    // marked below like those already delivered.
    m_localIntake->finishWatching();
    m_pushIntake->closeChannel();
    m_localIntake->cancelTimer();
    // Work not begun is dropped; the deletions among it are marked for the next start first.
    m_localIntake->keepSeenDeletions();
    m_lanes->cancelPending();
    m_state->save();
    // After the save, which holds what finished: requests still waiting for the server end now,
    // so that the work under way ends with them instead of holding a quit for a minute.
    m_apiClient->cancelRequestsInFlight();
}

void SyncEngine::stopWritingState()
{
    MainQueue::assertMainThread("SyncEngine::stopWritingState");
    m_state->stopWriting();
}

void SyncEngine::reportStatus(SyncStatus status)
{
    // Looked at when the report is handed over: work kept for a retry is recorded before its
    // error is reported, so no report after that error reads as up to date.
    report([this, status] {
        if (!m_retries->holdsFailures()) {
            m_onStatusChange(status);
        }
    });
}

void SyncEngine::retryDue()
{
    for (const RetrySchedule::Due& due : m_retries->takeDue()) {
        if (due.work.kind == RetrySchedule::Kind::localChange) {
            m_localIntake->retry(due.work.path, due.ticket);
        } else {
            m_pushIntake->retry(due);
        }
    }
}

void SyncEngine::report(std::function<void()> call)
{
    // A change handled while the engine stops still finishes, but a stopped engine reports
    // nothing more. Reports go the activity's way: the owner never sees the end of work before
    // the transfers that made it up, and many reports wake the main thread once.
    if (!m_isRunning) {
        return;
    }
    m_transfers->afterActivity([engine = weak_from_this(), call = std::move(call)] {
        const auto held = engine.lock();
        if (held && held->m_isRunning) {
            call();
        }
    });
}

void SyncEngine::runStartup(const std::shared_ptr<void>& run)
{
    report([this] { m_onStatusChange(SyncStatus::syncing); });
    // What a killed process left half-written. Nothing of this engine writes yet; a stopped
    // engine still finishing a download on this folder loses only that download.
    m_transfers->placement().removeStaleDownloads();
    m_transfers->placement().restoreMovedAside();
    AtomicFile::removeLeftovers(m_state->filePath());
    AtomicFile::removeLeftovers(m_state->deletionMarks().filePath());
    AtomicFile::removeLeftovers(m_state->hashCache().filePath());
    try {
        // Watched from before the folder lookup and the scan: what changes while the cycle runs
        // (an edit made after its file was scanned, the conflict copies the cycle makes) is
        // handled after it, and a deletion made while the server cannot be reached is seen and
        // kept for the next start instead of being taken for a file gone while nothing watched.
        m_localIntake->startWatching();
        const std::vector<std::string> folderIDs = m_folderResolver->load();
        if (!m_isRunning) {
            return;
        }
        // Listened to from before the trees are read, for the same reason: what another device
        // changes while the cycle runs is announced now and applied after it.
        if (m_isRunning) {
            m_pushIntake->openChannel();
        }
        m_cycle->run(folderIDs);
        // The cycle's trees and file lists are gone; the heap would keep their memory.
        returnFreedMemory();
    } catch (const std::exception& error) {
        startupFailed(run, error.what());
        return;
    }
    if (!m_isRunning) {
        return;
    }
    report([this] { m_onStatusChange(SyncStatus::idle); });
    // Posted, not waited for: the start-up task never waits for the main thread.
    MainQueue::async([this, run] {
        m_localIntake->release();
        m_pushIntake->release();
    });
}

void SyncEngine::startupFailed(const std::shared_ptr<void>& run, const std::string& message)
{
    // A failed start listens to nothing, and the pushes that came in while the cycle ran are
    // dropped: no cycle has made it safe to apply them, and the next one reads the trees. The
    // folder stays watched: what the user changes is only gathered, and the deletions among it
    // are kept at the stop for the next start, which could not tell them from files gone while
    // nothing watched.
    m_pushIntake->closeChannel();
    MainQueue::async([this, run] { m_pushIntake->drop(); });
    report([this, message] { m_onError(message); });
}

}  // namespace corvane
