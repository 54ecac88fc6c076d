// The reserve of free space that downloads keep on the sync folder's volume.

#include "Sync/DiskSpaceReserve.h"

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "Platform/Error.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

TEST(DiskSpaceReserveTest, TheReserveIsOnePercentOfTheVolumeAndAtMost200MB)
{
    EXPECT_EQ(DiskSpaceReserve::reserveFor(0), 0u);
    EXPECT_EQ(DiskSpaceReserve::reserveFor(10'000'000'000ull), 100'000'000u);
    EXPECT_EQ(DiskSpaceReserve::reserveFor(1ull << 40), DiskSpaceReserve::kMostReserved);
    EXPECT_EQ(DiskSpaceReserve::kMostReserved, 200u * 1024 * 1024);
}

TEST(DiskSpaceReserveTest, AGuardAsksTheVolumeAgainBeforeItRefuses)
{
    // 1% of 100 MB: 1 MB stays free.
    std::uint64_t available = 1'000'000 + 3'000'000;
    int asked = 0;
    const DiskSpaceReserve reserve([&](const fs::path&) {
        ++asked;
        return std::optional<VolumeSpace>(VolumeSpace{available, 100'000'000});
    });
    const auto guard = reserve.guard("/sync", "movie.mkv");
    guard(2'000'000);
    guard(1'000'000);  // exactly up to the reserve
    EXPECT_EQ(asked, 1);
    available = 1'000'000 + 500'000;  // another program freed nothing, wrote meanwhile
    try {
        guard(600'000);
        FAIL() << "no refusal";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "Not enough disk space for \"movie.mkv\"");
    }
    EXPECT_EQ(asked, 2);
    available = 1'000'000 + 700'000;  // room again
    EXPECT_NO_THROW(guard(600'000));

    // Space that cannot be told stops nothing: the write itself tells.
    const DiskSpaceReserve unknown([](const fs::path&) { return std::optional<VolumeSpace>(); });
    EXPECT_NO_THROW(unknown.guard("/sync", "a")(1ull << 50));
}

}  // namespace
}  // namespace corvane
