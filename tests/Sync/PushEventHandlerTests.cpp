/*
 * Drives a PushEventHandler one event at a time on the test's thread against a live test server,
 * with a FolderResolver and LocalStateStore that the tests also read and write directly. A test
 * builds a FileChangedEvent with event(), passes it through handle(), which clears the fixture's
 * shared status and error lists under the mutex and returns the errors the event produced, and
 * then calls expectIdleEnd() to check that the event reported syncing then idle. The cases cover
 * joining paths with folders, deciding when announced content is already held, refusing bad paths
 * and hashes, keeping unsynced local edits, versioned deletions and exclusions.
 */
#include "Sync/PushEventHandler.h"

#include <cctype>

#include "Sync/RecentDeletions.h"
#include "Sync/SyncEngineFixture.h"
#include "Sync/Transfers.h"

namespace corvane::test {
namespace {

// One push event at a time, handled on the test's thread against the real server, with the
// engine's pieces built as the engine builds them.
class PushEventHandlerTest : public testing::Test, public SyncEngineFixture {
protected:
    // Order matters here: the sync folder must exist before the state store is built on it, and
    // the seed upload comes before resolver->load() so that /Docs is already on the server when
    // the resolver loads.
    PushEventHandlerTest()
    {
        fs::create_directories(syncDir);
        other->upload("/Docs/seed.txt", "seed");  // the folder /Docs exists on the server
        resolver = std::make_shared<FolderResolver>(client);
        resolver->load();
        state = std::make_shared<LocalStateStore>(syncDir);
        // The handler gets the same resolver and state store the tests hold, so state->get() shows
        // what the handler recorded.
        handler = std::make_unique<PushEventHandler>(handlerContext(resolver, state));
    }

    // A server folder's id by its path.
    std::string folderId(const std::string& path) const
    {
        // Looks first among the server's listed folders; when none has this path, the id comes
        // from resolving a path inside the folder, as resolve("/x.txt") gives the root's id below.
        for (const Folder& folder : client->listFolders()) {
            if (folder.path == path) {
                return folder.id;
            }
        }
        return resolver->resolve(path + "/x");
    }

    // Only the hash of `content` goes into the event, so the handler can fetch the data only when
    // the server already has a blob with that hash; id is fixed and version defaults to 1.
    FileChangedEvent event(const std::string& action, std::optional<std::string> path,
                           const std::string& content, std::optional<std::string> folder = {},
                           std::optional<std::int64_t> version = 1) const
    {
        FileChangedEvent event;
        event.id = "e";
        event.action = action;
        event.path = std::move(path);
        event.hash = sha256(content);
        event.version = version;
        event.folderId = std::move(folder);
        return event;
    }

    // Handles the event and returns the reports it made.
    std::vector<std::string> handle(const FileChangedEvent& pushed)
    {
        {
            // Emptying both lists first means the errors returned and the statuses checked
            // afterwards belong to this one event.
            std::lock_guard lock(mutex);
            statuses.clear();
            errors.clear();
        }
        handler->handle(pushed);
        std::lock_guard lock(mutex);
        return errors;
    }

    void expectIdleEnd()
    {
        std::lock_guard lock(mutex);
        // The streamed message is built only when the expectation fails, so front() is read only
        // when the list holds an error.
        EXPECT_TRUE(errors.empty()) << errors.front();
        // Exactly these two statuses, in this order: each handled event, even a refused one, must
        // start and end one sync pass.
        EXPECT_EQ(statuses, (std::vector<SyncStatus>{SyncStatus::syncing, SyncStatus::idle}));
    }

