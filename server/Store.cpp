/*
 * Persists users, sign-in codes, token digests, folders, files, blobs and their owners, pending
 * uploads and a per-user event log in one SQLite database. Methods that take outside calls lock
 * m_mutex for their whole run, and those that write several rows commit their Transaction only
 * after the last step. Helpers that take no lock (findFile, changedRows, upsertFile and what it
 * calls) are only called by methods already holding it. An upload is recorded by addPendingUpload,
 * read back by pendingUpload and stored by completeUpload, or by recordKnownContent when the user
 * already owns that content; both end in upsertFile, which may keep a conflict copy. Each create,
 * update or delete of a file appends an event, and events() replays them by ascending id.
 */
#include "Store.h"

#include <algorithm>

#include "Database.h"
#include "Platform/Sha256.h"
#include "Random.h"
#include "Statement.h"
#include "Transaction.h"

namespace corvane::server {

namespace {

// Commits inside its scope do not wait for the disk. For records that need not survive a power
// cut: in WAL mode the database stays consistent either way, and the next full commit makes them
// durable too.
class UnsyncedCommits {
public:
    // The setting applies to the connection while this object lives. The destructor sets it back
    // to FULL on any exit from the scope, including an exception.
    explicit UnsyncedCommits(Database& database) : m_database(database)
    {
        m_database.execute("PRAGMA synchronous=NORMAL");
    }
    ~UnsyncedCommits()
    {
        // A destructor that throws during stack unwinding ends the program through std::terminate,
        // so a failure here is swallowed.
        try {
            m_database.execute("PRAGMA synchronous=FULL");
        } catch (...) {
            // Nothing else to do: the setting is only ever changed here.
        }
    }
    // Copies are deleted: each copy's destructor would set FULL again, possibly while another
    // scope still relies on NORMAL.
    UnsyncedCommits(const UnsyncedCommits&) = delete;
    UnsyncedCommits& operator=(const UnsyncedCommits&) = delete;

private:
    Database& m_database;
};

// Every statement uses IF NOT EXISTS, so the script runs at each start against an existing
// database. folders_by_name maps a NULL parent to '' because a plain unique index treats NULLs as
// distinct and would let two top-level folders share a name. The events table has no foreign keys,
// so its rows outlive the files and folders they name.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
    id TEXT PRIMARY KEY,
    email_key TEXT NOT NULL UNIQUE,
    email TEXT NOT NULL,
    name TEXT NOT NULL,
    created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS sign_in_codes (
    email_key TEXT PRIMARY KEY,
    code TEXT NOT NULL,
    expires_at INTEGER NOT NULL,
    failures INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS tokens (
    digest TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id),
    created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS folders (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE,
    owner_id TEXT NOT NULL REFERENCES users(id),
    parent_id TEXT REFERENCES folders(id),
    name TEXT NOT NULL,
    path TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS folders_by_name ON folders(owner_id, IFNULL(parent_id, ''), name);
CREATE TABLE IF NOT EXISTS blobs (
    hash TEXT PRIMARY KEY,
    size INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS blob_owners (
    user_id TEXT NOT NULL REFERENCES users(id),
    hash TEXT NOT NULL REFERENCES blobs(hash),
    PRIMARY KEY (user_id, hash));
CREATE TABLE IF NOT EXISTS files (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE,
    folder_id TEXT NOT NULL REFERENCES folders(id),
    owner_id TEXT NOT NULL REFERENCES users(id),
    relative_path TEXT NOT NULL,
    name TEXT NOT NULL,
    hash TEXT NOT NULL REFERENCES blobs(hash),
    size INTEGER NOT NULL,
    version INTEGER NOT NULL,
    base_version INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (folder_id, relative_path));
CREATE TABLE IF NOT EXISTS pending_uploads (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id),
    folder_id TEXT NOT NULL REFERENCES folders(id),
    relative_path TEXT NOT NULL,
    hash TEXT NOT NULL,
    size INTEGER NOT NULL,
    base_version INTEGER NOT NULL,
    created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    file_id TEXT NOT NULL,
    folder_id TEXT NOT NULL,
    action TEXT NOT NULL,
    relative_path TEXT NOT NULL,
    hash TEXT,
    size INTEGER,
    version INTEGER,
    timestamp TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS pending_uploads_by_user ON pending_uploads(user_id);
CREATE INDEX IF NOT EXISTS pending_uploads_by_hash ON pending_uploads(hash);
CREATE INDEX IF NOT EXISTS files_by_hash ON files(hash);
CREATE INDEX IF NOT EXISTS events_by_user ON events(user_id, id);
CREATE INDEX IF NOT EXISTS events_by_path ON events(folder_id, relative_path);
)sql";

// The column order is the index order readFolder reads; changing one means changing the other.
constexpr const char* kFolderColumns =
    "id, owner_id, parent_id, name, path, created_at, updated_at";
// Same order as readFile reads it; base_version is left out, so a FileRecord never carries it.
constexpr const char* kFileColumns = "id, folder_id, owner_id, relative_path, name, hash, size, "
                                     "version, created_at, updated_at";

// "docs/a/report.pdf" gives "report.pdf", a path without '/' is returned whole, and a trailing '/'
// gives "".
std::string lastComponent(const std::string& relativePath)
{
    const auto slash = relativePath.rfind('/');
    return slash == std::string::npos ? relativePath : relativePath.substr(slash + 1);
}

// "<stem> (conflict - remote - <stamp>)[ <n>].<ext>", named as the client names its conflict
// copies (a name without an extension still ends in "."); the stamp is `now` in UTC as
// "yyyy-MM-dd HHmmss".
std::string conflictCopyName(const std::string& name, const std::string& now, int counter)
{
    const auto dot = name.rfind('.');
    // A dot at index 0 does not count, so ".profile" has no extension. "archive.tar.gz" splits at
    // the last dot into stem "archive.tar" and extension "gz".
    const bool hasExtension = dot != std::string::npos && dot != 0;
    const std::string stem = hasExtension ? name.substr(0, dot) : name;
    const std::string extension = hasExtension ? name.substr(dot + 1) : "";
    // Takes the date from the first ten characters and the time from characters 11 to 18 with ':'
    // removed, so `now` must be in "yyyy-MM-ddTHH:mm:ss" form. A `now` shorter than 11 characters
    // makes substr throw std::out_of_range.
    std::string stamp = now.substr(0, 10) + " ";  // "2024-05-01T12:00:00Z"
    for (const char c : now.substr(11, 8)) {
        if (c != ':') {
            stamp.push_back(c);
        }
    }
    std::string copy = stem + " (conflict - remote - " + stamp + ")";
    // The first try carries no number and later ones get " 2", " 3" and so on, placed before the
    // extension.
    if (counter > 1) {
        copy += " " + std::to_string(counter);
    }
    return copy + "." + extension;
}

// Tokens are kept only as their SHA-256: a copy of the database signs nobody in. A token is 32
// random bytes, so a plain hash is enough; there is nothing to guess.
std::string tokenDigest(const std::string& token)
{
    // The digest is deterministic, so it doubles as the primary key that userForToken looks up.
    return Sha256::of(token);
}

std::string displayName(const std::string& email)
{
    const auto at = email.find('@');
    return at == std::string::npos || at == 0 ? email : email.substr(0, at);
}

}  // namespace

// The schema is created, and old clear tokens are hashed, before the constructor returns, so every
// later method sees the current tables.
Store::Store(const std::filesystem::path& dataDir)
    : m_database(std::make_unique<Database>(dataDir / "corvane.db"))
{
    createSchema();
}

Store::~Store() = default;

void Store::createSchema()
{
    std::lock_guard lock(m_mutex);
    Transaction transaction(*m_database);
    // Schema creation and token migration share this transaction and are committed together.
    m_database->execute(kSchema);
    const bool hashed = hashClearTokens();
    transaction.commit();
    // The checkpoint runs only after a migration and after the commit, so the pages it moves
    // already hold the digests.
    if (!hashed) {
        return;
    }
    // Moves the rewritten pages into the database file and empties the WAL, so that no copy of
    // a clear token is left in either.
    m_database->execute("PRAGMA wal_checkpoint(TRUNCATE)");
}

bool Store::hashClearTokens()
{
    // Databases of earlier versions kept bearer tokens in clear, in a "token" column.
    auto& column =
        m_database->statement("SELECT 1 FROM pragma_table_info('tokens') WHERE name = 'token'");
    // On an older database, kSchema's CREATE TABLE IF NOT EXISTS tokens left the old table in
    // place, so the old schema shows as a "token" column. A table created by kSchema has "digest"
    // instead, and the query returns no row.
    const bool clear = column.step();
    // Reset so the statement drops its read before the schema changes below.
    column.reset();
    if (!clear) {
        return false;
    }
    // Zeroes the pages that the old table and its index leave free.
    m_database->execute("PRAGMA secure_delete=ON");
    m_database->execute("CREATE TABLE token_digests (digest TEXT PRIMARY KEY, "
                        "user_id TEXT NOT NULL REFERENCES users(id), created_at TEXT NOT NULL)");
    auto& select = m_database->statement("SELECT token, user_id, created_at FROM tokens");
    // INSERT OR IGNORE: two old rows holding the same token give the same digest, and the second
    // is dropped instead of breaking the primary key.
    while (select.step()) {
        m_database
            ->statement("INSERT OR IGNORE INTO token_digests (digest, user_id, created_at) "
                        "VALUES (?, ?, ?)")
            .bind(1, tokenDigest(select.text(0)))
            .bind(2, select.text(1))
            .bind(3, select.text(2))
            .run();
    }
    // The new table takes the old name, so every later query finds digests under "tokens", with
    // the same columns kSchema declares.
    m_database->execute("DROP TABLE tokens; ALTER TABLE token_digests RENAME TO tokens;");
    m_database->execute("PRAGMA secure_delete=OFF");
    return true;
}

FolderRecord Store::readFolder(const Statement& row)
{
    // parent_id is NULL for a top-level folder, hence optionalText at index 2.
    return FolderRecord{row.text(0), row.text(1), row.optionalText(2), row.text(3),
                        row.text(4), row.text(5), row.text(6)};
}

FileRecord Store::readFile(const Statement& row)
{
    return FileRecord{row.text(0), row.text(1),    row.text(2),    row.text(3), row.text(4),
                      row.text(5), row.integer(6), row.integer(7), row.text(8), row.text(9)};
}

void Store::saveSignInCode(const std::string& emailKey, const std::string& code,
                           std::int64_t expiresAt)
{
    std::lock_guard lock(m_mutex);
    // One row per email key. REPLACE discards any earlier code together with its failure count, so
    // sending a new code also restarts the count at 0.
    m_database
        ->statement("INSERT OR REPLACE INTO sign_in_codes (email_key, code, expires_at, failures) "
                    "VALUES (?, ?, ?, 0)")
        .bind(1, emailKey)
        .bind(2, code)
        .bind(3, expiresAt)
        .run();
}

CodeCheck Store::checkSignInCode(const std::string& emailKey, const std::string& code,
                                 std::int64_t now, int maxFailures)
{
    std::lock_guard lock(m_mutex);
    Transaction transaction(*m_database);
    auto& select = m_database->statement(
        "SELECT code, expires_at, failures FROM sign_in_codes WHERE email_key = ?");
    select.bind(1, emailKey);
    // No row (never sent, already used, expired or removed after too many failures) reports
    // missing, and nothing is written.
    if (!select.step()) {
        return CodeCheck::missing;
    }
    const std::string expected = select.text(0);
    const std::int64_t expiresAt = select.integer(1);
    const std::int64_t failures = select.integer(2);
    // Reset before the writes below touch the same table.
    select.reset();

    auto remove = [&] {
        m_database->statement("DELETE FROM sign_in_codes WHERE email_key = ?")
            .bind(1, emailKey)
            .run();
    };
    CodeCheck result = CodeCheck::accepted;
    // Expiry is checked first, so an expired code reports expired even when it matches, and its
    // row is removed.
    if (now >= expiresAt) {
        remove();
        result = CodeCheck::expired;
    } else if (code != expected) {
        // With maxFailures 5 and 4 failures stored, a fifth wrong code deletes the row, and any
        // later attempt reports missing. With 2 stored, the count only rises to 3. The result is
        // wrong either way.
        if (failures + 1 >= maxFailures) {
            remove();
        } else {
            m_database
                ->statement("UPDATE sign_in_codes SET failures = failures + 1 WHERE email_key = ?")
                .bind(1, emailKey)
                .run();
        }
        result = CodeCheck::wrong;
    } else {
        remove();  // a code signs in once
    }
    transaction.commit();
    return result;
}

User Store::signInUser(const std::string& emailKey, const std::string& email,
                       const std::string& now)
{
    std::lock_guard lock(m_mutex);
    Transaction transaction(*m_database);
    auto& select = m_database->statement("SELECT id, email, name FROM users WHERE email_key = ?");
    select.bind(1, emailKey);
    // An existing account keeps its stored email and name; the email passed in is used only for a
    // new account.
    if (select.step()) {
        User user{select.text(0), select.text(1), select.text(2)};
        select.reset();
        // Committed although nothing was written, closing the read-only transaction before the
        // early return.
        transaction.commit();
        return user;
    }
    select.reset();
    // The new account's name comes from the local part of the email and can be changed only by
    // code outside this method.
    User user{Random::uuid(), email, displayName(email)};
    m_database
        ->statement("INSERT INTO users (id, email_key, email, name, created_at) "
                    "VALUES (?, ?, ?, ?, ?)")
        .bind(1, user.id)
        .bind(2, emailKey)
        .bind(3, user.email)
        .bind(4, user.name)
        .bind(5, now)
        .run();
    transaction.commit();
    return user;
}

void Store::saveToken(const std::string& token, const std::string& userId, const std::string& now)
{
    std::lock_guard lock(m_mutex);
    // Only the digest is stored, so the token itself cannot be read back from the database.
    m_database->statement("INSERT INTO tokens (digest, user_id, created_at) VALUES (?, ?, ?)")
        .bind(1, tokenDigest(token))
        .bind(2, userId)
        .bind(3, now)
        .run();
}

std::optional<User> Store::userForToken(const std::string& token)
{
    std::lock_guard lock(m_mutex);
    // The JOIN means a digest whose user row is gone finds nothing.
    auto& select = m_database->statement("SELECT u.id, u.email, u.name FROM tokens t "
                                         "JOIN users u ON u.id = t.user_id WHERE t.digest = ?");
    select.bind(1, tokenDigest(token));
    if (!select.step()) {
        return std::nullopt;
    }
    User user{select.text(0), select.text(1), select.text(2)};
    select.reset();
    return user;
}

std::vector<FolderRecord> Store::folders(const std::string& userId,
                                         const std::optional<std::string>& parentId)
{
    std::lock_guard lock(m_mutex);
    // The SQL is assembled only from constant fragments, and both values are bound. Without
    // parentId the query lists top-level folders; seq grows with each insert, so results come in
    // creation order.
    const std::string sql = std::string("SELECT ") + kFolderColumns +
                            " FROM folders WHERE owner_id = ? AND " +
                            (parentId ? "parent_id = ?" : "parent_id IS NULL") + " ORDER BY seq";
    auto& select = m_database->statement(sql);
    select.bind(1, userId);
    if (parentId) {
        select.bind(2, *parentId);
    }
    std::vector<FolderRecord> result;
    while (select.step()) {
        result.push_back(readFolder(select));
    }
    return result;
}

std::optional<FolderRecord> Store::folder(const std::string& userId, const std::string& folderId)
{
    std::lock_guard lock(m_mutex);
    auto& select = m_database->statement(std::string("SELECT ") + kFolderColumns +
                                         " FROM folders WHERE owner_id = ? AND id = ?");
    select.bind(1, userId).bind(2, folderId);
    if (!select.step()) {
        return std::nullopt;
    }
    auto record = readFolder(select);
    select.reset();
    return record;
}

std::pair<CreateFolderOutcome, std::optional<FolderRecord>>
Store::createFolder(const std::string& userId, const std::optional<std::string>& parentId,
                    const std::string& name, const std::string& now)
{
    std::lock_guard lock(m_mutex);
    Transaction transaction(*m_database);
    std::string parentPath;
    if (parentId) {
        auto& parent =
            m_database->statement("SELECT path FROM folders WHERE owner_id = ? AND id = ?");
        parent.bind(1, userId).bind(2, *parentId);
        // A parent owned by another user counts as missing.
        if (!parent.step()) {
            return {CreateFolderOutcome::parentMissing, std::nullopt};
        }
        parentPath = parent.text(0);
        parent.reset();
    }
    auto& existing = m_database->statement(
        "SELECT 1 FROM folders WHERE owner_id = ? AND IFNULL(parent_id, '') = ? AND name = ?");
    existing.bind(1, userId).bind(2, parentId.value_or("")).bind(3, name);
    if (existing.step()) {
        existing.reset();
        return {CreateFolderOutcome::duplicate, std::nullopt};
    }
    // The path is the parent's path plus "/" plus the name: top-level "Photos" gets "/Photos", and
    // a child "Trips" under it gets "/Photos/Trips".
    const FolderRecord record{Random::uuid(),          userId, parentId, name,
                              parentPath + "/" + name, now,    now};
    m_database
        ->statement("INSERT INTO folders (id, owner_id, parent_id, name, path, created_at, "
                    "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)")
        .bind(1, record.id)
        .bind(2, record.ownerId)
        .bind(3, record.parentId)
        .bind(4, record.name)
        .bind(5, record.path)
        .bind(6, record.createdAt)
        .bind(7, record.updatedAt)
        .run();
    transaction.commit();
    return {CreateFolderOutcome::created, record};
}

std::vector<FileRecord> Store::files(const std::string& folderId)
{
    std::lock_guard lock(m_mutex);
    // Filters by folder id alone, in creation order; ownership is not part of this query.
    auto& select = m_database->statement(std::string("SELECT ") + kFileColumns +
                                         " FROM files WHERE folder_id = ? ORDER BY seq");
    select.bind(1, folderId);
    std::vector<FileRecord> result;
    while (select.step()) {
        result.push_back(readFile(select));
    }
    return result;
}

bool Store::ownsBlob(const std::string& userId, const std::string& hash)
{
    std::lock_guard lock(m_mutex);
    auto& select =
        m_database->statement("SELECT 1 FROM blob_owners WHERE user_id = ? AND hash = ?");
    select.bind(1, userId).bind(2, hash);
    const bool owned = select.step();
    select.reset();
    return owned;
}

std::optional<StoredUpload> Store::recordKnownContent(const PendingUpload& upload,
                                                      const std::string& now)
{
    std::lock_guard lock(m_mutex);
    Transaction transaction(*m_database);
    auto& select =
        m_database->statement("SELECT 1 FROM blob_owners o JOIN blobs b ON b.hash = "
                              "o.hash WHERE o.user_id = ? AND o.hash = ? AND b.size = ?");
    select.bind(1, upload.userId).bind(2, upload.hash).bind(3, upload.size);
    if (!select.step()) {
        return std::nullopt;
    }
    select.reset();
    auto change = upsertFile(upload, now);
    transaction.commit();
    return change;
}

void Store::addPendingUpload(const PendingUpload& upload, const std::string& now,
                             std::int64_t keepPerAccount)
{
    std::lock_guard lock(m_mutex);
    // A pending upload lost in a power cut only makes its client start the upload again.
    const UnsyncedCommits unsynced(*m_database);
    m_database
        ->statement("INSERT INTO pending_uploads (id, user_id, folder_id, relative_path, hash, "
                    "size, base_version, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, upload.id)
        .bind(2, upload.userId)
        .bind(3, upload.folderId)
        .bind(4, upload.relativePath)
        .bind(5, upload.hash)
        .bind(6, upload.size)
        .bind(7, upload.baseVersion)
        .bind(8, now)
        .run();
    // The account's oldest go first (rowids grow in insertion order).
    m_database
        ->statement("DELETE FROM pending_uploads WHERE user_id = ? AND rowid <= (SELECT rowid "
                    "FROM pending_uploads WHERE user_id = ? ORDER BY rowid DESC LIMIT 1 OFFSET ?)")
        .bind(1, upload.userId)
        .bind(2, upload.userId)
        .bind(3, keepPerAccount)
        .run();
}

std::int64_t Store::expirePendingUploads(const std::string& createdBefore)
{
    std::lock_guard lock(m_mutex);
    // created_at is compared as text, so `createdBefore` and the stored stamps must share one
    // format that sorts in time order.
    m_database->statement("DELETE FROM pending_uploads WHERE created_at < ?")
        .bind(1, createdBefore)
        .run();
    return changedRows();
}

std::int64_t Store::changedRows()
{
    // changes() counts the rows of the connection's most recent INSERT, UPDATE or DELETE, so this
    // must run straight after that statement, under the same lock.
    auto& changes = m_database->statement("SELECT changes()");
    const std::int64_t count = changes.step() ? changes.integer(0) : 0;
    changes.reset();
    return count;
}

std::optional<PendingUpload> Store::pendingUpload(const std::string& userId,
                                                  const std::string& uploadId,
                                                  const std::string& createdSince)
{
    std::lock_guard lock(m_mutex);
    auto& select = m_database->statement(
        "SELECT id, user_id, folder_id, relative_path, hash, size, base_version FROM "
        "pending_uploads WHERE user_id = ? AND id = ? AND created_at >= ?");
    select.bind(1, userId).bind(2, uploadId).bind(3, createdSince);
    if (!select.step()) {
        return std::nullopt;
    }
    PendingUpload upload{select.text(0), select.text(1),    select.text(2),   select.text(3),
                         select.text(4), select.integer(5), select.integer(6)};
    select.reset();
    return upload;
}

std::optional<StoredUpload> Store::completeUpload(const PendingUpload& upload,
                                                  const std::string& now)
{
    std::lock_guard lock(m_mutex);
    Transaction transaction(*m_database);
    auto& remove =
        m_database->statement("DELETE FROM pending_uploads WHERE id = ? AND user_id = ?");
    // Deleting first and checking the count claims the upload: of two calls for one id, only the
    // first finds a row.
    remove.bind(1, upload.id).bind(2, upload.userId).run();
    if (changedRows() == 0) {
        return std::nullopt;  // completed, expired or pushed out meanwhile
    }
    // The same content from another account keeps a single blob row; each account still gets its
    // own owner row.
    m_database->statement("INSERT OR IGNORE INTO blobs (hash, size) VALUES (?, ?)")
        .bind(1, upload.hash)
        .bind(2, upload.size)
        .run();
    m_database->statement("INSERT OR IGNORE INTO blob_owners (user_id, hash) VALUES (?, ?)")
        .bind(1, upload.userId)
        .bind(2, upload.hash)
        .run();
    auto change = upsertFile(upload, now);
    transaction.commit();
    return change;
}

std::optional<FileChange> Store::deleteFile(const std::string& userId, const std::string& folderId,
                                            const std::string& relativePath, const std::string& now)
{
    std::lock_guard lock(m_mutex);
    Transaction transaction(*m_database);
    auto file = findFile(folderId, relativePath);
    // A path owned by another user reports nothing, as a missing path does.
    if (!file || file->ownerId != userId) {
        return std::nullopt;
    }
    m_database->statement("DELETE FROM files WHERE id = ?").bind(1, file->id).run();
    // The event carries no hash or size, so both are stored as NULL.
    EventRecord event;
    event.userId = userId;
    event.fileId = file->id;
    event.folderId = folderId;
    event.action = "delete";
    event.relativePath = relativePath;
    // The version it removed: a device holding a later one (stored after this deletion) keeps it.
    event.version = file->version;
    event.timestamp = now;
    event = addEvent(std::move(event));
    transaction.commit();
    return FileChange{*file, event};
}

std::int64_t
Store::collectUnreferencedBlobs(std::int64_t batch,
                                const std::function<void(const std::string&)>& removeBlob)
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> hashes;
    {
        Transaction transaction(*m_database);
        // A blob counts as unreferenced when no file and no pending upload names its hash. LIMIT
        // batch caps the work per call, and a return of 0 means none were left.
        auto& select = m_database->statement(
            "SELECT hash FROM blobs b WHERE NOT EXISTS (SELECT 1 FROM files f WHERE f.hash = "
            "b.hash) AND NOT EXISTS (SELECT 1 FROM pending_uploads p WHERE p.hash = b.hash) "
            "LIMIT ?");
        select.bind(1, batch);
        while (select.step()) {
            hashes.push_back(select.text(0));
        }
        for (const auto& hash : hashes) {
            // Owner rows go first because blob_owners references blobs(hash).
            m_database->statement("DELETE FROM blob_owners WHERE hash = ?").bind(1, hash).run();
            m_database->statement("DELETE FROM blobs WHERE hash = ?").bind(1, hash).run();
        }
        transaction.commit();
    }
    // After the commit: a blob file without rows is only an orphan that the next sweep finds,
    // while rows without their file would be a loss.
    for (const auto& hash : hashes) {
        // removeBlob runs while m_mutex is still held, so it must not call back into this Store.
        removeBlob(hash);
    }
    return static_cast<std::int64_t>(hashes.size());
}

bool Store::removeIfUnrecorded(const std::string& hash,
                               const std::function<void(const std::string&)>& removeBlob)
{
    std::lock_guard lock(m_mutex);
    // ?1 is bound once and used twice. Holding the lock across the check and removeBlob keeps
    // completeUpload, which takes the same lock, from recording the hash in between.
    auto& select = m_database->statement(
        "SELECT EXISTS (SELECT 1 FROM blobs WHERE hash = ?1) OR EXISTS (SELECT 1 FROM "
        "pending_uploads WHERE hash = ?1)");
    select.bind(1, hash);
    const bool known = select.step() && select.integer(0) != 0;
    select.reset();
    if (known) {
        return false;
    }
    removeBlob(hash);
    return true;
}

std::vector<EventRecord> Store::events(const std::string& userId, std::int64_t sinceId,
                                       const std::vector<std::string>& folderIds)
{
    std::lock_guard lock(m_mutex);
    auto& select = m_database->statement(
        "SELECT id, user_id, file_id, folder_id, action, relative_path, hash, size, version, "
        "timestamp FROM events WHERE user_id = ? AND id > ? ORDER BY id");
    select.bind(1, userId).bind(2, sinceId);
    std::vector<EventRecord> result;
    while (select.step()) {
        EventRecord event{select.integer(0), select.text(1), select.text(2),         select.text(3),
                          select.text(4),    select.text(5), select.optionalText(6), std::nullopt,
                          std::nullopt,      select.text(9)};
        // Delete events stored NULL size, and version may also be NULL, so each is read only when
        // present.
        if (!select.isNull(7)) {
            event.size = select.integer(7);
        }
        if (!select.isNull(8)) {
            event.version = select.integer(8);
        }
        // The folder filter runs here rather than in SQL; an empty list keeps every folder.
        const bool wanted = folderIds.empty() || std::find(folderIds.begin(), folderIds.end(),
                                                           event.folderId) != folderIds.end();
        if (wanted) {
            result.push_back(std::move(event));
        }
    }
    return result;
}

std::optional<FileRecord> Store::findFile(const std::string& folderId,
                                          const std::string& relativePath)
{
    // Takes no lock and checks no owner; callers hold m_mutex and do their own checks.
    auto& select = m_database->statement(std::string("SELECT ") + kFileColumns +
                                         " FROM files WHERE folder_id = ? AND relative_path = ?");
    select.bind(1, folderId).bind(2, relativePath);
    if (!select.step()) {
        return std::nullopt;
    }
    auto file = readFile(select);
    select.reset();
    return file;
}

StoredUpload Store::upsertFile(const PendingUpload& upload, const std::string& now)
{
    auto file = findFile(upload.folderId, upload.relativePath);
    const bool isNew = !file;
    // The sender did not know the content it replaces (another device changed the file since
    // the sender's base): keep that content rather than lose it without a trace.
    std::optional<FileChange> keptCopy;
    // A conflict needs both a stale base and different content. If the hash matches, the stored
    // content is already what the sender sends, and no copy is made. Example: the file is at
    // version 4, the upload's base is 3 with another hash, so version 4's content is kept as a
    // copy and the file becomes version 5.
    if (file && upload.baseVersion != file->version && upload.hash != file->hash) {
        keptCopy = keepConflictCopy(*file, now);
    }
    if (isNew) {
        file = FileRecord{Random::uuid(),
                          upload.folderId,
                          upload.userId,
                          upload.relativePath,
                          lastComponent(upload.relativePath),
                          upload.hash,
                          upload.size,
                          firstVersion(upload.folderId, upload.relativePath),
                          now,
                          now};
        // The stored base_version is the sender's, not the version that was replaced.
        insertFile(*file, upload.baseVersion);
    } else {
        file->hash = upload.hash;
        file->size = upload.size;
        // The version always rises by exactly one, whatever base the sender gave.
        file->version += 1;
        file->updatedAt = now;
        m_database
            ->statement("UPDATE files SET hash = ?, size = ?, version = ?, base_version = ?, "
                        "updated_at = ? WHERE id = ?")
            .bind(1, file->hash)
            .bind(2, file->size)
            .bind(3, file->version)
            .bind(4, upload.baseVersion)
            .bind(5, file->updatedAt)
            .bind(6, file->id)
            .run();
    }
    return StoredUpload{recordChange(*file, isNew ? "create" : "update", now), std::move(keptCopy)};
}

std::int64_t Store::firstVersion(const std::string& folderId, const std::string& relativePath)
{
    // Versions go on counting across a deletion: a device whose base is a version of the
    // deleted file must not take a new file of the same path for the one it knew.
    auto& select = m_database->statement(
        "SELECT MAX(version) FROM events WHERE folder_id = ? AND relative_path = ?");
    select.bind(1, folderId).bind(2, relativePath);
    // MAX over no rows yields one NULL row, which counts as 0. A path whose file reached version 7
    // and was then deleted starts again at 8; a path never used starts at 1.
    const std::int64_t last = select.step() && !select.isNull(0) ? select.integer(0) : 0;
    select.reset();
    return last + 1;
}

FileChange Store::keepConflictCopy(const FileRecord& file, const std::string& now)
{
    const auto slash = file.relativePath.rfind('/');
    // "a/b.txt" keeps "a/" so the copy lands beside the original; a top-level name has no folder
    // part.
    const std::string folderPart =
        slash == std::string::npos ? std::string() : file.relativePath.substr(0, slash + 1);
    FileRecord copy = file;
    // Tries numbers until findFile finds no file at the candidate path, so an earlier copy made in
    // the same second is never overwritten.
    for (int counter = 1;; ++counter) {
        copy.name = conflictCopyName(file.name, now, counter);
        copy.relativePath = folderPart + copy.name;
        if (!findFile(file.folderId, copy.relativePath)) {
            break;
        }
    }
    copy.id = Random::uuid();
    copy.version = firstVersion(copy.folderId, copy.relativePath);
    copy.createdAt = now;
    copy.updatedAt = now;
    // The copy keeps the replaced content's hash, size and owner, so that blob stays referenced.
    // Its base of 0 shows the copy was made here, not uploaded.
    insertFile(copy, 0);
    return recordChange(copy, "create", now);
}

void Store::insertFile(const FileRecord& file, std::int64_t baseVersion)
{
    m_database
        ->statement("INSERT INTO files (id, folder_id, owner_id, relative_path, name, hash, "
                    "size, version, base_version, created_at, updated_at) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, file.id)
        .bind(2, file.folderId)
        .bind(3, file.ownerId)
        .bind(4, file.relativePath)
        .bind(5, file.name)
        .bind(6, file.hash)
        .bind(7, file.size)
        .bind(8, file.version)
        .bind(9, baseVersion)
        .bind(10, file.createdAt)
        .bind(11, file.updatedAt)
        .run();
}

FileChange Store::recordChange(const FileRecord& file, const std::string& action,
                               const std::string& now)
{
    EventRecord event;
    // The event goes to the file's owner, which is the same account whose events() log it appears
    // in.
    event.userId = file.ownerId;
    event.fileId = file.id;
    event.folderId = file.folderId;
    event.action = action;
    event.relativePath = file.relativePath;
    event.hash = file.hash;
    event.size = file.size;
    event.version = file.version;
    event.timestamp = now;
    return FileChange{file, addEvent(std::move(event))};
}

EventRecord Store::addEvent(EventRecord event)
{
    auto& insert = m_database->statement(
        "INSERT INTO events (user_id, file_id, folder_id, action, relative_path, hash, size, "
        "version, timestamp) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, event.userId)
        .bind(2, event.fileId)
        .bind(3, event.folderId)
        .bind(4, event.action)
        .bind(5, event.relativePath)
        .bind(6, event.hash);
    // Absent size or version is stored as NULL, which events() reads back as nullopt.
    event.size ? insert.bind(7, *event.size) : insert.bindNull(7);
    event.version ? insert.bind(8, *event.version) : insert.bindNull(8);
    insert.bind(9, event.timestamp).run();
    // last_insert_rowid is the id of the insert just run because events.id is the rowid alias. It
    // must be read before any other insert on this connection.
    auto& lastId = m_database->statement("SELECT last_insert_rowid()");
    lastId.step();
    event.id = lastId.integer(0);
    lastId.reset();
    return event;
}

}  // namespace corvane::server
