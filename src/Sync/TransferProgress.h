#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "Platform/Clock.h"

namespace corvane {

class BandwidthThrottler;

// The bytes of one transfer as they move. Each piece waits on the bandwidth throttler for its
// own bytes before it goes on, so that a limited transfer moves at the limit instead of waiting
// for its whole size first; the count so far is reported at most once per kReportInterval, the
// caller showing the last one with the transfer's end. One transfer, on the thread that moves
// its bytes.
class TransferProgress {
public:
    enum class Direction { upload, download };
    using Report = std::function<void(std::int64_t bytesSoFar)>;

    static constexpr std::chrono::milliseconds kReportInterval{100};

    // Time comes from the throttler's clock.
    TransferProgress(BandwidthThrottler& throttler, Direction direction, Report report);

    // The transfer has moved `bytesSoFar` bytes in all; fewer than before means it started
    // over, and the bytes are paced again.
    void moved(std::uint64_t bytesSoFar);
    // The count last told to moved().
    std::int64_t bytes() const { return m_bytes; }

private:
    // The smallest step a large piece is granted in.
    static constexpr std::int64_t kMinimumStep = 16 * 1024;

    // Reports `bytes` unless the last report was less than kReportInterval ago.
    void report(std::int64_t bytes);

    BandwidthThrottler& m_throttler;
    const Direction m_direction;
    const Report m_report;
    const std::shared_ptr<Clock> m_clock;
    std::int64_t m_bytes = 0;
    Clock::TimePoint m_lastReport;
};

}  // namespace corvane
