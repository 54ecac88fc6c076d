// The Sync tab over the stand-in server: the folder list, its three states, and the switches
// that leave folders out of sync.
#include "MenuBar/SyncTab.h"

#include <QAccessible>
#include <QScrollArea>
#include <QStackedWidget>

#include "MenuBar/SettingsServerFixture.h"
#include "Sync/SelectiveSyncManager.h"
#include "support/UploadSupport.h"

namespace corvane::test {
namespace {

// Indexes into the view's tabs. showAndLoad passes through the General tab so that the Sync tab is
// shown again and starts a new load.
constexpr int kGeneralTab = 0;
constexpr int kSyncTab = 1;
using Item = SyncTab::SyncFolderItem;

// The name is the text after the last '/': "/Docs/Old" gives "Old". A path with no '/' makes rfind
// return npos, and npos + 1 wraps to 0, so the whole path becomes the name.
Folder folder(const std::string& id, const std::string& path)
{
    Folder made;
    made.id = id;
    made.name = path.substr(path.rfind('/') + 1);
    made.path = path;
    return made;
}

TEST(SyncTabItemsTest, EveryFolderButTheRootInOrderOffOnlyForItsExactPath)
{
    // Its parentId marks this folder as nested. Only the top-level "/__root__" is dropped, so this
    // one stays.
    Folder nested = folder("5", "/Docs/__root__");
    nested.parentId = "1";
    const std::vector<Folder> folders{folder("1", "/Docs"), folder("2", "/Docs/Old"),
                                      folder("3", "/Docs2"), folder("4", "/__root__"), nested};
    // Exclusions match paths exactly. "/Docs" turns Docs off but does not reach its child Old.
    // "/Docs2/" with its trailing slash, "/docs/old" in other case, and "/" match no folder, so
    // those folders stay on.
    const std::set<std::string> excluded{"/Docs", "/Docs2/", "/docs/old", "/"};
    // The top-level "__root__" holds the files directly in the sync folder: not a folder to
    // leave out. A folder of that name further down is one like any other.
    EXPECT_EQ(SyncTab::folderItems(folders, excluded),
              (std::vector<Item>{{"1", "Docs", "/Docs", false},
                                 {"2", "Old", "/Docs/Old", true},
                                 {"3", "Docs2", "/Docs2", true},
                                 {"5", "__root__", "/Docs/__root__", true}}));
    // No folders give no items, whatever is excluded.
    EXPECT_TRUE(SyncTab::folderItems({}, excluded).empty());
}

class SyncTabTest : public testing::Test, public SettingsServerFixture {
protected:
    SyncTab* tab() const { return view->syncTab(); }

    // Shows the tab (again) and waits for the load it starts.
    void showAndLoad()
    {
        // If the Sync tab is already current, showing it again would start no load, so the General
        // tab is shown first.
        if (view->tabs()->currentIndex() == kSyncTab) {
            showTab(kGeneralTab);
        }
        int loads = 0;
        // The lambda holds a reference to the local count, so it is disconnected before the method
        // returns. Waiting for exactly one load also catches a second, unexpected load.
        const auto counted = QObject::connect(tab(), &SyncTab::loadFinished, [&loads] { ++loads; });
        showTab(kSyncTab);
        EXPECT_TRUE(runUntil([&] { return loads == 1; }));
        QObject::disconnect(counted);
    }

    QWidget* currentPage() const { return find<QStackedWidget>("syncPages")->currentWidget(); }
    bool showsList() const { return currentPage() == find<QWidget>("syncFolderList"); }
    // The empty text sits inside a page rather than being a page, so ancestry is checked instead
    // of equality.
    bool showsEmptyText() const
    {
        return currentPage()->isAncestorOf(find<QWidget>("syncEmptyText"));
    }

