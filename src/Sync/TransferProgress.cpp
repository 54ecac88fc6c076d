#include "Sync/TransferProgress.h"

#include <algorithm>

#include "Sync/BandwidthThrottler.h"

namespace corvane {

TransferProgress::TransferProgress(BandwidthThrottler& throttler, Direction direction,
                                   Report report)
    : m_throttler(throttler), m_direction(direction), m_report(std::move(report)),
      m_clock(throttler.clock()), m_lastReport(m_clock->now())
{
}

void TransferProgress::moved(std::uint64_t bytesSoFar)
{
    const auto total = static_cast<std::int64_t>(bytesSoFar);
    std::int64_t paced = total >= m_bytes ? m_bytes : 0;  // a new start paces all again
    m_bytes = total;
    // A piece can be large (an upload reads half a megabyte at a time): under a limit it is
    // granted in steps of about one report interval, each counted as it is granted.
    const std::int64_t limit =
        m_direction == Direction::upload ? m_throttler.uploadLimit() : m_throttler.downloadLimit();
    const std::int64_t step =
        limit > 0 ? std::max<std::int64_t>(kMinimumStep, limit * kReportInterval.count() / 1000)
                  : total;
    while (paced < total) {
        const std::int64_t granted = std::min(step, total - paced);
        if (m_direction == Direction::upload) {
            m_throttler.waitForUpload(granted);
        } else {
            m_throttler.waitForDownload(granted);
        }
        paced += granted;
        report(paced);
    }
}

void TransferProgress::report(std::int64_t bytes)
{
    const Clock::TimePoint now = m_clock->now();
    if (now - m_lastReport >= kReportInterval) {
        m_lastReport = now;
        m_report(bytes);
    }
}

}  // namespace corvane
