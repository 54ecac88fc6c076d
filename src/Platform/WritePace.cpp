/*
 * Takes the largest of three lower bounds on the pause between rewrites.
 */
#include "Platform/WritePace.h"

#include <algorithm>
#include <chrono>

namespace corvane {

Clock::Duration WritePace::intervalAfter(Clock::Duration took, std::size_t bytes,
                                         Clock::Duration minimum)
{
    const auto byBytes = std::chrono::duration_cast<Clock::Duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / kBytesPerSecond));
    // A 64 KiB write taking 10 ms: byTime 200 ms, byBytes 0.5 s, so 0.5 s wins.
    const Clock::Duration byTime = bytes >= kLargeWrite ? took * kCostFactor : Clock::Duration{};
    return std::max({minimum, byBytes, byTime});
}

}  // namespace corvane
