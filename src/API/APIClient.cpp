/*
 * Implements the client side of the HTTP API. Each call builds an HttpRequest from the base
 * address plus a checked path and a bearer header taken from the mutex-guarded token, then hands
 * it to a CurlTransport whose callbacks stream body bytes out and answer bytes in. JSON calls go
 * through sendJSON, which caps the answer size, turns 401, error and redirect statuses into
 * APIError, and returns the text for decode or decodeList. Content calls (chunk uploads and
 * downloads) use contentRequest, which sets rate limits instead of a deadline, and refuse any
 * status other than 200 as soon as it is seen. File downloads go through receiveToFile and
 * DownloadTarget, which write, hash, flush, and remove a partial file on failure.
 */
#include "API/APIClient.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "API/APIError.h"
#include "API/APIRecords.h"
#include "API/CurlTransport.h"
#include "API/HeaderValue.h"
#include "API/MultipartBody.h"
#include "API/TransportError.h"
#include "API/URLEncoding.h"
#include "Models/JsonCoding.h"
#include "Platform/Error.h"
#include "Platform/Sha256.h"
#include "Platform/TrailingFileHasher.h"
#include "Platform/UUID.h"
#include "Platform/Unicode.h"
#include "Platform/UniqueFd.h"

namespace corvane {
namespace {

constexpr long kStatusOK = 200;
constexpr long kStatusUnauthorized = 401;
constexpr long kFirstRedirectStatus = 300;
constexpr long kFirstErrorStatus = 400;

std::string withoutOneTrailingSlash(std::string text)
{
    if (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

std::string tooLargeMessage(std::size_t limit)
{
    constexpr std::size_t kMiB = 1024 * 1024;
    // For example, a limit of 16777216 reads "16 MiB", while a limit of 1000 reads "1000 bytes".
    const std::string amount = limit % kMiB == 0 ? std::to_string(limit / kMiB) + " MiB"
                                                 : std::to_string(limit) + " bytes";
    return "Server answer too large (over " + amount + ")";
}

std::string tooLongMessage(std::uint64_t announced)
{
    return "The server sent more than the announced " + std::to_string(announced) + " bytes";
}

// The message of an error answer: its body as text, unless that says nothing a person can read.
std::string serverMessage(const std::string& body)
{
    // all_of is true for an empty range, so an empty body also counts as blank.
    const bool blank = std::all_of(body.begin(), body.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    });
    // A body that is all whitespace or is not valid UTF-8 is replaced by a fixed text rather than
    // shown.
    return blank || !Unicode::isValidUTF8(body) ? "Unknown error" : body;
}

// Body bytes of a POST taken from a string in memory.
void attachBody(HttpRequest& request, const std::string& body, std::size_t& offset)
{
    request.post = true;
    request.bodySize = body.size();
    // The string and the offset are captured by reference, so both must outlive the transfer. Once
    // the offset reaches the end, each read returns 0.
    request.readBody = [&body, &offset](char* buffer, std::size_t capacity) {
        const std::size_t count = std::min(capacity, body.size() - offset);
        std::memcpy(buffer, body.data() + offset, count);
        offset += count;
        return count;
    };
    // Resetting the offset lets the transport send the same body again from its start.
    request.rewindBody = [&offset] { offset = 0; };
}

void attachBody(HttpRequest& request, MultipartBody& body)
{
    request.post = true;
    request.bodySize = body.size();
    request.readBody = [&body](char* buffer, std::size_t capacity) {
        return body.read(buffer, capacity);
    };
    request.rewindBody = [&body] { body.rewind(); };
}

// The file a download writes into. An existing file keeps its content until the answer's bytes
// arrive; after a failure the file goes when this download made it or had begun to overwrite it,
// so that a partial file never looks like content, and an existing file outlives a refusal.
struct DownloadTarget {
    // O_EXCL makes the first open succeed only for a new file, which is how created is known. An
    // existing file is reopened without O_TRUNC so that its content survives until bytes arrive.
    // If read access is refused, it falls back to write-only.
    explicit DownloadTarget(const std::filesystem::path& destination) : path(destination)
    {
        // Read access lets a large download's bytes be hashed back from the file.
        file.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        created = file.valid();
        if (!file && errno == EEXIST) {
            file.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC));
            if (!file && errno == EACCES) {
                file.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
            }
        }
        if (!file) {
            throw FileError("Cannot create", path.string(), errno);
        }
        struct stat info {};
        // A device such as /dev/null is never truncated or removed.
        isRegularFile = ::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode);
        // Only a read-write descriptor counts as readable; receiveToFile uses this to decide
        // whether the trailing hasher may read the file back.
        isReadable = (::fcntl(file.get(), F_GETFL) & O_ACCMODE) == O_RDWR;
    }

