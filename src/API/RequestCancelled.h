#pragma once

#include "API/TransportError.h"

namespace corvane {

// A request ended by APIClient::cancelRequestsInFlight() (its owner stops): nothing went wrong
// that a user needs to hear of. Immutable; safe to share between threads.
class RequestCancelled : public TransportError {
public:
    RequestCancelled();
};

}  // namespace corvane