    std::shared_ptr<FolderResolver> resolver;
    std::shared_ptr<LocalStateStore> state;
    std::unique_ptr<PushEventHandler> handler;
};

TEST_F(PushEventHandlerTest, EventPathsAreJoinedWithTheirFolderAndGivenOneLeadingSlash)
{
    // Uploading "content" puts a blob with that hash on the server, so every create below can be
    // downloaded.
    other->upload("/x.txt", "content");
    const std::string docs = folderId("/Docs");
    const std::string root = resolver->resolve("/x.txt");
    struct Case {
        std::optional<std::string> path;
        std::optional<std::string> folder;
        std::string expected;
    };
    // Traced: "a.txt" with the /Docs id becomes "/Docs/a.txt", while "/Docs/c.txt" with the same
    // id stays "/Docs/c.txt" rather than "/Docs/Docs/c.txt".
    const Case cases[] = {
        {"notes.txt", root, "/notes.txt"},  // root file without its "/": nothing cut off
        {"/top.txt", root, "/top.txt"},     {"a.txt", docs, "/Docs/a.txt"},
        {"/b.txt", docs, "/Docs/b.txt"},    {"/Docs/c.txt", docs, "/Docs/c.txt"},
        {"/d.txt", std::nullopt, "/d.txt"},  // no folder: no join
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_TRUE(handle(event("create", c.path, "content", c.folder)).empty());
        expectIdleEnd();
        EXPECT_EQ(readFile(local(c.expected)), "content");
        EXPECT_EQ(state->get(c.expected).value_or(FileState{}).hash, sha256("content"));
    }
}

TEST_F(PushEventHandlerTest, OnlyContentHeldAtTheAnnouncedVersionOrLaterNeedsNoHandling)
{
    const std::string docs = folderId("/Docs");
    // Stored state: hash of "held" at version 3, against which each case below is judged.
    state->set("/Docs/a.txt", FileState{sha256("held"), 3, ""});
    struct Case {
        std::string action;
        std::string path;
        std::string content;
        std::optional<std::string> folder;
        std::optional<std::int64_t> version;
        bool held;
    };
    // Held only when the stored hash matches and the announced version is 3 or lower or absent;
    // version 4, other content, a deletion, an unstored path or an unknown folder each need
    // handling.
    const Case cases[] = {
        {"update", "a.txt", "held", docs, 3, true},  // this client's own upload, announced back
        {"create", "/Docs/a.txt", "held", docs, 2, true},
        {"update", "a.txt", "held", docs, std::nullopt, true},
        {"update", "a.txt", "held", docs, 4, false},   // a newer version: its number is kept
        {"update", "a.txt", "other", docs, 3, false},  // other content
        {"delete", "a.txt", "held", docs, 3, false},
        {"update", "b.txt", "held", docs, 3, false},  // nothing stored there
        {"update", "a.txt", "held", "unknown-folder", 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action + " " + c.path + " " + c.content);
        EXPECT_EQ(
            handler->announcesHeldContent(event(c.action, c.path, c.content, c.folder, c.version)),
            c.held);
    }
}

TEST_F(PushEventHandlerTest, PathsThatEscapeOrHideAreRefusedAndWriteNothing)
{
    other->upload("/x.txt", "evil");
    TempDir outside;
    // A symlink inside the sync folder pointing outside it, so a write through it would land in
    // `outside`.
    fs::create_symlink(outside.path(), syncDir / "Link");
    const std::string paths[] = {
        "../escape.txt", "/Docs/../../escape.txt", "/.corvane/sync_state.json",  "/.hidden",
        "/a//b.txt",     "/Link/through.txt",      std::string("/nul\0.txt", 9), "/bad\xff.txt"};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        // A refused path is dropped quietly: no error is reported, yet the pass still ends idle.
        EXPECT_TRUE(handle(event("create", path, "evil")).empty());
        expectIdleEnd();
        EXPECT_TRUE(handle(event("delete", path, "evil")).empty());
    }
    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_FALSE(fs::exists(syncDir.parent_path() / "escape.txt"));
    EXPECT_FALSE(fs::exists(syncDir / ".corvane" / "sync_state.json"));
    // Nothing may be recorded for any refused path.
    EXPECT_TRUE(state->snapshot().empty());
}

TEST_F(PushEventHandlerTest, ContentThatDoesNotMatchItsHashIsNeverWritten)
{
    other->upload("/x.txt", "announced");
    writeFile(local("/x.txt"), "before");
    state->set("/x.txt", FileState{sha256("before"), 1, ""});
    // The server answers the download of the announced hash with other bytes and a 200 status, so
    // only the handler's own hash check can catch it.
    server.injectFault({{"path_prefix", "/api/sync/download/" + sha256("announced")},
                        {"status", 200},
                        {"body", "tampered"}});
    const auto errorsSeen = handle(event("update", "/x.txt", "announced", {}, 2));
    // The mismatch is reported once, and neither the file, its state nor a leftover temporary
    // download file remains changed.
    ASSERT_EQ(errorsSeen.size(), 1u);
    EXPECT_EQ(errorsSeen[0].rfind("Sync error: ", 0), 0u) << errorsSeen[0];
    EXPECT_EQ(readFile(local("/x.txt")), "before");
    EXPECT_EQ(state->get("/x.txt")->hash, sha256("before"));
    for (const auto& entry : fs::directory_iterator(syncDir)) {
        EXPECT_EQ(entry.path().filename().string().find(".corvane-download"), std::string::npos);
    }
}

TEST_F(PushEventHandlerTest, NewContentNeverOverwritesAnEditTheServerHasNotSeen)
{
    other->upload("/f.txt", "server v2");
    struct Case {
        const char* name;
        std::optional<std::string> local;   // the file on disk, none when missing
        std::optional<std::string> stored;  // the content of the stored state
        std::string expectedFile;
        bool conflictCopy;
    };
    const Case cases[] = {
        {"missing", std::nullopt, std::nullopt, "server v2", false},
        {"unchanged since the last sync", "v1", "v1", "server v2", false},
        {"edited since the last sync", "local edit", "v1", "local edit", true},
        {"never synced", "local only", std::nullopt, "local only", true},
        {"already holding it", "server v2", "v1", "server v2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state->save();  // no write of the case before lands in the folder while it is emptied
        fs::remove_all(syncDir);
        fs::create_directories(syncDir);
        // Each case starts with an empty folder and no stored state before its own file and state
        // are set.
        state->remove("/f.txt");
        if (c.local) {
            writeFile(local("/f.txt"), *c.local);
        }
        if (c.stored) {
            state->set("/f.txt", FileState{sha256(*c.stored), 1, ""});
        }
        // Traced: for "edited since the last sync" the local hash differs from the stored v1 hash,
        // so the edit stays and the server's content goes to a "conflict - remote" copy; for
        // "already holding it" the file equals the server's content, so only the state moves to
        // version 2.
        EXPECT_TRUE(handle(event("update", "/f.txt", "server v2", {}, 2)).empty());
        expectIdleEnd();
        EXPECT_EQ(readFile(local("/f.txt")), c.expectedFile);
        const auto copies = conflictCopies("/");
        ASSERT_EQ(copies.size(), c.conflictCopy ? 1u : 0u);
        if (c.conflictCopy) {
            EXPECT_EQ(copies[0].rfind("f (conflict - remote - ", 0), 0u) << copies[0];
            EXPECT_EQ(readFile(syncDir / copies[0]), "server v2");
        } else {
            EXPECT_EQ(state->get("/f.txt").value_or(FileState{}).hash, sha256("server v2"));
            EXPECT_EQ(state->get("/f.txt").value_or(FileState{}).version, 2);
        }
    }
}

TEST_F(PushEventHandlerTest, AnEventOlderThanTheStoredVersionChangesNothing)
{
    other->upload("/f.txt", "old");
    writeFile(local("/f.txt"), "new");
    state->set("/f.txt", FileState{sha256("new"), 5, ""});
    // The event names version 4 while version 5 is stored, so neither the file nor its state is
    // touched.
    EXPECT_TRUE(handle(event("update", "/f.txt", "old", {}, 4)).empty());
    expectIdleEnd();
    EXPECT_EQ(readFile(local("/f.txt")), "new");
    EXPECT_EQ(state->get("/f.txt")->version, 5);
    EXPECT_TRUE(conflictCopies("/").empty());
}

TEST_F(PushEventHandlerTest, ADeletionRemovesOnlyAnUnchangedFile)
{
    struct Case {
        const char* name;
        std::optional<std::string> local;
        std::optional<std::string> stored;
        bool removed;
    };
    const Case cases[] = {
        {"unchanged", "v1", "v1", true},
        {"edited since the last sync", "edit", "v1", false},
        {"never synced", "local only", std::nullopt, false},
        {"already gone", std::nullopt, "v1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state->remove("/d.txt");
        fs::remove(local("/d.txt"));
        if (c.local) {
            writeFile(local("/d.txt"), *c.local);
        }
        if (c.stored) {
            state->set("/d.txt", FileState{sha256(*c.stored), 1, ""});
        }
        EXPECT_TRUE(handle(event("delete", "/d.txt", "v1")).empty());
        expectIdleEnd();
        // The file is left only when it existed and was not removed; "already gone" still counts
        // as removed.
        EXPECT_EQ(fs::exists(local("/d.txt")), !c.removed && c.local);
        // Stored state survives only where there was some and the file stayed, so a deletion of a
        // missing file also drops its state.
        EXPECT_EQ(state->get("/d.txt").has_value(), c.stored && !c.removed);
    }

    // A folder where the server had a file stays, with everything in it.
    writeFile(local("/Folder/inside.txt"), "kept");
    // The state says a file was at /Folder, but a folder is on disk: the deletion clears the state
    // and leaves the folder.
    state->set("/Folder", FileState{sha256("v1"), 1, ""});
    EXPECT_TRUE(handle(event("delete", "/Folder", "v1")).empty());
    EXPECT_EQ(readFile(local("/Folder/inside.txt")), "kept");
    EXPECT_FALSE(state->get("/Folder"));
}

TEST_F(PushEventHandlerTest, ADeletionOfAVersionOlderThanTheStoredOneLeavesTheFile)
{
    // Such as another device's deletion stored just before this client's edit: the server holds
    // the edit, stored after the deletion, at a later version.
    struct Case {
        std::optional<std::int64_t> deletedVersion;
        std::int64_t storedVersion;
        bool removed;
    };
    // A deletion removes the file when its version is at least the stored one or names none;
    // version 1 over stored 2 leaves it.
    const Case cases[] = {
        {1, 2, false},
        {2, 2, true},
        {3, 2, true},             // a later version than this client knew, then deleted
        {std::nullopt, 2, true},  // a deletion that names no version
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.deletedVersion) + " over v" +
                     std::to_string(c.storedVersion));
        writeFile(local("/d.txt"), "edit");
        state->set("/d.txt", FileState{sha256("edit"), c.storedVersion, ""});
        EXPECT_TRUE(handle(event("delete", "/d.txt", "edit", {}, c.deletedVersion)).empty());
        expectIdleEnd();
        EXPECT_EQ(fs::exists(local("/d.txt")), !c.removed);
        EXPECT_EQ(state->get("/d.txt").has_value(), !c.removed);
    }
}

TEST_F(PushEventHandlerTest, AContentHashOfAnyOtherFormIsRefusedBeforeAnyRequest)
{
    const std::string valid = sha256("content");
    std::string upper = valid;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return static_cast<char>(std::toupper(c)); });
    // Only the exact 64-character lowercase hex form passes; each entry differs from it by case,
    // length, a non-hex character, a separator or a NUL.
    const std::string hashes[] = {"../../../../etc/passwd",
                                  "",
                                  upper,
                                  valid.substr(1),
                                  valid + "0",
                                  valid.substr(0, 63) + "g",
                                  valid.substr(0, 60) + "%2e/",
                                  valid.substr(0, 32) + "/" + valid.substr(33),
                                  std::string(valid.substr(0, 63)) + '\0'};
    for (const std::string& hash : hashes) {
        SCOPED_TRACE(testing::PrintToString(hash));
        // As pushed, and as read from the change log after a reconnection.
        FileChangedEvent pushed = event("create", "/x.txt", "content");
        pushed.hash = hash;
        SyncEvent logged;
        logged.id = "7";
        logged.action = "update";
        logged.path = "/x.txt";
        logged.metadata = nlohmann::json{{"hash", hash}, {"version", 2}}.dump();
        // Both forms are checked: the event as pushed, and the one built by eventOf() from a
        // change-log entry whose hash sits in its metadata JSON.
        for (const FileChangedEvent& bad : {pushed, PushEventHandler::eventOf(logged)}) {
            // Makes /api/folders the server's last request, so if it is still the last after
            // handle(), the bad hash caused no request at all.
            client->listFolders();  // the last request before the event's
            EXPECT_TRUE(handle(bad).empty());
            expectIdleEnd();
            EXPECT_EQ(server.lastRequest().value("target", ""), "/api/folders");
        }
    }
    EXPECT_FALSE(fs::exists(local("/x.txt")));
    EXPECT_FALSE(state->get("/x.txt"));
}