    // Drops the old content, once, before the first byte of the new one is written.
    void replaceContent()
    {
        // Repeated calls do nothing. A non-regular file is never truncated, and changed stays
        // false for it.
        if (changed || !isRegularFile) {
            return;
        }
        changed = true;
        if (::ftruncate(file.get(), 0) != 0) {
            throw FileError("Cannot write", path.string(), errno);
        }
    }

    void discard()
    {
        file.close();
        // A pre-existing file that was never truncated is left in place. Only a file this download
        // created or had begun to overwrite is unlinked.
        if (isRegularFile && (created || changed)) {
            ::unlink(path.c_str());
        }
    }

    // A reference to the caller's path, so the destination must outlive this object.
    const std::filesystem::path& path;
    UniqueFd file;
    bool created = false;
    bool changed = false;
    bool isRegularFile = false;
    bool isReadable = false;
};

// Below this size a download hashes its bytes as they pass; above it a thread of its own reads
// them back from the file, so that hashing runs beside the socket instead of after it.
constexpr std::uint64_t kTrailingHashBytes = 4 * 1024 * 1024;

// A content call's answer is read only with status 200; anything else stops the transfer.
void requireOK(long status)
{
    // Used in the head callback, the receive callback and after perform, so a non-200 answer is
    // refused whether or not it carried a body.
    if (status != kStatusOK) {
        throw APIError::requestFailed(status);
    }
}

}  // namespace

// The base address is checked once, with a slash appended as a path would add. An invalid address
// does not throw here; each later requestURL call throws invalidURL instead.
APIClient::APIClient(std::string baseURL, std::size_t maxJSONAnswerBytes, RequestTimeouts timeouts)
    : m_baseURL(withoutOneTrailingSlash(std::move(baseURL))),
      m_baseURLValid(isValidRequestURL(m_baseURL + "/")), m_maxJSONAnswerBytes(maxJSONAnswerBytes),
      m_timeouts(timeouts), m_transport(std::make_unique<CurlTransport>())
{
}

APIClient::APIClient(std::string baseURL, RequestTimeouts timeouts)
    : APIClient(std::move(baseURL), kMaxJSONAnswerBytes, timeouts)
{
}

void APIClient::cancelRequestsInFlight()
{
    m_transport->cancelInFlight();
}

// Content requests carry a minimum rate over a window instead of the JSON deadline, and only the
// authorization header.
HttpRequest APIClient::contentRequest(const std::string& path) const
{
    HttpRequest request;
    request.url = requestURL(path);
    request.headers = authorization();
    request.minimumRate = m_timeouts.minimumRate;
    request.rateWindow = m_timeouts.rateWindow;
    return request;
}

APIClient::~APIClient() = default;

std::optional<std::string> APIClient::token() const
{
    // Returns a copy taken under the lock, so a caller's value is unaffected by a later setToken.
    std::lock_guard lock(m_tokenMutex);
    return m_token;
}

void APIClient::setToken(std::optional<std::string> token)
{
    std::lock_guard lock(m_tokenMutex);
    m_token = std::move(token);
}

std::string APIClient::requestURL(const std::string& path) const
{
    // Both the stored address and the path must pass their checks, otherwise no request is built.
    if (!m_baseURLValid || !isValidRequestPath(path)) {
        throw APIError::invalidURL();
    }
    return m_baseURL + path;
}

std::vector<std::string> APIClient::authorization() const
{
    // Without a token no header is added, and the request goes out unauthenticated.
    const std::optional<std::string> current = token();
    if (!current) {
        return {};
    }
    // A token with a line break would end the header and add others of its choosing: such a
    // token (a tampered token file) is useless, and signing in again replaces it.
    if (!isSafeHeaderValue(*current)) {
        throw APIError::unauthorized();
    }
    return {"Authorization: Bearer " + *current};
}

