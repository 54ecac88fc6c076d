/*
 * Builds the multipart body of a chunk upload on demand: a fixed head string, the content taken
 * from memory or read from a file with pread, and a fixed tail, all addressed by one running
 * offset. read() loops over readPart(), which picks the part from that offset, so one call can
 * span the head, the content and the tail. When an expected size and hash are given, content bytes
 * feed a SHA-256 in order, and the digest is checked just before the first tail byte goes out.
 * rewind() resets the offset and the hash, so a resend starts from a clean state.
 */
#include "API/MultipartBody.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "API/ContentChangedError.h"
#include "Platform/Error.h"
#include "Platform/Sha256.h"

namespace corvane {
namespace {

// The head ends with the blank line after the data part's headers, so the content follows it
// directly. With boundary "b" the body starts "--b\r\n".
std::string headOf(const std::string& boundary, const std::string& uploadId)
{
    return "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"upload_id\"\r\n\r\n" +
           uploadId + "\r\n" + "--" + boundary + "\r\n" +
           "Content-Disposition: form-data; name=\"data\"; filename=\"chunk\"\r\n" +
           "Content-Type: application/octet-stream\r\n\r\n";
}

// The leading CRLF ends the data part, and the "--" after the boundary marks the end of the form.
std::string tailOf(const std::string& boundary)
{
    return "\r\n--" + boundary + "--\r\n";
}

// Copies from `piece` (which starts at `pieceStart` of the body) what lies at `offset`.
std::size_t copyFrom(std::string_view piece, std::uint64_t pieceStart, std::uint64_t offset,
                     char* buffer, std::size_t capacity)
{
    // Precondition: pieceStart <= offset < pieceStart + piece.size(). Example: a 120-byte head,
    // offset 100 and capacity 50 give skip 100 and count min(50, 20) = 20.
    const std::uint64_t skip = offset - pieceStart;
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(capacity, piece.size() - skip));
    std::memcpy(buffer, piece.data() + skip, count);
    return count;
}

}  // namespace

MultipartBody::MultipartBody(const std::string& boundary, const std::string& uploadId,
                             std::string_view content)
    : m_head(headOf(boundary, uploadId)), m_tail(tailOf(boundary)), m_memory(content),
      m_contentSize(content.size())
{
}

MultipartBody::MultipartBody(const std::string& boundary, const std::string& uploadId,
                             const std::filesystem::path& file,
                             std::optional<ExpectedContent> expected)
    : m_head(headOf(boundary, uploadId)), m_tail(tailOf(boundary)), m_file(file),
      m_expected(std::move(expected))
{
    // O_CLOEXEC keeps the descriptor out of child processes; a failed open throws with errno.
    m_fd.reset(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!m_fd) {
        throw FileError("Cannot open", file.string(), errno);
    }
    struct stat info {};
    if (::fstat(m_fd.get(), &info) != 0) {
        throw FileError("Cannot read", file.string(), errno);
    }
    // Only a regular file has an fstat size that matches what pread will deliver. Directories and
    // every other kind of file are refused with EISDIR.
    if (!S_ISREG(info.st_mode)) {
        throw FileError("Cannot send", file.string(), EISDIR);
    }
    // The size is fixed here and goes into size(), the Content-Length. Later growth of the file is
    // never sent, and shrinking is caught in readContent.
    m_contentSize = static_cast<std::uint64_t>(info.st_size);
    if (m_expected) {
        // A size mismatch rejects the file before any byte is sent.
        if (m_contentSize != m_expected->size) {
            throw ContentChangedError("The file \"" + file.string() +
                                      "\" changed after it was hashed");
        }
        m_hash = std::make_unique<Sha256>();
    }
}

MultipartBody::~MultipartBody() = default;

std::uint64_t MultipartBody::size() const
{
    // Example: a 150-byte head, 1000 content bytes and a 30-byte tail give 1180.
    return m_head.size() + m_contentSize + m_tail.size();
}

std::uint64_t MultipartBody::contentRead() const
{
    const std::uint64_t contentStart = m_head.size();
    // An offset inside the head gives 0. During the tail the value is capped at m_contentSize.
    return m_offset <= contentStart ? 0 : std::min(m_offset - contentStart, m_contentSize);
}

