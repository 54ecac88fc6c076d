#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvane {

// The space of one volume, in bytes.
struct VolumeSpace {
    std::uint64_t available = 0;  // what an unprivileged process may still write
    std::uint64_t total = 0;
};

// Keeps a reserve of free space on the sync folder's volume while downloads write, so that no
// download fills the disk for the user's other programs: 1% of the volume or 200 MB, whichever
// is smaller. Thread-safe; each guard belongs to one download.
class DiskSpaceReserve {
public:
    // The space of the volume holding a path; nothing when it cannot be told.
    using Query = std::function<std::optional<VolumeSpace>(const std::filesystem::path&)>;

    static constexpr std::uint64_t kMostReserved = 200ull * 1024 * 1024;

    // The operating system's figures (statvfs).
    static std::optional<VolumeSpace> systemQuery(const std::filesystem::path& path);

    explicit DiskSpaceReserve(Query query = systemQuery);

    // What stays free on a volume of `total` bytes.
    static std::uint64_t reserveFor(std::uint64_t total);

    // A guard for one download of the file `name` into `folder`, to be asked before the file
    // grows by a number of bytes: throws Error "Not enough disk space for "<name>"" when they
    // would eat into the reserve. Space that cannot be told lets the download go on.
    std::function<void(std::uint64_t bytes)> guard(std::filesystem::path folder,
                                                   std::string name) const;

private:
    const Query m_query;
};

}  // namespace corvane
