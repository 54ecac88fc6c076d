/*
 * Checks that HashCache keeps a content hash per path, together with the file's look (size,
 * modification and change times in nanoseconds, inode) and the wall time the hash was taken. find
 * answers only when the asked look matches the recorded one and the record can be trusted. A
 * record is not trusted when a file time lies shortly before or after the time it was taken, or
 * when the hash is not in the form Sha256::of gives. Records go through write and load in
 * .corvane/hash_cache under the given directory, with keepOnly choosing which stay; a damaged,
 * foreign or missing file loads as empty.
 */
#include "Sync/HashCache.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "Platform/Sha256.h"
#include "support/FileContents.h"
#include "support/TempHome.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using WallTime = std::chrono::system_clock::time_point;

// Nanoseconds per second, the unit of FileLook's times.
constexpr std::int64_t kSecond = 1'000'000'000;

// Wall time `ns` nanoseconds after the system clock's epoch; duration_cast truncates where the
// clock's tick is coarser than a nanosecond.
WallTime at(std::int64_t ns)
{
    return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(ns)));
}

std::string readBytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Times of 1000 s and 1000 s plus 5 ns, so a record taken at 1010 s comes 10 s after both and is
// trusted.
const FileLook kLook{4096, 1000 * kSecond, 1000 * kSecond + 5, 77};
const std::string kHash = Sha256::of("content");

TEST(HashCacheTest, ARecordAnswersOnlyForTheSameTrustedLook)
{
    struct Case {
        const char* name;
        FileLook recorded;
        std::string hash;
        WallTime taken;
        FileLook asked;
        bool found;
    };
    const WallTime later = at(1000 * kSecond + 10 * kSecond);
    const auto changed = [](auto change) {
        FileLook look = kLook;
        change(look);
        return look;
    };
    // In both window cases the record is taken at 1001 s, so the unchanged time of 1000 s lies 1 s
    // before it and even an identical look gets no answer; in the clock case it is taken at 900 s,
    // 100 s before the file's times.
    const Case cases[] = {
        {"same look", kLook, kHash, later, kLook, true},
        {"size", kLook, kHash, later, changed([](FileLook& l) { l.size += 1; }), false},
        {"modification time", kLook, kHash, later, changed([](FileLook& l) { l.mtimeNs += 1; }),
         false},
        {"modification time set back", kLook, kHash, later,
         changed([](FileLook& l) { l.mtimeNs -= kSecond; }), false},
        {"change time", kLook, kHash, later, changed([](FileLook& l) { l.ctimeNs += 1; }), false},
        {"inode", kLook, kHash, later, changed([](FileLook& l) { l.inode += 1; }), false},
        {"modified within the window before the record",
         changed([](FileLook& l) { l.ctimeNs -= 5 * kSecond; }), kHash,
         at(1000 * kSecond + kSecond), changed([](FileLook& l) { l.ctimeNs -= 5 * kSecond; }),
         false},
        {"changed within the window before the record",
         changed([](FileLook& l) { l.mtimeNs -= 5 * kSecond; }), kHash,
         at(1000 * kSecond + kSecond), changed([](FileLook& l) { l.mtimeNs -= 5 * kSecond; }),
         false},
        {"times after the record (a clock set back)", kLook, kHash, at(900 * kSecond), kLook,
         false},
        {"not a content hash", kLook, "abc", later, kLook, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        HashCache cache(dir.path());
        cache.record("/a.bin", c.recorded, c.hash, c.taken);
        const auto found = cache.find("/a.bin", c.asked);
        EXPECT_EQ(found.has_value(), c.found);
        if (c.found && found) {
            EXPECT_EQ(*found, c.hash);
        }
        // A path never recorded gets no answer, whatever the look.
        EXPECT_FALSE(cache.find("/b.bin", c.asked));
    }
}

TEST(HashCacheTest, AnUntrustedRecordReplacesAnOlderTrustedOne)
{
    test::TempDir dir;
    HashCache cache(dir.path());
    cache.record("/a.bin", kLook, kHash, at(2000 * kSecond));
    ASSERT_TRUE(cache.find("/a.bin", kLook));
    // Taken at 1001 s, just 1 s after the file's times: the untrusted record displaces the trusted
    // one instead of leaving it to answer.
    cache.record("/a.bin", kLook, Sha256::of("other"), at(1000 * kSecond + kSecond));
    EXPECT_FALSE(cache.find("/a.bin", kLook));
}

TEST(HashCacheTest, TheFileKeepsTheRecordsAndOnlyAnIntactOneIsBelieved)
{
    test::TempDir dir;
    const WallTime later = at(2000 * kSecond);
    {
        HashCache cache(dir.path());
        cache.record("/a.bin", kLook, kHash, later);
        cache.record("/Docs/b\nc.txt", FileLook{1, 2, 3, 4}, Sha256::of("b"), later);
        cache.record("/gone.txt", FileLook{1, 2, 3, 5}, Sha256::of("g"), later);
        // /gone.txt is in no pair and is dropped before writing; the path holding a newline must
        // come back intact.
        cache.keepOnly({{"/a.bin", kHash}, {"/Docs/b\nc.txt", Sha256::of("b")}});
        cache.write();
    }
    const std::string bytes = readBytes(dir.path() / ".corvane/hash_cache");
    {
        HashCache cache(dir.path());
        cache.load();
        EXPECT_EQ(cache.size(), 2u);
        EXPECT_EQ(cache.find("/a.bin", kLook), kHash);
        EXPECT_EQ(cache.find("/Docs/b\nc.txt", FileLook{1, 2, 3, 4}), Sha256::of("b"));
    }
    std::string flipped = bytes;
    // Flips the low bit of the middle byte.
    flipped[bytes.size() / 2] ^= 0x01;
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The version case replaces the first 21 bytes, the length of that header line, with another
    // version's header.
    const Case damaged[] = {
        {"empty", ""},
        {"cut short", bytes.substr(0, bytes.size() - 1)},
        {"one bit changed", flipped},
        {"another version", "corvane hash cache 2\n" + bytes.substr(21)},
        {"not ours", "{\"/a.bin\":\"" + kHash + "\"}"},
    };
    for (const Case& c : damaged) {
        SCOPED_TRACE(c.name);
        test::writeFileContents(dir.path() / ".corvane/hash_cache", c.bytes);
        HashCache cache(dir.path());
        cache.load();
        EXPECT_EQ(cache.size(), 0u);
        EXPECT_FALSE(cache.find("/a.bin", kLook));
    }
    // A missing file loads as empty rather than failing.
    fs::remove(dir.path() / ".corvane/hash_cache");
    HashCache missing(dir.path());
    missing.load();
    EXPECT_EQ(missing.size(), 0u);
}

TEST(HashCacheTest, NothingIsWrittenAfterStopWriting)
{
    test::TempDir dir;
    HashCache cache(dir.path());
    cache.stopWriting();
    cache.record("/a.bin", kLook, kHash, at(2000 * kSecond));
    // Neither a direct write nor a requested one may create the file once writing has stopped.
    cache.write();
    cache.requestWrite();
    EXPECT_FALSE(fs::exists(cache.filePath()));
}

}  // namespace
}  // namespace corvane