std::size_t MultipartBody::read(char* buffer, std::size_t capacity)
{
    // Filled across the parts: each read the sender makes is one piece it sends.
    std::size_t filled = 0;
    // readPart returns 0 only at the end of the body, because readContent throws instead of
    // returning 0. The loop therefore stops at the end or when the buffer is full.
    while (filled < capacity) {
        const std::size_t count = readPart(buffer + filled, capacity - filled);
        if (count == 0) {
            break;
        }
        filled += count;
    }
    return filled;
}

std::size_t MultipartBody::readPart(char* buffer, std::size_t capacity)
{
    const std::uint64_t contentStart = m_head.size();
    const std::uint64_t tailStart = contentStart + m_contentSize;
    std::size_t count = 0;
    // Each branch stays within one part; read() stitches the parts together.
    if (m_offset < contentStart) {
        count = copyFrom(m_head, 0, m_offset, buffer, capacity);
    } else if (m_offset < tailStart) {
        const std::uint64_t contentOffset = m_offset - contentStart;
        // Capped at the content that is left, so pread never reads past the size fixed at
        // construction.
        const std::size_t wanted = static_cast<std::size_t>(
            std::min<std::uint64_t>(capacity, m_contentSize - contentOffset));
        count = readContent(buffer, wanted, contentOffset);
        // The content offset lets checkContent ignore bytes that arrive out of order.
        checkContent({buffer, count}, contentOffset);
    } else if (m_offset < size()) {
        // Only the read that starts exactly at the tail verifies. When verifyContent throws,
        // m_offset is not advanced, so no tail byte ever goes out.
        if (m_offset == tailStart) {
            verifyContent();  // before the closing line makes the body complete
        }
        count = copyFrom(m_tail, tailStart, m_offset, buffer, capacity);
    }
    m_offset += count;
    return count;
}

void MultipartBody::rewind()
{
    // Without an expected hash only the offset resets. With one, a fresh hash is needed because
    // the bytes hashed before cannot be reused for a resend.
    m_offset = 0;
    if (m_expected) {
        m_hash = std::make_unique<Sha256>();
        m_hashed = 0;
    }
}

void MultipartBody::checkContent(std::string_view bytes, std::uint64_t offset)
{
    // Reads are sequential apart from a rewind, which starts the hash over.
    if (m_hash && offset == m_hashed) {
        m_hash->update(bytes);
        m_hashed += bytes.size();
    }
}

void MultipartBody::verifyContent()
{
    if (!m_hash) {
        return;
    }
    // The completeness check is taken before finish(), so a partly hashed body fails whatever its
    // digest.
    const bool complete = m_hashed == m_contentSize;
    const std::string hash = m_hash->finish();
    // Dropped so the check runs once per pass; rewind creates a new hash.
    m_hash.reset();
    if (!complete || hash != m_expected->sha256) {
        throw ContentChangedError("The file \"" + m_file.string() +
                                  "\" changed after it was hashed");
    }
}

std::size_t MultipartBody::readContent(char* buffer, std::size_t capacity, std::uint64_t offset)
{
    if (!m_fd) {
        // Memory content starts at body offset 0 of its own piece.
        return copyFrom(m_memory, 0, offset, buffer, capacity);
    }
    for (;;) {
        // pread reads at an explicit offset without moving the file position, so a rewind needs no
        // seek.
        const ssize_t count = ::pread(m_fd.get(), buffer, capacity, static_cast<off_t>(offset));
        if (count > 0) {
            // A short read is returned as it is; read() asks again for the rest.
            return static_cast<std::size_t>(count);
        }
        if (count == 0) {
            // The Content-Length is already promised; a shorter body must not go out as complete.
            throw ContentChangedError("The file \"" + m_file.string() +
                                      "\" became shorter while it was sent");
        }
        // EINTR retries the same read; any other error ends the request.
        if (errno != EINTR) {
            throw FileError("Cannot read", m_file.string(), errno);
        }
    }
}

}  // namespace corvane
