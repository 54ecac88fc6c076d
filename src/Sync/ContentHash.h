#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "Platform/Sha256.h"

struct stat;

namespace corvane {

// The content hash of a file, read in 256 KiB pieces so memory does not grow with the file.
// Throws FileError when the file cannot be opened or read. `opened`, when given, receives the
// status of the file that was read, taken before its first byte was.
std::string hashFile(const std::filesystem::path& path, struct stat* opened = nullptr);

// Whether `text` has the form of a content hash: 64 lower-case hexadecimal digits. A hash from
// the server goes into a download address, so nothing else may pass.
bool isContentHash(std::string_view text);

}  // namespace corvane
