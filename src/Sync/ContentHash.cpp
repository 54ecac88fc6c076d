#include "Sync/ContentHash.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Error.h"

namespace corvane {
namespace {

constexpr std::size_t kReadSize = 262144;

// One read buffer per thread, kept: a scan hashes many small files, and a buffer this size
// allocated per file comes from the kernel and goes back to it each time.
char* readBuffer()
{
    thread_local const std::unique_ptr<char[]> buffer =
        std::make_unique_for_overwrite<char[]>(kReadSize);
    return buffer.get();
}

}  // namespace

std::string hashFile(const std::filesystem::path& path, struct stat* opened)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw FileError("Could not open", path.string(), errno);
    }
    const std::unique_ptr<const int, void (*)(const int*)> closer(
        &fd, [](const int* f) { ::close(*f); });
    if (opened && ::fstat(fd, opened) != 0) {
        throw FileError("Could not read", path.string(), errno);
    }
    Sha256 hash;
    char* const buffer = readBuffer();
    while (true) {
        const ssize_t count = ::read(fd, buffer, kReadSize);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw FileError("Could not read", path.string(), errno);
        }
        if (count == 0) {
            break;
        }
        hash.update({buffer, static_cast<std::size_t>(count)});
    }
    return hash.finish();
}

bool isContentHash(std::string_view text)
{
    constexpr std::size_t kDigits = 64;
    return text.size() == kDigits && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace corvane
