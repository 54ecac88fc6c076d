// The Account tab: its two faces, "Log Out", and the walks of the sync folder, which run in the
// background one at a time.
#include "MenuBar/AccountTab.h"

#include <mutex>
#include <semaphore>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTextDocument>
#include <QTimer>

#include "MenuBar/AccountTabWalker.h"
#include "MenuBar/SettingsTestSupport.h"
#include "Models/ActivityItem.h"
#include "support/FileContents.h"

namespace corvane::test {
namespace {

// Index handed to showTab to bring the Account tab forward.
constexpr int kAccountTab = 3;
// Email that signedIn() logs in with and that the account section must show back.
constexpr const char* kEmail = "ada@example.com";

// A walk that records its folders and ends only when the test lets it. Thread-safe.
class HeldWalks {
public:
    // Hands out a large batch of permits so that any walk still waiting in acquire() returns.
    // These walks ignore their stop_token, so without this a walk could stay blocked on a
    // semaphore that is about to be destroyed.
    ~HeldWalks() { m_permits.release(1000); }

    // Each call of the returned walk records its folder and takes the number of folders recorded
    // so far as its file count. It then blocks until the test calls release(). For example, the
    // second walk reports LocalFolderUsage{2, 0}, as TheLastResultStaysUntilTheNextArrives
    // expects.
    AccountTabWalker::Walk walk()
    {
        return [this](const fs::path& folder, std::stop_token) {
            std::size_t count = 0;
            {
                std::lock_guard lock(m_mutex);
                m_folders.push_back(folder);
                // The count is read inside the lock, so it is this walk's own position even if
                // another walk records at the same moment.
                count = m_folders.size();
            }
            m_permits.acquire();
            return std::optional<LocalFolderUsage>(
                LocalFolderUsage{static_cast<std::int64_t>(count), 0});
        };
    }

    // A permit given before any walk waits is kept, so a walk released in advance returns at once;
    // TheLastResultStaysUntilTheNextArrives releases right after its request and relies on this.
    void release() { m_permits.release(); }

    std::vector<fs::path> folders() const
    {
        std::lock_guard lock(m_mutex);
        return m_folders;
    }

private:
    // Mutable so that the const folders() can lock it.
    mutable std::mutex m_mutex;
    std::vector<fs::path> m_folders;
    // Starts at zero, so every walk blocks until the test releases it.
    std::counting_semaphore<> m_permits{0};
};

class AccountTabWalkerTest : public testing::Test, public AppFixture {
protected:
    // Turns the event loop for up to five seconds until exactly `count` walks have begun, since
    // they begin on another thread.
    bool walksStarted(std::size_t count)
    {
        return runUntil([&] { return walks.folders().size() == count; }, 5s);
    }

    HeldWalks walks;
};

TEST_F(AccountTabWalkerTest, OneWalkAtATimeAndExactlyOneMoreForRequestsDuringIt)
{
    AccountTabWalker walker(walks.walk());
    int results = 0;
    QObject::connect(&walker, &AccountTabWalker::resultChanged, [&] { ++results; });

    walker.request("/first");
    ASSERT_TRUE(walksStarted(1));
    // "/second" and "/third" arrive while "/first" is held, so neither can start yet.
    walker.request("/second");
    walker.request("/third");
    EXPECT_TRUE(walker.isWalking());
    // No result yet: the only walk so far is still held.
    EXPECT_FALSE(walker.hasResult());

    walks.release();
    ASSERT_TRUE(runUntil([&] { return results == 1; }));
    // The queued walk starts only after the first one has delivered its result.
    ASSERT_TRUE(walksStarted(2));
    EXPECT_TRUE(walker.isWalking());
    walks.release();
    ASSERT_TRUE(runUntil([&] { return results == 2; }));
    EXPECT_FALSE(walker.isWalking());
    // The requests made during the first walk became one walk, of the latest folder.
    EXPECT_EQ(walks.folders(), (std::vector<fs::path>{"/first", "/third"}));
}

TEST_F(AccountTabWalkerTest, TheLastResultStaysUntilTheNextArrives)
{
    AccountTabWalker walker(walks.walk());
    walker.request("/folder");
    walks.release();
    ASSERT_TRUE(runUntil([&] { return walker.hasResult(); }));
    EXPECT_EQ(walker.result(), (LocalFolderUsage{1, 0}));

    // A fresh request for the same folder must not clear the result that is already shown while
    // the new walk runs.
    walker.request("/folder");
    ASSERT_TRUE(walksStarted(2));
    EXPECT_EQ(walker.result(), (LocalFolderUsage{1, 0}));
    walks.release();
    ASSERT_TRUE(runUntil([&] { return !walker.isWalking(); }));
    // The second walk reports 2 files, because HeldWalks counts every walk it has recorded.
    EXPECT_EQ(walker.result(), (LocalFolderUsage{2, 0}));
}

TEST_F(AccountTabWalkerTest, AWalkStillRunningWhenTheWalkerGoesIsToldToStop)
{
    // Atomic because the walk thread writes it while runUntil reads it on the test thread.
    std::atomic<bool> stopped = false;
    std::binary_semaphore started{0};
    {
        // This walk can only end once its stop_token is set, so finishing shows that the walker's
        // destruction requested a stop.
        AccountTabWalker walker([&](const fs::path&, std::stop_token stop) {
            started.release();
            while (!stop.stop_requested()) {
                std::this_thread::yield();
            }
            stopped = true;
            return std::optional<LocalFolderUsage>();
        });
        walker.request("/folder");
        // Waits until the walk is really running before the walker leaves scope, so destruction
        // meets a running walk rather than a queued request.
        started.acquire();
    }
    EXPECT_TRUE(runUntil([&] { return stopped.load(); }, 5s));
}

class AccountTabTest : public testing::Test, public SettingsFixture {
protected:
    AccountTabTest()
    {
        // The address and folder are stored before any state is made, so makeState reads them.
        storeSetupDone();
        storeSetting("serverURL", "http://127.0.0.1:9");
        storeSetting("syncDir", syncDir.string());
    }

