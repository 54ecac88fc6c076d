// "Save" on the General tab for a user signed in to the stand-in server with sync running:
// what is stored, when the user is signed out, which sync state files go, and where sync goes
// on.
#include "MenuBar/GeneralTab.h"

#include "MenuBar/SettingsServerFixture.h"
#include "Sync/LocalStateStore.h"
#include "Sync/SyncStateOwner.h"
#include "support/FileContents.h"
#include "support/UploadSupport.h"

namespace corvane::test {
namespace {

enum class AddressField { same, upperCaseScheme, trailingSlash, empty };
enum class FolderField { same, other };

struct SaveCase {
    const char* name;
    AddressField address;
    FolderField folder;
    bool signsOut;
    // Whether each folder's sync state file is still there afterwards.
    bool previousStateKept;
    bool newStateKept;
};

const SaveCase kCases[] = {
    {"UnchangedStaysSignedIn", AddressField::same, FolderField::same, false, true, true},
    {"LetterCaseSignsOut", AddressField::upperCaseScheme, FolderField::same, true, false, false},
    {"TrailingSlashSignsOut", AddressField::trailingSlash, FolderField::same, true, false, false},
    {"EmptyAddressStaysSignedIn", AddressField::empty, FolderField::same, false, true, true},
    {"FolderOnlyStaysSignedIn", AddressField::same, FolderField::other, false, true, true},
    // Both state files go: the previous folder's described the previous server's files.
    {"AddressAndFolderSignOutAndForgetBothStates", AddressField::trailingSlash, FolderField::other,
     true, false, false},
};

void PrintTo(const SaveCase& entry, std::ostream* out)
{
    *out << entry.name;
}

class GeneralTabSaveTest : public testing::TestWithParam<SaveCase>, public SettingsServerFixture {
protected:
    std::string typedAddress(AddressField address) const
    {
        switch (address) {
        case AddressField::same:
            return server.baseURL();
        case AddressField::upperCaseScheme:
            return "HTTP" + server.baseURL().substr(4);
        case AddressField::trailingSlash:
            return server.baseURL() + "/";
        case AddressField::empty:
            return "";
        }
        return "";
    }

    static fs::path stateFile(const fs::path& folder) { return LocalStateStore(folder).filePath(); }

    // The account's own state, as its earlier sync in `folder` left it.
    static void writeState(const fs::path& folder)
    {
        fs::create_directories(stateFile(folder).parent_path());
        std::ofstream(stateFile(folder)) << R"({"files":{}})";
        SyncStateOwner::write(folder, kEmail);
    }

