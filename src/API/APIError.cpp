/*
 * Builds each kind of APIError with the text the user sees and, where one is known, the HTTP
 * status. It also prints a kind by its enumerator name for logs and test output.
 */
#include "API/APIError.h"

namespace corvane {

APIError::APIError(Kind kind, const std::string& description, long httpStatus)
    : Error(description), m_kind(kind), m_httpStatus(httpStatus)
{
}

APIError APIError::serverError(const std::string& message, long status)
{
    return APIError(Kind::serverError, message, status);
}

APIError APIError::requestFailed(long status)
{
    return APIError(Kind::requestFailed, "Request failed", status);
}

// No status is passed, so httpStatus() reports 0 for this kind.
APIError APIError::unauthorized()
{
    return APIError(Kind::unauthorized, "Session expired, please log in again");
}

APIError APIError::invalidURL()
{
    return APIError(Kind::invalidURL, "Invalid URL");
}

std::ostream& operator<<(std::ostream& out, APIError::Kind kind)
{
    switch (kind) {
    case APIError::Kind::serverError:
        return out << "serverError";
    case APIError::Kind::requestFailed:
        return out << "requestFailed";
    case APIError::Kind::unauthorized:
        return out << "unauthorized";
    case APIError::Kind::invalidURL:
        return out << "invalidURL";
    }
    // Reached only by a value outside the four enumerators, for example one made by a cast.
    return out << "unknown";
}

}  // namespace corvane