std::string APIClient::get(const std::string& path)
{
    return sendJSON(path, std::nullopt);
}

std::string APIClient::post(const std::string& path, const std::string& body)
{
    return sendJSON(path, body);
}

std::string APIClient::sendJSON(const std::string& path, const std::optional<std::string>& body)
{
    HttpRequest request;
    request.url = requestURL(path);
    request.deadline = m_timeouts.jsonDeadline;
    // Lives in this frame because attachBody's callbacks hold a reference to it for the whole
    // transfer.
    std::size_t bodyOffset = 0;
    if (body) {
        request.headers.emplace_back("Content-Type: application/json");
        attachBody(request, *body, bodyOffset);
    }
    // authorization() may throw unauthorized before anything is sent.
    for (std::string& header : authorization()) {
        request.headers.push_back(std::move(header));
    }

    std::string answer;
    request.receive = [this, &answer](long status, std::string_view bytes) {
        // Bodies of 401 and 3xx answers are dropped unread, so they never count against the size
        // cap.
        if (status == kStatusUnauthorized ||
            (status >= kFirstRedirectStatus && status < kFirstErrorStatus)) {
            return;  // whatever a 401 or a redirect says, only its status counts
        }
        // Written as a subtraction so nothing overflows; answer never exceeds the cap. For
        // example, with a cap of 100 and 90 bytes held, a 20-byte piece fails because 20 > 10.
        if (bytes.size() > m_maxJSONAnswerBytes - answer.size()) {
            throw TransportError(0, tooLargeMessage(m_maxJSONAnswerBytes));
        }
        answer.append(bytes);
    };
    const long status = m_transport->perform(request);
    // Checked in order: 401 first, then any status of 400 or more, then 3xx. Anything below 300
    // returns the collected text.
    if (status == kStatusUnauthorized) {
        throw APIError::unauthorized();
    }
    if (status >= kFirstErrorStatus) {
        throw APIError::serverError(serverMessage(answer), status);
    }
    if (status >= kFirstRedirectStatus) {
        throw APIError::serverError(
            "Unexpected redirect from the server (HTTP " + std::to_string(status) + ")", status);
    }
    return answer;
}

void APIClient::sendCode(const std::string& email)
{
    // The answer is decoded only to check its shape; the result is discarded.
    decode<TextMap>(post("/api/auth/send-code", encode(TextMap{{"email", email}})));
}

VerifyResponse APIClient::verify(const std::string& email, const std::string& code)
{
    VerifyResponse answer = decode<VerifyResponse>(
        post("/api/auth/verify", encode(TextMap{{"email", email}, {"code", code}})));
    // Refused before anyone stores it: every request would carry it in a header.
    if (!isSafeHeaderValue(answer.token)) {
        throw DecodingError::typeMismatch("a token without control characters", "token");
    }
    return answer;
}

std::vector<Folder> APIClient::listFolders(const std::optional<std::string>& parentId)
{
    std::string path = "/api/folders";
    if (parentId) {
        // The id is percent-encoded as a query value, while getFolderTree encodes its id as a path
        // segment.
        path += "?parent_id=" + percentEncodeQuery(*parentId);
    }
    return decodeList<Folder>(get(path));
}

Folder APIClient::createFolder(const std::string& name, const std::optional<std::string>& parentId)
{
    return decode<Folder>(post("/api/folders", encode(CreateFolderRequest{name, parentId})));
}

FolderTree APIClient::getFolderTree(const std::string& folderId)
{
    return decode<FolderTree>(get("/api/folders/" + percentEncodePath(folderId) + "/tree"));
}

std::vector<FileInfo> APIClient::listFiles(const std::string& folderId)
{
    return decodeList<FileInfo>(get("/api/files?folder_id=" + percentEncodeQuery(folderId)));
}

UploadInitResponse APIClient::uploadInit(const UploadInitRequest& request)
{
    return decode<UploadInitResponse>(post("/api/sync/upload/init", encode(request)));
}

