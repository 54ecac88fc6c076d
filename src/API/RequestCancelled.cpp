/*
 * Builds the cancellation error from libcurl's abort code, its user sentence and a fixed detail.
 */
#include "API/RequestCancelled.h"

#include <curl/curl.h>

namespace corvane {

RequestCancelled::RequestCancelled()
    : TransportError(CURLE_ABORTED_BY_CALLBACK, transportFailureText(CURLE_ABORTED_BY_CALLBACK),
                     "cancelled by its owner")
{
}

}  // namespace corvane
