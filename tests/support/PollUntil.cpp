/*
 * Polls a condition every millisecond until it holds or the timeout passes, checking once more at
 * the deadline so a condition that turns true just then still counts.
 */
#include "support/PollUntil.h"

#include <thread>

namespace corvane::test {

bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace corvane::test