std::vector<SyncEvent> APIClient::listEvents(const std::optional<std::string>& sinceId,
                                             const std::vector<std::string>& folderIds)
{
    // Sent as given, unencoded: an id that breaks the address fails as an invalid URL.
    std::vector<std::string> parameters;
    if (sinceId) {
        // For example, a since of "5" and folders {"a","b"} give
        // "/api/sync/events?since=5&folder_ids=a,b".
        parameters.push_back("since=" + *sinceId);
    }
    if (!folderIds.empty()) {
        std::string joined;
        for (const std::string& id : folderIds) {
            joined += (joined.empty() ? "" : ",") + id;
        }
        parameters.push_back("folder_ids=" + joined);
    }
    std::string path = "/api/sync/events";
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        path += (i == 0 ? "?" : "&") + parameters[i];
    }
    return decodeList<SyncEvent>(get(path));
}

void APIClient::deleteFile(const std::string& path, const std::string& folderId)
{
    // The answer is decoded only to check its shape.
    decode<BooleanMap>(post("/api/sync/delete", encode(DeleteRequest{path, folderId})));
}

namespace {

// Sends one multipart body and decodes the answer's "file".
std::optional<FileInfo> sendChunk(CurlTransport& transport, HttpRequest& request,
                                  const std::string& boundary, MultipartBody& body,
                                  std::size_t maxAnswerBytes,
                                  const APIClient::ContentProgress& progress = {})
{
    // Inserted ahead of the authorization header that contentRequest already placed; the boundary
    // is a fresh UUID for each chunk.
    request.headers.insert(request.headers.begin(),
                           "Content-Type: multipart/form-data; boundary=" + boundary);
    attachBody(request, body);
    // Replaces attachBody's reader with one that reports progress, but only when
    // body.contentRead() differs from the last value reported.
    if (progress) {
        // Told after each piece is read and before it goes out, so that a pause paces it.
        request.readBody = [&body, &progress,
                            told = std::uint64_t{0}](char* buffer, std::size_t capacity) mutable {
            const std::size_t count = body.read(buffer, capacity);
            const std::uint64_t sent = body.contentRead();
            if (sent != told) {
                told = sent;
                progress(sent);
            }
            return count;
        };
    }
    std::string answer;
    // Checking inside the callback stops a non-200 transfer at its first piece; the check after
    // perform covers answers without a body.
    request.receive = [&answer, maxAnswerBytes](long status, std::string_view bytes) {
        requireOK(status);
        if (bytes.size() > maxAnswerBytes - answer.size()) {
            throw TransportError(0, tooLargeMessage(maxAnswerBytes));
        }
        answer.append(bytes);
    };
    requireOK(transport.perform(request));
    // The decoded "file" may be empty, which the caller receives as an empty optional.
    return decode<ChunkResponse>(answer).file;
}

}  // namespace

std::optional<FileInfo> APIClient::uploadChunk(const std::string& uploadId, std::string_view data)
{
    const std::string boundary = UUID::make();
    MultipartBody body(boundary, uploadId, data);
    HttpRequest request = contentRequest("/api/sync/upload/chunk");
    return sendChunk(*m_transport, request, boundary, body, m_maxJSONAnswerBytes);
}

std::optional<FileInfo> APIClient::uploadChunkFromFile(const std::string& uploadId,
                                                       const std::filesystem::path& file)
{
    // No expected size or hash is passed, so MultipartBody receives an empty expectation.
    return sendChunkFromFile(uploadId, file, std::nullopt, {});
}

std::optional<FileInfo> APIClient::uploadChunkFromFile(const std::string& uploadId,
                                                       const std::filesystem::path& file,
                                                       std::uint64_t size,
                                                       const std::string& sha256,
                                                       const ContentProgress& progress)
{
    return sendChunkFromFile(uploadId, file, ExpectedContent{size, sha256}, progress);
}

std::optional<FileInfo> APIClient::sendChunkFromFile(const std::string& uploadId,
                                                     const std::filesystem::path& file,
                                                     std::optional<ExpectedContent> expected,
                                                     const ContentProgress& progress)
{
    const std::string boundary = UUID::make();
    HttpRequest request = contentRequest("/api/sync/upload/chunk");
    MultipartBody body(boundary, uploadId, file, std::move(expected));
    return sendChunk(*m_transport, request, boundary, body, m_maxJSONAnswerBytes, progress);
}

