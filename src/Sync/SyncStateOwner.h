#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

// The account whose sync state a sync folder holds, recorded in ".corvane/account.json" beside
// the state file, whose own format stays as it is. A state file describes what one account's
// files looked like at the last sync: read for another account, every file that account lacks
// would count as deleted on the server. Stateless; any thread.
class SyncStateOwner {
public:
    static std::filesystem::path filePath(const std::filesystem::path& syncDir);

    // The recorded account's e-mail address; nothing when no account is recorded or the record
    // cannot be read.
    static std::optional<std::string> read(const std::filesystem::path& syncDir);
    // Records `email` as the owner, replacing the file at once; false when it cannot be written.
    static bool write(const std::filesystem::path& syncDir, const std::string& email);
    // Removes what the folder holds of its owner's sync: the state file and the deletions still
    // to be sent. A deletion marked for one account must never be sent with another's token.
    // Failures are no concern of the caller: what stays is removed again at the next take-over.
    static void removeState(const std::filesystem::path& syncDir);
};

}  // namespace corvane
