/*
 * Decides whether and when failed work is tried again: withRetry repeats an operation in place
 * with waits of 1, 2, 4 seconds, canPass sorts a caught error by rethrowing it and matching its
 * type, and retryDelay gives the back-off that callers schedule between separate attempts.
 */
#include "Sync/Retry.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>

#include "API/APIError.h"
#include "API/TransportError.h"
#include "Platform/Error.h"

namespace corvane {
namespace {

constexpr std::chrono::seconds kFirstRetryDelay(2);
constexpr std::chrono::minutes kLongestRetryDelay(5);

constexpr long kStatusRequestTimeout = 408;
constexpr long kStatusTooManyRequests = 429;
constexpr long kFirstServerErrorStatus = 500;

bool statusCanPass(long status)
{
    // Without a status (0) nothing tells a refusal: the answer was a failure of the moment.
    return status == 0 || status == kStatusRequestTimeout || status == kStatusTooManyRequests ||
           status >= kFirstServerErrorStatus;
}

bool errnoCanPass(int errorNumber)
{
    switch (errorNumber) {
    case ENOSPC:
    case EDQUOT:
    case EIO:
    case EAGAIN:
    case EBUSY:
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ETXTBSY:
        return true;
    default:
        return false;
    }
}

}  // namespace

// With maxAttempts 3: fail, wait 1 s, fail, wait 2 s, fail, rethrow. With maxAttempts of zero or
// less nothing runs and nothing is thrown.
void withRetry(int maxAttempts, const std::function<void()>& operation, Clock& clock)
{
    std::exception_ptr lastError;
    for (int attempt = 0; attempt < maxAttempts; ++attempt) {
        try {
            operation();
            return;
        } catch (...) {
            lastError = std::current_exception();
        }
        if (attempt < maxAttempts - 1) {
            const auto seconds = static_cast<unsigned>(std::pow(2.0, attempt));
            clock.sleepFor(std::chrono::seconds(seconds));
        }
    }
    if (lastError) {
        std::rethrow_exception(lastError);
    }
}

bool canPass(const std::exception_ptr& error)
{
    if (!error) {
        return false;
    }
    // Rethrowing is the way to reach the error's type; each handler returns, so nothing escapes.
    try {
        std::rethrow_exception(error);
    } catch (const TransportError& transport) {
        // Code 0: the client refused what came (an answer too large), which waiting won't change.
        return transport.code() != 0;
    } catch (const APIError& api) {
        switch (api.kind()) {
        case APIError::Kind::serverError:
        case APIError::Kind::requestFailed:
            return statusCanPass(api.httpStatus());
        case APIError::Kind::unauthorized:
        case APIError::Kind::invalidURL:
            return false;
        }
        // Kinds of error not listed above count as refusals.
        return false;
    } catch (const FileError& file) {
        return errnoCanPass(file.errorNumber());
    } catch (...) {
        return false;
    }
}

Clock::Duration retryDelay(int failures)
{
    // Failures 1 gives 2 s, 4 gives 16 s, 9 gives 512 s, cut to 300 s; the clamp keeps the shift
    // small and treats zero or fewer failures as one.
    const int doublings = std::clamp(failures - 1, 0, 16);
    const auto delay = kFirstRetryDelay * (1LL << doublings);
    return std::min<Clock::Duration>(delay, kLongestRetryDelay);
}

}  // namespace corvane
