#pragma once

#include <cstddef>

#include "Platform/Clock.h"

namespace corvane {

// How long a file that is replaced whole while work runs (the badge map, the state file) waits
// after one write before the next, so that its writes cost a small share of the time and of the
// disk whatever its size: at least `minimum`; at least as long as the last write's bytes take at
// kBytesPerSecond; and, for a write of kLargeWrite bytes or more, at least kCostFactor times as
// long as it took (in real time: what it cost the machine). The time of a smaller write is
// mostly the fixed latency of writing a file, which `minimum` already paces. A small file goes
// out again within the minimum; a large one, whose every write costs much, far less often, so
// that the bytes written over a long run of changes stay a small multiple of the file. Pure;
// thread-safe.
class WritePace {
public:
    // Writing takes at most about a twentieth of the time.
    static constexpr int kCostFactor = 20;
    static constexpr std::size_t kLargeWrite = 64 * 1024;
    // The average rate at which a file changing all the time is rewritten.
    static constexpr std::size_t kBytesPerSecond = 128 * 1024;

    static Clock::Duration intervalAfter(Clock::Duration took, std::size_t bytes,
                                         Clock::Duration minimum);
};

}  // namespace corvane
