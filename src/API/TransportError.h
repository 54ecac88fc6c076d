#pragma once

#include <string>

#include "Platform/Error.h"

namespace corvane {

// A request that got no usable HTTP answer: no connection, a time-out, a dropped connection, or
// an answer refused for its size. The description is a short sentence of our own for the user;
// detail() keeps the transfer library's own message for the log. Immutable; safe to share
// between threads.
class TransportError : public Error {
public:
    // `code` is the libcurl result code (CURLcode); 0 when the client itself refused the answer.
    // The description is `message`; the detail is `detail`, or `message` when that is empty.
    TransportError(int code, const std::string& message, const std::string& detail = {})
        : Error(message), m_code(code), m_detail(detail.empty() ? message : detail)
    {
    }

    // The failure of libcurl's result `code`, described by transportFailureText() and detailed
    // by libcurl's `libraryText`.
    static TransportError fromLibrary(int code, const std::string& libraryText);

    int code() const { return m_code; }
    const std::string& detail() const { return m_detail; }

private:
    int m_code;
    std::string m_detail;
};

// The sentence a user reads for libcurl's result `code` ("Cannot connect to the server"). One
// table for every request of the client. Pure; thread-safe.
std::string transportFailureText(int code);

}  // namespace corvane