    fs::path otherDir = home.path() / "Other";
};

TEST_P(GeneralTabSaveTest, StoresTheFieldsAndSignsOutOnlyForAChangedAddress)
{
    const SaveCase& entry = GetParam();
    AppState& appState = signedInSyncing();
    const auto engine = appState.syncEngine();
    const auto client = appState.apiClient();
    ASSERT_TRUE(engine);
    showView();
    const std::string address = typedAddress(entry.address);
    const fs::path folder = entry.folder == FolderField::same ? syncDir : otherDir;
    writeState(syncDir);
    writeState(otherDir);
    // Settings changed behind the window's back: Save writes every one of them again.
    UserDefaults::standard()->setString("serverURL", "http://stale.example.com");
    UserDefaults::standard()->setString("syncDir", "/stale");
    SyncStateProvider::shared().setSyncDirectory("/stale");

    retype(*find<QLineEdit>("serverURLField"), QString::fromStdString(address));
    retype(*find<QLineEdit>("syncDirField"), QString::fromStdString(folder.string()));
    QTest::mouseClick(find<QPushButton>("saveButton"), Qt::LeftButton);
    ASSERT_TRUE(runUntil([&] { return !appState.hasEngineWork() || !entry.signsOut; }));

    EXPECT_FALSE(find<QLabel>("syncDirError")->isVisible());
    EXPECT_EQ(appState.serverURL().toStdString(), address);
    EXPECT_EQ(UserDefaults::standard()->string("serverURL"), address);
    EXPECT_EQ(appState.syncDir().toStdString(), folder.string());
    EXPECT_EQ(UserDefaults::standard()->string("syncDir"), folder.string());
    EXPECT_EQ(SyncStateProvider::shared().syncDirectory(), folder.string());
    EXPECT_EQ(appState.isLoggedIn(), !entry.signsOut);
    if (entry.signsOut) {
        EXPECT_EQ(appState.phase(), AppPhase::login);
        EXPECT_EQ(appState.syncEngine(), nullptr);
        EXPECT_FALSE(engine->isRunning());
        EXPECT_FALSE(KeychainHelper::load(KeychainHelper::kAuthTokenKey));
        EXPECT_FALSE(UserDefaults::standard()->string("userEmail"));
        EXPECT_NE(appState.apiClient(), client);
    } else {
        EXPECT_EQ(appState.phase(), AppPhase::ready);
        EXPECT_EQ(appState.apiClient(), client);
        EXPECT_EQ(KeychainHelper::load(KeychainHelper::kAuthTokenKey), token);
        ASSERT_TRUE(appState.syncEngine());
        EXPECT_TRUE(appState.syncEngine()->isRunning());
        if (entry.folder == FolderField::other) {
            // Sync goes on in the new folder at once, as after a resume.
            EXPECT_FALSE(engine->isRunning());
            EXPECT_EQ(engines.back().engine, appState.syncEngine());
            EXPECT_EQ(engines.back().parts.syncDir, otherDir);
        } else {
            // Sync goes on as it was.
            EXPECT_EQ(appState.syncEngine(), engine);
        }
    }
    EXPECT_EQ(fs::exists(stateFile(syncDir)), entry.previousStateKept);
    if (entry.folder == FolderField::other) {
        EXPECT_EQ(fs::exists(stateFile(otherDir)), entry.newStateKept);
    }
    // The window stays, with what was saved.
    EXPECT_TRUE(view->isVisible());
    EXPECT_EQ(find<QLineEdit>("serverURLField")->text().toStdString(), address);
}

INSTANTIATE_TEST_SUITE_P(Cases, GeneralTabSaveTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

class GeneralTabFolderTest : public testing::Test, public SettingsServerFixture {
protected:
    bool serverHas(const std::string& folderId, const std::string& name)
    {
        const auto files = account().listFiles(folderId);
        return std::any_of(files.begin(), files.end(),
                           [&](const FileInfo& file) { return file.name == name; });
    }

    void saveFolder(const fs::path& folder)
    {
        retype(*find<QLineEdit>("syncDirField"), QString::fromStdString(folder.string()));
        QTest::mouseClick(find<QPushButton>("saveButton"), Qt::LeftButton);
    }
};

TEST_F(GeneralTabFolderTest, ANewFolderSyncsAtOnceAndThePreviousKeepsItsFiles)
{
    const std::string docs = account().createFolder("Docs").id;
    uploadFile(server.baseURL(), token, docs, "plan.txt", "plan");
    AppState& appState = signedInSyncing();
    ASSERT_EQ(fileBytes(syncDir / "Docs" / "plan.txt"), "plan");
    // The new folder holds a file of its own, which the previous folder's state does not know.
    const fs::path newDir = home.path() / "Elsewhere";
    writeFileContents(newDir / "Docs" / "notes.txt", "notes");
    showView();

    saveFolder(newDir);
    EXPECT_TRUE(runUntil([&] { return fileBytes(newDir / "Docs" / "plan.txt") == "plan"; }));
    EXPECT_TRUE(runUntil([&] { return serverHas(docs, "notes.txt"); }));
    EXPECT_TRUE(runUntil([&] { return appState.syncStatus() == SyncStatus::idle; }));
    // What changes now is synced from the new folder only.
    writeFileContents(syncDir / "Docs" / "old.txt", "old");
    writeFileContents(newDir / "Docs" / "new.txt", "new");
    EXPECT_TRUE(runUntil([&] { return serverHas(docs, "new.txt"); }));
    EXPECT_FALSE(serverHas(docs, "old.txt"));
    // Nothing of the previous folder was moved or deleted.
    EXPECT_EQ(fileBytes(syncDir / "Docs" / "plan.txt"), "plan");
    EXPECT_EQ(fileBytes(syncDir / "Docs" / "old.txt"), "old");
    EXPECT_TRUE(fs::exists(LocalStateStore(syncDir).filePath()));
}

}  // namespace
}  // namespace corvane::test
