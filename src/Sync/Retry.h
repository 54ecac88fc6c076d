#pragma once

#include <exception>
#include <functional>

#include "Platform/Clock.h"

namespace corvane {

// Runs `operation` up to `maxAttempts` times, waiting 2^attempt seconds on `clock` after each
// failed attempt but the last; rethrows the last attempt's error. Blocks the calling background
// thread.
void withRetry(int maxAttempts, const std::function<void()>& operation, Clock& clock);

// Whether the cause of `error` can pass by itself, so that the same work may succeed later:
// no connection or a time-out, a server error (5xx), a request timed out or too many requests
// (408, 429), a full disk or another shortage of the system's. A refusal (any other 4xx, a
// signed-out session, a name or an answer the client refuses) stays what it is.
bool canPass(const std::exception_ptr& error);

// How long work that failed `failures` times in a row for a cause that can pass waits before
// its next attempt: 2 s, doubling with every failure, at most 5 minutes.
Clock::Duration retryDelay(int failures);

}  // namespace corvane
