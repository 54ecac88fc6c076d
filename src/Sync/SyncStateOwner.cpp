/*
 * Records which account owns a sync folder's state as a JSON object with one "email" string. read
 * gives nothing for a missing or malformed record, write replaces the file atomically, and
 * removeState deletes the state file and the deletion marks.
 */
#include "Sync/SyncStateOwner.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Platform/AtomicFile.h"
#include "Platform/JsonText.h"
#include "Sync/DeletionMarks.h"
#include "Sync/LocalStateStore.h"

namespace corvane {
namespace {

constexpr const char* kEmailKey = "email";

}  // namespace

std::filesystem::path SyncStateOwner::filePath(const std::filesystem::path& syncDir)
{
    return syncDir / ".corvane" / "account.json";
}

std::optional<std::string> SyncStateOwner::read(const std::filesystem::path& syncDir)
{
    std::ifstream file(filePath(syncDir), std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::stringstream text;
    text << file.rdbuf();
    // Parsed without exceptions: bad JSON yields a discarded value that fails is_object(), so a
    // damaged record reads as no owner instead of throwing.
    const auto record = nlohmann::json::parse(text.str(), nullptr, false);
    if (!record.is_object() || !record.contains(kEmailKey) || !record[kEmailKey].is_string()) {
        return std::nullopt;  // unreadable counts as unknown: the state is not trusted
    }
    return record[kEmailKey].get<std::string>();
}

bool SyncStateOwner::write(const std::filesystem::path& syncDir, const std::string& email)
{
    const nlohmann::json record = {{kEmailKey, email}};
    return AtomicFile::tryWrite(filePath(syncDir), compactJsonText(record));
}

void SyncStateOwner::removeState(const std::filesystem::path& syncDir)
{
    std::error_code ignored;
    // Paths are taken from the stores themselves, so they match where those files are written; a
    // file already absent is not an error.
    std::filesystem::remove(LocalStateStore(syncDir).filePath(), ignored);
    std::filesystem::remove(DeletionMarks(syncDir).filePath(), ignored);
}

}  // namespace corvane
