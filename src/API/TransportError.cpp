/*
 * Maps libcurl result codes to short sentences for the user, and builds TransportError values that
 * pair such a sentence with libcurl's own message.
 */
#include "API/TransportError.h"

#include <curl/curl.h>

namespace corvane {

TransportError TransportError::fromLibrary(int code, const std::string& libraryText)
{
    // The sentence comes from the table and libcurl's text becomes the detail. An empty
    // libraryText makes the detail equal to the sentence.
    return TransportError(code, transportFailureText(code), libraryText);
}

std::string transportFailureText(int code)
{
    // Codes are grouped by what the user can act on: connecting, time-outs, lost connections,
    // certificate trust, TLS setup, the address, unreadable answers, memory and cancellation.
    switch (static_cast<CURLcode>(code)) {
    case CURLE_COULDNT_CONNECT:
        return "Cannot connect to the server";
    case CURLE_COULDNT_RESOLVE_HOST:
        return "Server not found";
    case CURLE_COULDNT_RESOLVE_PROXY:
        return "Proxy server not found";
    case CURLE_OPERATION_TIMEDOUT:
        return "The server did not answer in time";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return "The connection to the server was lost";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return "The server's certificate is not trusted";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
        return "A secure connection to the server failed";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        return "Invalid server address";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_TOO_MANY_REDIRECTS:
        return "The server's answer could not be read";
    case CURLE_OUT_OF_MEMORY:
        return "Not enough memory for the request";
    case CURLE_ABORTED_BY_CALLBACK:
        // RequestCancelled uses this code, so a cancellation reads "Request cancelled".
        return "Request cancelled";
    default:
        // Every code not listed above gets this generic sentence, including 0.
        return "The request to the server failed";
    }
}

}  // namespace corvane