TEST_F(PushEventHandlerTest, ExclusionSkipsContentButNotDeletions)
{
    other->upload("/Private/p.txt", "private");
    selective->exclude("/Private");
    // Content under an excluded folder is not fetched, yet the deletion below still removes a file
    // stored there.
    EXPECT_TRUE(handle(event("create", "/Private/p.txt", "private")).empty());
    expectIdleEnd();
    EXPECT_FALSE(fs::exists(local("/Private/p.txt")));

    writeFile(local("/Private/old.txt"), "old");
    state->set("/Private/old.txt", FileState{sha256("old"), 1, ""});
    EXPECT_TRUE(handle(event("delete", "/Private/old.txt", "old")).empty());
    EXPECT_FALSE(fs::exists(local("/Private/old.txt")));
}

TEST_F(PushEventHandlerTest, EventsWithoutWhatTheirActionNeedsOnlyReportStatus)
{
    FileChangedEvent noHash = event("create", "/a.txt", "x");
    noHash.hash.reset();
    for (const FileChangedEvent& pushed :
         {noHash, event("rename", "/a.txt", "x"), event("create", std::nullopt, "x")}) {
        EXPECT_TRUE(handle(pushed).empty());
        expectIdleEnd();
    }
    EXPECT_FALSE(fs::exists(local("/a.txt")));
}

}  // namespace
}  // namespace corvane::test
