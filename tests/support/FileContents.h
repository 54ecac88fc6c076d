#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::test {

// The bytes of `file`; empty when it cannot be read.
std::string fileContents(const std::filesystem::path& file);

// Replaces the bytes of `file` with `contents`, creating its folders first; a write that fails
// fails the test.
void writeFileContents(const std::filesystem::path& file, std::string_view contents);

// Rewrites `file` in place with `contents` of the same size and sets its modification time back,
// as a tool that keeps file times does: only its change time tells. Waits (a few milliseconds at
// most) until the file system's clock has moved past the file's change time, so that it does.
void rewriteKeepingModificationTime(const std::filesystem::path& file, std::string_view contents);

}  // namespace corvane::test