std::string APIClient::download(const std::string& hash)
{
    HttpRequest request = contentRequest("/api/sync/download/" + percentEncodePath(hash));
    std::string content;
    // The content is collected in memory without a size cap.
    request.receive = [&content](long status, std::string_view bytes) {
        requireOK(status);
        content.append(bytes);
    };
    requireOK(m_transport->perform(request));
    return content;
}

std::uint64_t APIClient::downloadToFile(const std::string& hash,
                                        const std::filesystem::path& destination)
{
    return receiveToFile(hash, destination, nullptr, DownloadLimits{}, {});
}

std::uint64_t APIClient::downloadToFile(const std::string& hash,
                                        const std::filesystem::path& destination,
                                        std::string& sha256, const DownloadLimits& limits,
                                        const ContentProgress& progress)
{
    // sha256 is written only if receiveToFile returns; when it throws, the caller's string stays
    // untouched.
    Sha256 digest;
    const std::uint64_t received = receiveToFile(hash, destination, &digest, limits, progress);
    sha256 = digest.finish();
    return received;
}

std::uint64_t APIClient::receiveToFile(const std::string& hash,
                                       const std::filesystem::path& destination, Sha256* digest,
                                       const DownloadLimits& limits,
                                       const ContentProgress& progress)
{
    HttpRequest request = contentRequest("/api/sync/download/" + percentEncodePath(hash));

    DownloadTarget target(destination);
    UniqueFd& file = target.file;
    std::uint64_t received = 0;
    // Starts at the caller's limit. When no limit is given, the head callback takes the announced
    // Content-Length as the bound.
    std::optional<std::uint64_t> bound = limits.size;
    std::optional<TrailingFileHasher> trailingHasher;
    request.head = [&](long status, std::optional<std::uint64_t> contentLength) {
        requireOK(status);
        // For example, a limit of 100 with a Content-Length of 150 fails before any byte is
        // written. A caller's limit is kept even when the announced length is smaller.
        if (contentLength && bound && *contentLength > *bound) {
            throw TransportError(0, tooLongMessage(*bound));
        }
        bound = bound ? bound : contentLength;
        // beforeWriting is first given the whole expected size once, then each piece's size as it
        // arrives.
        if (bound && limits.beforeWriting) {
            limits.beforeWriting(*bound);
        }
    };
    request.receive = [&](long status, std::string_view bytes) {
        requireOK(status);
        // The subtraction form keeps received at or below the bound without overflow.
        if (bound && bytes.size() > *bound - received) {
            throw TransportError(0, tooLongMessage(*bound));
        }
        if (limits.beforeWriting) {
            limits.beforeWriting(bytes.size());
        }
        // Truncation waits for the first piece, so a refusal that arrives before any data leaves
        // an existing file intact.
        target.replaceContent();
        // The digest is updated inline only until a trailing hasher takes over.
        if (digest && !trailingHasher) {
            digest->update(bytes);
        }
        if (!file.writeAll(bytes)) {
            throw FileError("Cannot write", destination.string(), errno);
        }
        received += bytes.size();
        if (progress) {
            progress(received);
        }
        if (trailingHasher) {
            trailingHasher->written(received);
        } else if (digest && received >= kTrailingHashBytes && target.isRegularFile &&
                   target.isReadable) {
            trailingHasher.emplace(file.get(), destination, *digest, received);
        }
    };
    try {
        requireOK(m_transport->perform(request));
        // An empty answer never calls receive, so the truncation happens here and leaves a
        // zero-byte file.
        target.replaceContent();  // an empty content has never arrived as bytes
        // EINVAL: a special file (such as /dev/null) that has nothing to flush.
        if (::fsync(file.get()) != 0 && errno != EINVAL) {
            throw FileError("Cannot write", destination.string(), errno);
        }
        if (trailingHasher) {
            trailingHasher->finish();  // after the flush, which it overlaps
        }
        // Destroyed before the descriptor is closed, because the hasher was given that descriptor
        // to read from.
        trailingHasher.reset();
        if (file.close() != 0) {
            throw FileError("Cannot write", destination.string(), errno);
        }
    } catch (...) {
        trailingHasher.reset();
        target.discard();
        throw;
    }
    return received;
}

}  // namespace corvane
