#include "Sync/DiskSpaceReserve.h"

#include <algorithm>
#include <memory>

#include <sys/statvfs.h>

#include "Platform/Error.h"

namespace corvane {
namespace {

// A download asks the volume again after this many bytes, and whenever a piece would not fit
// in what it was told last: often enough to see other programs fill the disk, seldom enough to
// cost nothing beside the writes.
constexpr std::uint64_t kAskAgainBytes = 8 * 1024 * 1024;

// The state of one download's guard.
class DownloadGuard {
public:
    DownloadGuard(DiskSpaceReserve::Query query, std::filesystem::path folder, std::string name)
        : m_query(std::move(query)), m_folder(std::move(folder)), m_name(std::move(name))
    {
    }

    void beforeWriting(std::uint64_t bytes)
    {
        if (!m_room || bytes > *m_room || m_sinceAsked >= kAskAgainBytes) {
            askVolume();
        }
        if (!m_room) {
            return;  // not known: the write itself tells
        }
        if (bytes > *m_room) {
            throw Error("Not enough disk space for \"" + m_name + "\"");
        }
        *m_room -= bytes;
        m_sinceAsked += bytes;
    }

private:
    void askVolume()
    {
        m_sinceAsked = 0;
        const std::optional<VolumeSpace> space = m_query(m_folder);
        if (!space) {
            m_room.reset();
            return;
        }
        const std::uint64_t reserve = DiskSpaceReserve::reserveFor(space->total);
        m_room = space->available > reserve ? space->available - reserve : 0;
    }

    const DiskSpaceReserve::Query m_query;
    const std::filesystem::path m_folder;
    const std::string m_name;
    std::optional<std::uint64_t> m_room;  // what may still be written, as last told
    std::uint64_t m_sinceAsked = 0;
};

}  // namespace

std::optional<VolumeSpace> DiskSpaceReserve::systemQuery(const std::filesystem::path& path)
{
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return VolumeSpace{static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize,
                       static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize};
}

DiskSpaceReserve::DiskSpaceReserve(Query query) : m_query(std::move(query)) {}

std::uint64_t DiskSpaceReserve::reserveFor(std::uint64_t total)
{
    return std::min(total / 100, kMostReserved);
}

std::function<void(std::uint64_t bytes)> DiskSpaceReserve::guard(std::filesystem::path folder,
                                                                 std::string name) const
{
    auto state = std::make_shared<DownloadGuard>(m_query, std::move(folder), std::move(name));
    return [state](std::uint64_t bytes) { state->beforeWriting(bytes); };
}

}  // namespace corvane