    // The rows as the user sees them: name and switch.
    std::vector<std::pair<std::string, bool>> rows() const
    {
        std::vector<std::pair<std::string, bool>> shown;
        const auto* rows = find<QWidget>("syncFolderRows");
        for (const QCheckBox* toggle : rows->findChildren<QCheckBox*>()) {
            // The accessible name gives the folder name as written. The checkbox text escapes '&'
            // as "&&".
            shown.emplace_back(accessibleName(toggle), toggle->isChecked());
        }
        return shown;
    }

    QCheckBox* toggle(const std::string& name) const
    {
        for (QCheckBox* box : find<QWidget>("syncFolderRows")->findChildren<QCheckBox*>()) {
            if (accessibleName(box) == name) {
                return box;
            }
        }
        // The test is marked failed but goes on, and the caller gets nullptr.
        ADD_FAILURE() << "no row " << name;
        return nullptr;
    }

    static std::string accessibleName(const QWidget* widget)
    {
        return QAccessible::queryAccessibleInterface(const_cast<QWidget*>(widget))
            ->text(QAccessible::Name)
            .toStdString();
    }

    std::set<std::string> excluded() const
    {
        // Reads the manager's current set, so the effect of each click is seen at once.
        return state->selectiveSyncManager()->excludedPaths();
    }
    void storeExcluded(const std::set<std::string>& paths)
    {
        // Writes the set directly under the manager's storage key and flushes it, so it is on disk
        // before the app state or a reload reads it.
        UserDefaults::standard()->setStringArray(SelectiveSyncManager::kStorageKey,
                                                 {paths.begin(), paths.end()});
        UserDefaults::standard()->flush();
    }