    // Signed in with no engine: a pause before the sign-in keeps sync from starting.
    AppState& signedIn()
    {
        AppState& appState = makeState();
        appState.togglePause();
        appState.login(QStringLiteral("token"), kEmail);
        return appState;
    }

    // The walker belongs to the view's account tab, so this can only be called after showView()
    // has made the view.
    const AccountTabWalker& walker() const { return view->accountTab()->walker(); }

    bool walked()
    {
        // A result alone can be left over from an earlier walk while a newer one runs, so the walk
        // counts as done only when nothing is still walking.
        return runUntil([&] { return walker().hasResult() && !walker().isWalking(); });
    }

    fs::path syncDir = home.path() / "Corvane";
};

TEST_F(AccountTabTest, SignedInShowsTheAccountAndWhatTheFolderHolds)
{
    writeFileContents(syncDir / "a.txt", std::string(1500, 'a'));
    writeFileContents(syncDir / "docs/b.txt", std::string(2000, 'b'));
    // A 9000-byte file in the hidden state folder, which must show up in neither the count ("2
    // files", not 3) nor the size.
    writeFileContents(syncDir / ".corvane/sync_state.json", std::string(9000, '{'));
    signedIn();
    showView();
    showTab(kAccountTab);
    ASSERT_TRUE(walked());

    EXPECT_TRUE(find<QWidget>("accountSection")->isVisible());
    EXPECT_FALSE(find<QWidget>("notLoggedInText")->isVisible());
    EXPECT_EQ(text("accountEmailValue"), kEmail);
    // "Paused" because signedIn() pauses before it logs in.
    EXPECT_EQ(text("accountStatusValue"), "Paused");
    EXPECT_EQ(text("accountSyncDirValue"), syncDir.string());
    EXPECT_EQ(text("localFilesValue"), "2 files");
    // The folder "docs" adds its own size; the hidden state file adds nothing.
    struct stat docs {};
    ASSERT_EQ(::lstat((syncDir / "docs").c_str(), &docs), 0);
    // 1500 + 2000 = 3500 bytes, plus whatever lstat reports for the "docs" entry itself, so the
    // check holds on any filesystem's directory size.
    EXPECT_EQ(text("localSizeValue"), formattedBytes(1500 + 2000 + docs.st_size));
    EXPECT_EQ(find<QPushButton>("logOutButton")->text().toStdString(), "Log Out");
    // The two sections' values start at one line.
    const auto valueLeft = [&](const char* name) {
        QLabel* label = find<QLabel>(name);
        // Maps the left edge of the label's contents into view coordinates, so labels in different
        // sections compare on one axis.
        return label->mapTo(view.get(), label->contentsRect().topLeft()).x();
    };
    for (const char* value :
         {"accountStatusValue", "accountSyncDirValue", "localFilesValue", "localSizeValue"}) {
        EXPECT_EQ(valueLeft(value), valueLeft("accountEmailValue")) << value;
    }

    // Assistive tools read each value by its name, beside its row's caption.
    for (const auto& [value, caption] :
         {std::pair{"accountEmailValue", "Email"}, std::pair{"accountStatusValue", "Status"},
          std::pair{"accountSyncDirValue", "Sync Folder"},
          std::pair{"localFilesValue", "Local files"}, std::pair{"localSizeValue", "Local size"}}) {
        SCOPED_TRACE(value);
        auto* label = find<QLabel>(value);
        EXPECT_EQ(label->accessibleName(), label->text());
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(label);
        ASSERT_NE(accessible, nullptr);
        // Labelled by its caption (and by its section's title).
        std::vector<std::string> labels;
        // Gathers the names of every object the accessibility layer lists as a label for this
        // value.
        for (const auto& [labeller, relation] : accessible->relations(QAccessible::Label)) {
            labels.push_back(labeller->text(QAccessible::Name).toStdString());
        }
        // The caption only has to be among those names, because the section title may be listed as
        // a label too.
        EXPECT_NE(std::find(labels.begin(), labels.end(), caption), labels.end());
    }
}

TEST_F(AccountTabTest, SignedOutShowsOnlyNotLoggedInAndWalksNothing)
{
    writeFileContents(syncDir / "a.txt", "alpha");
    makeState();
    showView();
    showTab(kAccountTab);
    // Gives a walk 50 ms to begin, had showing the tab started one, before checking that none did.
    QTest::qWait(50);

    EXPECT_TRUE(find<QLabel>("notLoggedInText")->isVisible());
    EXPECT_EQ(text("notLoggedInText"), "Not logged in");
    EXPECT_FALSE(find<QWidget>("accountSection")->isVisible());
    EXPECT_FALSE(find<QWidget>("logOutButton")->isVisible());
    EXPECT_FALSE(walker().isWalking());
    EXPECT_FALSE(walker().hasResult());
}

TEST_F(AccountTabTest, LogOutSignsOutOnceAndTurnsTheTabToNotLoggedIn)
{
    AppState& appState = signedIn();
    showView();
    showTab(kAccountTab);
    int signOuts = 0;
    // Connected after sign-in, so only the change made by the click is counted.
    QObject::connect(&appState, &AppState::isLoggedInChanged, [&] { ++signOuts; });

    QTest::mouseClick(find<QPushButton>("logOutButton"), Qt::LeftButton);
    EXPECT_EQ(signOuts, 1);
    EXPECT_FALSE(appState.isLoggedIn());
    EXPECT_EQ(appState.phase(), AppPhase::login);
    // The stored token is gone from the keychain, not just the in-memory state.
    EXPECT_FALSE(KeychainHelper::load(KeychainHelper::kAuthTokenKey));
    EXPECT_TRUE(find<QLabel>("notLoggedInText")->isVisible());
}

TEST_F(AccountTabTest, AMissingFolderReadsZeroFilesAndZeroBytes)
{
    signedIn();
    showView();
    showTab(kAccountTab);
    // The sync folder was never created here; a missing folder reads "0 B", while the empty
    // existing folder in the next test reads "0 bytes".
    ASSERT_TRUE(walked());
    EXPECT_EQ(text("localFilesValue"), "0 files");
    EXPECT_EQ(text("localSizeValue"), "0 B");
}

TEST_F(AccountTabTest, TheFiguresFollowTheFolderWhileTheTabIsShown)
{
    // Made empty, so the first walk finds a folder with nothing in it.
    fs::create_directories(syncDir);
    AppState& appState = signedIn();
    showView();
    showTab(kAccountTab);
    ASSERT_TRUE(walked());
    EXPECT_EQ(text("localFilesValue"), "0 files");
    EXPECT_EQ(text("localSizeValue"), "0 bytes");

    const fs::path other = home.path() / "Other";
    writeFileContents(other / "one.txt", "1");
    // The path label changes at once, but the count only changes after the new folder's walk ends,
    // so the test waits for it.
    appState.setSyncDir(QString::fromStdString(other.string()));
    EXPECT_EQ(text("accountSyncDirValue"), other.string());
    // The count has no singular form: one file reads "1 files".
    ASSERT_TRUE(runUntil([&] { return text("localFilesValue") == "1 files"; }));
}

TEST_F(AccountTabTest, ALongFolderPathIsShortenedOnScreenOnly)
{
    AppState& appState = signedIn();
    const std::string longPath =
        (home.path() / "Documents/Work/Clients/Northwind Traders/Quarterly Reports/Corvane Sync")
            .string();
    appState.setSyncDir(QString::fromStdString(longPath));
    showView();
    showTab(kAccountTab);
    ASSERT_TRUE(walked());
    auto* value = find<QLabel>("accountSyncDirValue");
    // The label keeps the full path as its text and accessible name, while its geometry stays
    // inside the view; so any shortening happens only when the label is drawn.
    EXPECT_EQ(value->text().toStdString(), longPath);
    EXPECT_EQ(value->accessibleName().toStdString(), longPath);
    EXPECT_LE(value->geometry().right(), view->width());
    savePicture("settings-account-long-folder");
}

TEST_F(AccountTabTest, TheFolderTooltipShowsThePathAsItIs)
{
    AppState& appState = signedIn();
    const QString path = QString::fromStdString((home.path() / "<b>Work</b> &amp; y").string());
    appState.setSyncDir(path);
    showView();
    showTab(kAccountTab);
    // Read as the tooltip reads it.
    const QString tip = find<QLabel>("accountSyncDirValue")->toolTip();
    QTextDocument shown;
    // Renders the tooltip the same way Qt decides whether a tooltip is rich text. A tooltip that
    // is just the raw path would show "Work" in bold and "&amp;" as "&", so the plain text would
    // no longer equal the path.
    if (Qt::mightBeRichText(tip)) {
        shown.setHtml(tip);
    } else {
        shown.setPlainText(tip);
    }
    EXPECT_EQ(shown.toPlainText(), path);
}

// 100,000 files in 100 folders, made quickly with empty files.
void makeManyFiles(const fs::path& root, int folders, int filesPerFolder)
{
    for (int folder = 0; folder < folders; ++folder) {
        const fs::path dir = root / ("f" + std::to_string(folder));
        fs::create_directories(dir);
        for (int file = 0; file < filesPerFolder; ++file) {
            const fs::path path = dir / (std::to_string(file) + ".txt");
            // Opening with O_CREAT and writing nothing makes each empty file with one system call.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            // A failing ASSERT here returns from makeManyFiles only; the failure is recorded and
            // the test goes on.
            ASSERT_GE(fd, 0) << path;
            ::close(fd);
        }
    }
}

TEST_F(AccountTabTest, TheEventLoopTurnsWhileAHundredThousandFilesAreWalked)
{
    // 100 folders × 1000 files = 100000 files, the count expected first in `shown`.
    makeManyFiles(syncDir, 100, 1000);
    const fs::path small = home.path() / "Small";
    writeFileContents(small / "a.txt", "a");
    writeFileContents(small / "b.txt", "b");
    AppState& appState = signedIn();
    showView();

    std::vector<std::string> shown;
    // Records the shown count each time a result lands, so both the order and the values of the
    // results can be checked.
    QObject::connect(&walker(), &AccountTabWalker::resultChanged,
                     [&] { shown.push_back(text("localFilesValue")); });
    int turns = 0;
    QTimer ticker;
    // A zero-interval timer fires on the turns of the event loop, so `turns` counts the loop turns
    // that happen while a walk is running.
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (walker().isWalking()) {
            ++turns;
        }
    });
    ticker.start(0);

    showTab(kAccountTab);
    // The walk runs elsewhere: the show has returned and the figures are not there yet.
    EXPECT_TRUE(walker().isWalking());
    EXPECT_FALSE(walker().hasResult());
    EXPECT_EQ(text("localFilesValue"), "Calculating...");
    EXPECT_EQ(text("localSizeValue"), "Calculating...");
    // A change while the walk runs: one more walk, of the new folder, once this one ends.
    appState.setSyncDir(QString::fromStdString(small.string()));

    // Up to 60 seconds for both results: the big folder's, then the one queued by the folder
    // change.
    ASSERT_TRUE(runUntil([&] { return shown.size() == 2; }, 60s));
    EXPECT_EQ(shown, (std::vector<std::string>{"100000 files", "2 files"}));
    // More than ten turns during the walk shows the main thread kept running while the files were
    // counted.
    EXPECT_GT(turns, 10);
    EXPECT_FALSE(walker().isWalking());
}

}  // namespace
}  // namespace corvane::test
