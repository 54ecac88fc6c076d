/*
 * Builds Response values: a JSON body, a plain-text body (error first turns the message into a
 * sentence), or a file named by path with an empty body.
 */
#include "Response.h"

#include <nlohmann/json.hpp>

namespace corvane::server {

Response Response::json(int status, const nlohmann::json& value)
{
    Response response;
    response.status = status;
    // Replace, not throw: stored texts came in as valid UTF-8, but an answer must never fail.
    response.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return response;
}

Response Response::error(int status, const std::string& message)
{
    std::string sentence = message;
    // Only an ASCII lower-case first letter is changed, so "folder missing" becomes "Folder
    // missing." while a message starting with a digit or a non-ASCII letter keeps its first byte.
    // An empty message stays empty and gets no full stop.
    if (!sentence.empty() && sentence.front() >= 'a' && sentence.front() <= 'z') {
        sentence.front() = static_cast<char>(sentence.front() - 'a' + 'A');
    }
    // "Done?" and "Stop!" are kept as they are; only a message ending in other characters gets a
    // closing full stop.
    if (!sentence.empty() && sentence.back() != '.' && sentence.back() != '?' &&
        sentence.back() != '!') {
        sentence.push_back('.');
    }
    return text(status, sentence);
}

Response Response::text(int status, const std::string& message)
{
    Response response;
    response.status = status;
    response.contentType = "text/plain; charset=utf-8";
    response.body = message;
    return response;
}

Response Response::fileContent(const std::filesystem::path& file)
{
    Response response;
    // status keeps its default of 200 and body stays empty; the file path alone says what to send.
    response.contentType = "application/octet-stream";
    response.file = file;
    return response;
}

}  // namespace corvane::server