    std::string pathOf(const std::string& name)
    {
        // The first folder with that name decides. Paths come from the server, so the tests ask
        // for them instead of assuming them.
        for (const Folder& listed : account().listFolders()) {
            if (listed.name == name) {
                return listed.path;
            }
        }
        ADD_FAILURE() << "no folder " << name;
        return {};
    }
};

TEST_F(SyncTabTest, ListsEveryFolderButTheRootAfterLoadingWithSwitchesFromTheExactExclusions)
{
    account().createFolder("Docs");
    account().createFolder("Photos");
    account().createFolder("__root__");
    account().createFolder("R&D <b>2024");
    const std::string photos = pathOf("Photos");
    // Only the Photos path matches a listed folder exactly. "/", the prefix "/Doc" and the
    // subfolder ".../Old" switch nothing off, so Docs stays on.
    storeExcluded({photos, "/", "/Doc", pathOf("Docs") + "/Old"});
    signedInPaused();
    UserDefaults::standard()->flush();
    // Taken after a flush, so the comparison at the end shows that filling the list wrote nothing.
    const std::optional<std::string> settingsBefore = fileBytes(standardFile());
    // Delaying the folder list by 300 ms keeps the tab in its loading state long enough to check
    // it.
    server.injectFault({{"path_prefix", "/api/folders"}, {"method", "GET"}, {"delay_ms", 300}});
    showView();
    showTab(kSyncTab);

    EXPECT_EQ(text("syncHeadline"), "Choose which folders to sync to this computer");
    EXPECT_TRUE(tab()->isLoading());
    EXPECT_TRUE(find<QWidget>("syncLoadingText")->isVisible());
    EXPECT_EQ(text("syncLoadingText"), "Loading folders...");
    ASSERT_TRUE(runUntil([&] { return !tab()->isLoading(); }));
    EXPECT_TRUE(showsList());
    EXPECT_FALSE(find<QWidget>("syncLoadingText")->isVisible());
    // The top-level "__root__" created above is left out, leaving three rows.
    EXPECT_EQ(rows(), (std::vector<std::pair<std::string, bool>>{
                          {"Docs", true}, {"Photos", false}, {"R&D <b>2024", true}}));
    // The name as written: no markup, no lost "&", no shortcut.
    EXPECT_EQ(toggle("R&D <b>2024")->text().toStdString(), "R&&D <b>2024");
    // Filling the list wrote nothing.
    UserDefaults::standard()->flush();
    EXPECT_EQ(fileBytes(standardFile()), settingsBefore);
    savePicture("settings-sync-list");
}

TEST_F(SyncTabTest, OffExcludesTheFolderAndOnIncludesItWithEverythingBelowIt)
{
    account().createFolder("Docs");
    account().createFolder("Photos");
    const std::string docs = pathOf("Docs");
    const std::string photos = pathOf("Photos");
    // docs + "2" starts with the same text as Docs but is not below it. Switching Docs on must
    // drop Docs and both its descendants while keeping docs + "2".
    storeExcluded({docs, docs + "/Old", docs + "/Old/Deep", docs + "2"});
    signedInPaused();
    showView();
    showAndLoad();
    ASSERT_EQ(rows(),
              (std::vector<std::pair<std::string, bool>>{{"Docs", false}, {"Photos", true}}));

    clickToggle(toggle("Docs"));
    EXPECT_EQ(excluded(), (std::set<std::string>{docs + "2"}));
    clickToggle(toggle("Photos"));
    EXPECT_EQ(excluded(), (std::set<std::string>{docs + "2", photos}));
    EXPECT_EQ(rows(),
              (std::vector<std::pair<std::string, bool>>{{"Docs", true}, {"Photos", false}}));
    // The item's included flag follows the click. Its id is taken from the item itself because the
    // server assigns ids.
    EXPECT_EQ(tab()->folders()[1], (Item{tab()->folders()[1].id, "Photos", photos, false}));

    // A switch of tabs reloads and reads the exclusions afresh.
    storeExcluded({docs});
    showAndLoad();
    EXPECT_EQ(rows(),
              (std::vector<std::pair<std::string, bool>>{{"Docs", false}, {"Photos", true}}));
}

TEST_F(SyncTabTest, AFolderSwitchedOnIsFetchedAtOnce)
{
    const std::string photos = account().createFolder("Photos").id;
    uploadFile(server.baseURL(), token, photos, "beach.jpg", "sand");
    storeExcluded({pathOf("Photos")});
    // Unlike the other tests, this one starts with syncing running, so a folder switched on can be
    // fetched straight away.
    AppState& appState = signedInSyncing();
    const fs::path file = syncDir / "Photos" / "beach.jpg";
    // While Photos is excluded, its file is not downloaded.
    ASSERT_FALSE(fs::exists(file));
    showView();
    showAndLoad();

    clickToggle(toggle("Photos"));
    EXPECT_TRUE(runUntil([&] { return fileBytes(file) == "sand"; }));
    EXPECT_FALSE(appState.isPaused());
    EXPECT_TRUE(runUntil([&] { return appState.syncStatus() == SyncStatus::idle; }));

    // While paused, nothing starts: the resume fetches what was switched on.
    appState.togglePause();
    // Paused, Photos is switched off and then on again. No engine is created, and the status stays
    // paused.
    clickToggle(toggle("Photos"));
    clickToggle(toggle("Photos"));
    EXPECT_EQ(appState.syncEngine(), nullptr);
    EXPECT_EQ(appState.syncStatus(), SyncStatus::paused);
}

TEST_F(SyncTabTest, AnAssistiveToolsToggleActionExcludesAndIncludesLikeAClick)
{
    account().createFolder("Photos");
    const std::string photos = pathOf("Photos");
    signedInPaused();
    showView();
    showAndLoad();

    toggleAsAssistiveTool(toggle("Photos"));
    EXPECT_EQ(excluded(), (std::set<std::string>{photos}));
    toggleAsAssistiveTool(toggle("Photos"));
    EXPECT_EQ(excluded(), (std::set<std::string>{}));
    EXPECT_EQ(rows(), (std::vector<std::pair<std::string, bool>>{{"Photos", true}}));
}

TEST_F(SyncTabTest, AnEmptyAnswerShowsTheEmptyText)
{
    signedInPaused();
    showView();
    // Capture starts before the load, so any warning it logs is caught.
    LogCapture log;
    showAndLoad();
    EXPECT_TRUE(showsEmptyText());
    EXPECT_TRUE(find<QWidget>("syncEmptyText")->isVisible());
    EXPECT_EQ(text("syncEmptyText"), "No folders found. Log in and sync to see your folders.");
    // An empty list is a successful answer, so no warning is logged.
    EXPECT_THAT(log.lines(), testing::Not(testing::HasSubstr("folder list not loaded")));
}

TEST_F(SyncTabTest, AFailedFirstLoadShowsTheEmptyTextAndIsLogged)
{
    account().createFolder("Docs");
    signedInPaused();
    // The 503 body "try later" appears as the error text in the log line checked below.
    server.injectFault({{"path_prefix", "/api/folders"},
                        {"method", "GET"},
                        {"status", 503},
                        {"body", "try later"}});
    showView();
    LogCapture log;
    showAndLoad();
    // A failed load still ends the loading state.
    EXPECT_FALSE(tab()->isLoading());
    EXPECT_TRUE(showsEmptyText());
    EXPECT_THAT(log.lines(),
                testing::HasSubstr("[WARN] [settings] folder list not loaded error=try later"));
}

TEST_F(SyncTabTest, AFailedLaterLoadKeepsTheListAndIsLogged)
{
    account().createFolder("Docs");
    signedInPaused();
    showView();
    showAndLoad();
    ASSERT_TRUE(showsList());
    account().createFolder("Photos");
    // Photos now exists on the server, but the reload fails. The list from the earlier load stays,
    // without Photos.
    server.injectFault({{"path_prefix", "/api/folders"}, {"method", "GET"}, {"status", 500}});

    LogCapture log;
    showAndLoad();
    EXPECT_TRUE(showsList());
    EXPECT_EQ(rows(), (std::vector<std::pair<std::string, bool>>{{"Docs", true}}));
    EXPECT_THAT(log.lines(), testing::HasSubstr("folder list not loaded"));
}

TEST_F(SyncTabTest, WhenLoadsOverlapTheLastAnswerToArriveWins)
{
    account().createFolder("Docs");
    signedInPaused();
    // The first request is answered late, with another name.
    server.injectFault({{"path_prefix", "/api/folders"},
                        {"method", "GET"},
                        {"delay_ms", 400},
                        {"patch", {{{"op", "replace"}, {"path", "/0/name"}, {"value", "Late"}}}}});
    showView();
    int loads = 0;
    QObject::connect(tab(), &SyncTab::loadFinished, [&loads] { ++loads; });
    // Showing Sync, General, then Sync starts two loads. The first is the one delayed by 400 ms
    // and renamed "Late".
    showTab(kSyncTab);
    showTab(kGeneralTab);
    showTab(kSyncTab);
    ASSERT_TRUE(runUntil([&] { return loads == 1; }));
    // The second request answers first and shows "Docs". When the first answer arrives later, it
    // replaces the list. The last answer to arrive wins, not the last request sent.
    EXPECT_EQ(rows(), (std::vector<std::pair<std::string, bool>>{{"Docs", true}}));
    ASSERT_TRUE(runUntil([&] { return loads == 2; }));
    EXPECT_EQ(rows(), (std::vector<std::pair<std::string, bool>>{{"Late", true}}));
}

TEST_F(SyncTabTest, SignedOutTheLoadFailsAndTheEmptyTextShows)
{
    account().createFolder("Docs");
    // With no token, the load fails and logs the session error. The tab shows the empty text
    // instead of the folder on the server.
    makeState();  // no sign-in restored: phase login, no token
    showView();
    LogCapture log;
    showAndLoad();
    EXPECT_TRUE(showsEmptyText());
    EXPECT_THAT(log.lines(), testing::HasSubstr("error=Session expired, please log in again"));
}

}  // namespace
}  // namespace corvane::test
