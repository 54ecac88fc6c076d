/*
 * File helpers for tests: read a file's bytes, write a file after creating its folders, and
 * rewrite a file in place while restoring its access and modification times, so that only its
 * change time differs. Binary mode throughout keeps bytes exactly as given, and failures are
 * reported through gtest.
 */
#include "support/FileContents.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace corvane::test {

std::string fileContents(const std::filesystem::path& file)
{
    // A file that cannot be opened gives an empty stream and so an empty string.
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFileContents(const std::filesystem::path& file, std::string_view contents)
{
    std::error_code ignored;  // a folder that cannot be made fails the write below
    std::filesystem::create_directories(file.parent_path(), ignored);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    // Closing before the check catches a failure that only shows when buffered bytes are flushed.
    out.close();
    if (!out) {
        ADD_FAILURE() << "could not write " << file;
    }
}

void rewriteKeepingModificationTime(const std::filesystem::path& file, std::string_view contents)
{
    // The times taken here are the ones restored after each rewrite.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0) << file;
    struct stat after {};
    // Each attempt sleeps 1 ms, rewrites, restores the times and rereads the status. It repeats
    // while the change time equals the old one, as a coarse file system clock can make it, giving
    // up after 1000 attempts.
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 1000) << "the change time of " << file << " does not move";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // in|out opens without truncating, so the same inode is rewritten, and the size stays only
        // when contents has the old length.
        std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        out.close();
        ASSERT_TRUE(out) << "could not write " << file;
        // Setting the times is itself a change, which is why the change time is compared only
        // afterwards.
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
        ASSERT_EQ(::stat(file.c_str(), &after), 0) << file;
        if (after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
            after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
            break;
        }
    }
    // The rewrite must have kept size, inode and even the nanoseconds of the modification time.
    ASSERT_EQ(after.st_size, before.st_size) << file;
    ASSERT_EQ(after.st_ino, before.st_ino) << file;
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << file;
}

}  // namespace corvane::test
