/*
 * Checks how AppState starts from stored settings and keychain entries, and how it then reports,
 * throttles, stores and refuses. A parameterized table stores each setup through the fixture and
 * snapshots the settings, group and token files. It then builds the state and checks the phase,
 * the sign-in, the engines started and the notifications, and finally checks that none of those
 * files changed. A second table drives the status through login, pause and the engine's own
 * callbacks, then fills the activity feed to check the summary text and tray icon. The remaining
 * tests cover signal throttling, write-through setters, startSync gating, and refusing empty or
 * relative sync folders without touching the working folder.
 */
#include "App/AppState.h"

#include <QCoreApplication>

#include <nlohmann/json.hpp>

#include "API/APIClient.h"
#include "App/AppFixture.h"
#include "Sync/ActivityManager.h"

namespace corvane::test {
namespace {

class AppStateTest : public testing::Test, public AppFixture {};

// Fields up to syncDir are what gets stored before construction; an absent optional means the key
// is never written, while "" is stored as an empty value. The rest is the expected outcome.
struct StoredSetup {
    const char* name;
    bool setupDone;
    std::optional<std::string> serverURL;
    std::optional<std::string> token;
    std::optional<std::string> email;
    std::optional<std::string> syncDir;
    // What construction makes of it.
    AppPhase phase;
    bool signedIn;
    SyncStatus status;
    std::size_t engines;
};

// Rows to note: setupDone false wins over a stored server. An empty token and email still count as
// present and sign in. A trailing slash on the server is dropped from the client's base URL. An
// engine starts only when ready with an absolute folder.
const StoredSetup kStoredSetups[] = {
    {"Nothing", false, {}, {}, {}, {}, AppPhase::setup, false, SyncStatus::offline, 0},
    {"SetupDoneWithoutServer",
     true,
     {},
     "token",
     "ada@example.com",
     {},
     AppPhase::setup,
     false,
     SyncStatus::offline,
     0},
    {"EmptyServer",
     true,
     "",
     "token",
     "ada@example.com",
     {},
     AppPhase::setup,
     false,
     SyncStatus::offline,
     0},
    {"ServerNotSetUp",
     false,
     "http://127.0.0.1:9",
     "token",
     "ada@example.com",
     {},
     AppPhase::setup,
     false,
     SyncStatus::offline,
     0},
    {"NoToken",
     true,
     "http://127.0.0.1:9",
     {},
     "ada@example.com",
     {},
     AppPhase::login,
     false,
     SyncStatus::offline,
     0},
    {"TokenWithoutEmail",
     true,
     "http://127.0.0.1:9",
     "token",
     {},
     {},
     AppPhase::login,
     false,
     SyncStatus::offline,
     0},
    {"AllPresent",
     true,
     "http://127.0.0.1:9/",
     "token",
     "ada@example.com",
     {},
     AppPhase::ready,
     true,
     SyncStatus::syncing,
     1},
    {"EmptyTokenAndEmail",
     true,
     "http://127.0.0.1:9",
     "",
     "",
     {},
     AppPhase::ready,
     true,
     SyncStatus::syncing,
     1},
    // An empty folder is a stored text and kept, but never synced: the working folder would be.
    {"EmptySyncFolder", true, "http://127.0.0.1:9", "token", "ada@example.com", "", AppPhase::ready,
     true, SyncStatus::error, 0},
    {"RelativeSyncFolder", true, "http://127.0.0.1:9", "token", "ada@example.com", "Corvane",
     AppPhase::ready, true, SyncStatus::error, 0},
};

// Lets gtest print a failing parameter by its name instead of its raw bytes.
void PrintTo(const StoredSetup& setup, std::ostream* out)
{
    *out << setup.name;
}

class AppStateConstructionTest : public testing::TestWithParam<StoredSetup>, public AppFixture {};

// Test names take each row's name, so the names must be unique and valid as identifiers.
INSTANTIATE_TEST_SUITE_P(StoredSetups, AppStateConstructionTest, testing::ValuesIn(kStoredSetups),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(AppStateConstructionTest, RestoresWhatIsStoredAndWritesNothing)
{
    const StoredSetup& setup = GetParam();
    if (setup.setupDone) {
        storeSetupDone();
    }
    if (setup.serverURL) {
        storeSetting("serverURL", *setup.serverURL);
    }
    if (setup.email) {
        storeSetting("userEmail", *setup.email);
    }
    if (setup.syncDir) {
        storeSetting("syncDir", *setup.syncDir);
    }
    if (setup.token) {
        ASSERT_TRUE(KeychainHelper::save("auth_token", *setup.token));
    }
    // With no stored folder, the expected folder is Corvane under the temporary home.
    const std::string expectedDir = setup.syncDir.value_or((home.path() / "Corvane").string());
    // The folder that construction publishes is stored beforehand, so the byte comparison at the
    // end passes only if construction writes nothing new.
    UserDefaults::suite(SyncStateProvider::kSuiteName)->setString("syncDirectory", expectedDir);
    UserDefaults::suite(SyncStateProvider::kSuiteName)->flush();
    const auto standardBefore = fileBytes(standardFile());
    const auto groupBefore = fileBytes(groupFile());
    const auto tokenBefore = fileBytes(KeychainHelper::fileURL("auth_token"));

    AppState& state = makeState();

    EXPECT_EQ(state.phase(), setup.phase);
    EXPECT_EQ(state.isLoggedIn(), setup.signedIn);
    EXPECT_EQ(state.syncStatus(), setup.status);
    EXPECT_EQ(engines.size(), setup.engines);
    EXPECT_EQ(state.syncDir().toStdString(), expectedDir);
    EXPECT_EQ(state.serverURL().toStdString(), setup.serverURL.value_or(""));
    // An absent or empty server falls back to localhost:8080. For "AllPresent" the stored trailing
    // slash is gone from the base URL.
    EXPECT_EQ(state.apiClient()->baseURL(), setup.serverURL && !setup.serverURL->empty()
                                                ? "http://127.0.0.1:9"
                                                : "http://localhost:8080");
    // The email and the token reach the state and its client only when the row signs in.
    EXPECT_EQ(state.userEmail().toStdString(), setup.signedIn ? *setup.email : "");
    EXPECT_EQ(state.apiClient()->token(),
              setup.signedIn ? setup.token : std::optional<std::string>());
    EXPECT_FALSE(state.isPaused());
    EXPECT_TRUE(state.lastSyncTime().isNull());
    // Notification permission is requested exactly once in every row; the login item is only read,
    // never changed.
    EXPECT_EQ(poster->permissionRequests(), 1);
    EXPECT_EQ(loginItem->registrations + loginItem->unregistrations, 0);
    if (setup.engines > 0) {
        EXPECT_TRUE(engines.front().engine->isRunning());
        EXPECT_EQ(engines.front().parts.syncDir, expectedDir);
        EXPECT_EQ(engines.front().parts.apiClient, state.apiClient());
    }
    // Error rows have an empty or relative folder: the state refuses it with this text and posts
    // one "Sync Error" notification.
    if (setup.status == SyncStatus::error) {
        EXPECT_EQ(state.lastError(), "Sync folder must be an absolute path");
        ASSERT_EQ(poster->posted().size(), 1u);
        EXPECT_EQ(poster->posted().front().title, "Sync Error");
    } else {
        EXPECT_TRUE(state.lastError().isNull());
    }

    // Flushing first makes any pending writes reach disk before the bytes are compared.
    UserDefaults::standard()->flush();
    UserDefaults::suite(SyncStateProvider::kSuiteName)->flush();
    EXPECT_EQ(fileBytes(standardFile()), standardBefore);
    EXPECT_EQ(fileBytes(groupFile()), groupBefore);
    EXPECT_EQ(fileBytes(KeychainHelper::fileURL("auth_token")), tokenBefore);
}

// On a first launch no settings file exists afterwards, yet the shared provider already holds the
// default folder.
TEST_F(AppStateTest, AFirstLaunchPublishesTheDefaultFolderAndCreatesNoSettings)
{
    AppState& state = makeState();
    UserDefaults::standard()->flush();
    EXPECT_FALSE(fs::exists(standardFile()));
    EXPECT_EQ(SyncStateProvider::shared().syncDirectory(), (home.path() / "Corvane").string());
    EXPECT_FALSE(state.isSetupDone());
    EXPECT_FALSE(state.launchAtLogin());
}

TEST_F(AppStateTest, LaunchAtLoginIsReadFromTheLoginItemAtConstruction)
{
    // Registered before construction, so the launch-at-login flag reflects what the login item
    // reports.
    loginItem->registerItem();
    EXPECT_TRUE(makeState().launchAtLogin());
}

// Summary and tray icon while the activity feed holds transfers (progress values) and the status
// says `status`.
struct SummaryCase {
    // Each value is the fraction of a 1000-byte upload already sent; each value is one active
    // transfer.
    std::vector<double> progress;
    SyncStatus status;
    const char* summary;
    const char* icon;
};

// The percentage is the mean of the fractions rounded down: 0.25 and 0.5 give 37.5, shown as 37;
// 0, 0.1 and 0.125 give 7.5, shown as 7. Active transfers override a paused or error status, and a
// transfer at 1.0 still counts as syncing.
const SummaryCase kSummaryCases[] = {
    {{}, SyncStatus::idle, "Up to date", "checkmark.icloud"},
    {{}, SyncStatus::syncing, "Syncing...", "arrow.triangle.2.circlepath.icloud"},
    {{}, SyncStatus::error, "Sync Error", "exclamationmark.icloud"},
    {{}, SyncStatus::offline, "Offline", "icloud.slash"},
    {{}, SyncStatus::paused, "Paused", "pause.circle"},
    {{0.5}, SyncStatus::idle, "Syncing 1 file (50%)", "arrow.triangle.2.circlepath.icloud"},
    {{0.25, 0.5}, SyncStatus::idle, "Syncing 2 files (37%)", "arrow.triangle.2.circlepath.icloud"},
    {{0.0, 0.1, 0.125},
     SyncStatus::idle,
     "Syncing 3 files (7%)",
     "arrow.triangle.2.circlepath.icloud"},
    {{0.999}, SyncStatus::idle, "Syncing 1 file (99%)", "arrow.triangle.2.circlepath.icloud"},
    {{1.0}, SyncStatus::idle, "Syncing 1 file (100%)", "arrow.triangle.2.circlepath.icloud"},
    {{0.5}, SyncStatus::paused, "Syncing 1 file (50%)", "arrow.triangle.2.circlepath.icloud"},
    {{0.25, 0.5}, SyncStatus::error, "Syncing 2 files (37%)", "arrow.triangle.2.circlepath.icloud"},
};

// Brings the state to `status` through its own operations and the engine's reports.
void reachStatus(AppFixture& fixture, AppState& state, SyncStatus status)
{
    // Offline is where the fixture below starts: setup done and a server stored, but no token.
    if (status == SyncStatus::offline) {
        return;
    }
    state.login("token", "ada@example.com");
    // Pausing right after login stops there, with no engine report involved.
    if (status == SyncStatus::paused) {
        state.togglePause();
        return;
    }
    // The engine's own report first: nobody serves its address.
    fixture.runUntil([&] { return state.syncStatus() == SyncStatus::error; }, 10s);
    // The callbacks handed to the latest engine; calling them acts as the engine reporting.
    const auto& parts = fixture.engines.back().parts;
    if (status == SyncStatus::error) {
        parts.onError("failed");
    } else {
        parts.onStatusChange(status);
    }
    // The result is not checked here; the caller asserts the status it needs.
    fixture.runUntil([&] { return state.syncStatus() == status; }, 5s);
}

// Each row gets its own fixture inside a scope, so one row's state is torn down before the next
// starts.
TEST(AppStateSummaryTest, SummaryAndIconFollowTheTransfersWhateverTheStatus)
{
    for (const SummaryCase& row : kSummaryCases) {
        SCOPED_TRACE(std::string(row.summary) + " / " + std::string(displayText(row.status)));
        {
            AppFixture fixture;
            fixture.storeSetupDone();
            fixture.storeSetting("serverURL", "http://127.0.0.1:9");
            AppState& state = fixture.makeState();
            reachStatus(fixture, state, row.status);
            ASSERT_EQ(state.syncStatus(), row.status);
            const auto& activity = *state.activityManager();
            for (std::size_t i = 0; i < row.progress.size(); ++i) {
                const std::string id = "t" + std::to_string(i);
                // Distinct ids (t0, t1, ...) keep each row's transfers separate, so the active
                // count equals the row's length.
                state.activityManager()->startTransfer(id, ActivityType::upload, "a.txt", "/a.txt",
                                                       1000);
                state.activityManager()->updateProgress(
                    id, static_cast<std::int64_t>(row.progress[i] * 1000));
            }
            ASSERT_EQ(activity.activeCount(), row.progress.size());
            EXPECT_EQ(state.statusSummary().toStdString(), row.summary);
            EXPECT_EQ(state.menuBarIcon().toStdString(), row.icon);
        }
    }
}

TEST_F(AppStateTest, SummaryChangesFollowTheFeedAtMostEveryInterval)
{
    AppState& state = makeState();
    int announced = 0;
    QString seen;
    QObject::connect(&state, &AppState::summaryChanged, [&] {
        ++announced;
        seen = state.statusSummary();
    });
    const auto started = std::chrono::steady_clock::now();
    state.activityManager()->startTransfer("t", ActivityType::download, "a", "/a", 100);
    // At the loop's next turn, with the new values readable.
    QCoreApplication::processEvents();
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(seen, "Syncing 1 file (0%)");

    // A burst of changes gives one more announcement, once the interval has passed.
    for (int bytes = 1; bytes <= 50; ++bytes) {
        state.activityManager()->updateProgress("t", bytes);
        QCoreApplication::processEvents();
    }
    // The check applies only when the burst finished within the interval; a slow run could pass
    // the interval legitimately.
    if (std::chrono::steady_clock::now() - started < AppState::kSummaryInterval) {
        EXPECT_EQ(announced, 1);
    }
    ASSERT_TRUE(runUntil([&] { return announced == 2; }, 2s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, AppState::kSummaryInterval);
    // Fifty of 100 bytes gives 50%.
    EXPECT_EQ(seen, "Syncing 1 file (50%)");
    // Three further intervals with no changes must bring no further announcement.
    runUntil([] { return false; }, 3 * AppState::kSummaryInterval);
    EXPECT_EQ(announced, 2);
}

TEST_F(AppStateTest, EveryAssignmentOfTheServerAddressIsStoredForTheAppAndTheExtension)
{
    AppState& state = makeState();
    int announced = 0;
    QObject::connect(&state, &AppState::serverURLChanged, [&] { ++announced; });
    state.setServerURL("https://sync.example.com/");
    // Removing the key from both stores proves the second, identical assignment writes again and
    // still announces.
    UserDefaults::standard()->remove("serverURL");
    UserDefaults::suite(SyncStateProvider::kSuiteName)->remove("serverURL");
    state.setServerURL("https://sync.example.com/");  // the same value: written again
    EXPECT_EQ(announced, 2);
    EXPECT_EQ(UserDefaults::standard()->string("serverURL"), "https://sync.example.com/");
    EXPECT_EQ(UserDefaults::suite(SyncStateProvider::kSuiteName)->string("serverURL"),
              "https://sync.example.com/");
}

TEST_F(AppStateTest, EveryAssignmentOfLaunchAtLoginReachesTheLoginItem)
{
    AppState& state = makeState();
    state.setLaunchAtLogin(true);
    // Each call reaches the login item, even an unchanged value, so two registrations are counted.
    state.setLaunchAtLogin(true);
    EXPECT_EQ(loginItem->registrations, 2);
    EXPECT_TRUE(state.launchAtLogin());
    state.setLaunchAtLogin(false);
    EXPECT_EQ(loginItem->unregistrations, 1);
    EXPECT_FALSE(state.launchAtLogin());
}

TEST_F(AppStateTest, AFailedRegistrationShowsLaunchAtLoginOff)
{
    AppState& state = makeState();
    // A file where the autostart folder belongs: the entry cannot be written.
    fs::create_directories(home.path() / ".config");
    // A plain file sits where the autostart directory is needed, so registration fails.
    std::ofstream(home.path() / ".config" / "autostart") << "in the way";
    int announced = 0;
    QObject::connect(&state, &AppState::launchAtLoginChanged, [&] { ++announced; });
    testing::internal::CaptureStdout();
    state.setLaunchAtLogin(true);
    const std::string printed = testing::internal::GetCapturedStdout();
    // rfind at position 0 returning 0 means the output starts with the prefix.
    EXPECT_EQ(printed.rfind("LaunchAtLogin error: ", 0), 0u) << printed;
    EXPECT_EQ(loginItem->registrations, 1);
    EXPECT_FALSE(state.launchAtLogin());
    // The flag goes on, then back off to what the login item reports, which announces twice.
    EXPECT_EQ(announced, 2);  // on, then back to what the login item says
}

TEST_F(AppStateTest, StartSyncDoesNothingWhileSignedOutOrPaused)
{
    storeSetupDone();
    storeSetting("serverURL", "http://127.0.0.1:9");
    AppState& state = makeState();
    // Signed out, startSync creates no engine and the status stays offline.
    state.startSync();
    EXPECT_TRUE(engines.empty());
    EXPECT_EQ(state.syncStatus(), SyncStatus::offline);
    state.togglePause();
    EXPECT_EQ(state.syncStatus(), SyncStatus::paused);
    // Logging in while paused keeps the pause and starts nothing; only unpausing starts the
    // engine.
    state.login("token", "ada@example.com");
    EXPECT_TRUE(engines.empty());
    EXPECT_EQ(state.syncStatus(), SyncStatus::paused);
    state.togglePause();
    ASSERT_EQ(engines.size(), 1u);
    EXPECT_EQ(state.syncStatus(), SyncStatus::syncing);
}

// The process's working folder, for one test.
class WorkingFolder {
public:
    // The previous folder is saved before the switch, and the destructor restores it even when an
    // assertion leaves the test early. Copying is deleted so the restore happens once.
    explicit WorkingFolder(const fs::path& folder) : m_previous(fs::current_path())
    {
        fs::current_path(folder);
    }
    ~WorkingFolder() { fs::current_path(m_previous); }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

private:
    fs::path m_previous;
};

// Sorted relative paths, directories included, so comparisons do not depend on iteration order.
std::vector<std::string> entriesBelow(const fs::path& folder)
{
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        entries.push_back(fs::relative(entry.path(), folder).string());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// A hand-edited setting may hold an empty or relative folder: it names a place below whatever
// folder the process works in, which is no sync folder of the user's.
TEST_F(AppStateTest, ANewSetupTouchesNothingOutsideAnAbsoluteFolder)
{
    const fs::path work = home.path() / "work";
    fs::create_directories(work / ".corvane");
    // A state file in the working folder: what a relative sync folder would resolve to and could
    // touch.
    std::ofstream(work / ".corvane" / "sync_state.json") << R"({"/a.txt":{}})";
    const std::vector<std::string> workBefore = entriesBelow(work);
    const WorkingFolder inWork(work);
    const fs::path absolute = home.path() / "Sync";

    // Each of these is refused, including "~/Corvane" and ".".
    for (const std::string relative : {"", "Corvane", "./Corvane", "~/Corvane", "."}) {
        SCOPED_TRACE("folder \"" + relative + "\"");
        storeSetupDone();
        storeSetting("serverURL", "http://127.0.0.1:9");
        storeSetting("syncDir", relative);
        storeSetting("userEmail", "ada@example.com");
        ASSERT_TRUE(KeychainHelper::save("auth_token", "token"));
        AppState& state = makeState();
        UserDefaults::standard()->flush();
        const auto settingsBefore = fileBytes(standardFile());

        // Refused: the sign-in, the settings and every file stay as they were.
        EXPECT_FALSE(state.completeSetup("http://127.0.0.1:10", QString::fromStdString(relative)));
        EXPECT_EQ(state.serverURL(), "http://127.0.0.1:9");
        EXPECT_EQ(state.syncDir().toStdString(), relative);
        EXPECT_TRUE(state.isLoggedIn());
        EXPECT_EQ(KeychainHelper::load("auth_token"), "token");
        UserDefaults::standard()->flush();
        EXPECT_EQ(fileBytes(standardFile()), settingsBefore);
        EXPECT_EQ(entriesBelow(work), workBefore);

        // An absolute folder replaces the relative one without a look at the working folder.
        EXPECT_TRUE(
            state.completeSetup("http://127.0.0.1:10", QString::fromStdString(absolute.string())));
        EXPECT_EQ(state.syncDir().toStdString(), absolute.string());
        EXPECT_EQ(state.phase(), AppPhase::login);
        EXPECT_TRUE(fs::is_directory(absolute));
        EXPECT_EQ(entriesBelow(work), workBefore);
    }
}

}  // namespace
}  // namespace corvane::test
