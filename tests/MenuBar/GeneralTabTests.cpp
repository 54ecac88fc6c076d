// The General tab without a server: the fields and their refill, "Browse...", the folder check
// of "Save" and the launch-at-login switch over the real autostart entry.
#include "MenuBar/GeneralTab.h"

#include "App/ViewStyle.h"
#include "App/ViewTestSupport.h"
#include "MenuBar/GeneralTabSave.h"
#include "MenuBar/SettingsTestSupport.h"
#include "Platform/XdgAutostartLoginItem.h"

namespace corvane::test {
namespace {

// Tab indices for showTab; switching to the Sync tab and back makes the General tab show again.
constexpr int kGeneralTab = 0;
constexpr int kSyncTab = 1;
// Home folder passed to the static helpers, so "~/" resolves to a known path.
const QString kHome = QStringLiteral("/home/ada");

TEST(GeneralTabSaveTest, AFolderMustBeAbsoluteAfterTheHomeFolderIsPutInForTilde)
{
    const struct {
        const char* typed;
        std::optional<QString> folder;
    } cases[] = {
        {"/srv/Corvane", QStringLiteral("/srv/Corvane")},
        {"/", QStringLiteral("/")},
        {"~/Corvane", QStringLiteral("/home/ada/Corvane")},
        {"~/Sync/Work", QStringLiteral("/home/ada/Sync/Work")},
        {"~/", QStringLiteral("/home/ada")},
        {"", std::nullopt},
        {"Corvane", std::nullopt},
        {"./Corvane", std::nullopt},
        {"~", std::nullopt},
        {"~ada/Corvane", std::nullopt},
        {" /srv/Corvane", std::nullopt},
    };
    // For example, "~/Sync/Work" becomes "/home/ada/Sync/Work" and "~/" becomes "/home/ada" with
    // no trailing slash. A bare "~", "~ada/…", a relative path, an empty string or a leading space
    // all give no folder.
    for (const auto& entry : cases) {
        EXPECT_EQ(GeneralTabSave::absoluteFolder(QString::fromUtf8(entry.typed), kHome),
                  entry.folder)
            << entry.typed;
    }
    // Without a home folder, "~/" stays relative.
    EXPECT_EQ(GeneralTabSave::absoluteFolder(QStringLiteral("~/Corvane"), QString()), std::nullopt);
}

TEST(GeneralTabSaveTest, AnyDifferenceOfANonEmptyAddressSignsOut)
{
    const QString current = QStringLiteral("https://sync.example.com");
    const struct {
        const char* typed;
        bool signsOut;
    } cases[] = {
        {"https://sync.example.com", false}, {"HTTPS://sync.example.com", true},
        {"https://sync.example.com/", true}, {" https://sync.example.com", true},
        {"https://other.example.com", true}, {"", false},
    };
    for (const auto& entry : cases) {
        const auto saved = GeneralTabSave::plan(QString::fromUtf8(entry.typed),
                                                QStringLiteral("~/Corvane"), current, kHome);
        ASSERT_TRUE(saved) << entry.typed;
        EXPECT_EQ(*saved, (GeneralTabSave{QString::fromUtf8(entry.typed),
                                          QStringLiteral("/home/ada/Corvane"), entry.signsOut}))
            << entry.typed;
    }
    // A folder that cannot be resolved makes the whole plan empty, even though this address would
    // otherwise sign out.
    EXPECT_EQ(GeneralTabSave::plan(QStringLiteral("https://other.example.com"), QString(), current,
                                   kHome),
              std::nullopt);
}

class GeneralTabTest : public testing::Test, public SettingsFixture {
protected:
    // Stored before makeState, so the state and the fields start from these values.
    GeneralTabTest()
    {
        storeSetupDone();
        storeSetting("serverURL", "http://127.0.0.1:9");
        storeSetting("syncDir", syncDir.string());
    }

    QLineEdit* serverField() const { return find<QLineEdit>("serverURLField"); }
    QLineEdit* folderField() const { return find<QLineEdit>("syncDirField"); }
    QLabel* folderError() const { return find<QLabel>("syncDirError"); }
    void save() { QTest::mouseClick(find<QPushButton>("saveButton"), Qt::LeftButton); }

    fs::path syncDir = home.path() / "Corvane";
};

TEST_F(GeneralTabTest, ShowsTheStoredAddressAndFolderAndTheFixedTexts)
{
    makeState();
    showView();
    EXPECT_EQ(serverField()->text().toStdString(), "http://127.0.0.1:9");
    EXPECT_EQ(folderField()->text().toStdString(), syncDir.string());
    EXPECT_EQ(serverField()->placeholderText().toStdString(), "Server URL");
    EXPECT_EQ(folderField()->placeholderText().toStdString(), "Path");
    EXPECT_EQ(text("serverHint"), "Changing the server requires re-login.");
    EXPECT_EQ(find<QPushButton>("browseButton")->text().toStdString(), "Browse...");
    EXPECT_EQ(find<QCheckBox>("launchAtLoginToggle")->text().toStdString(),
              "Launch Corvane at login");
    EXPECT_EQ(find<QPushButton>("saveButton")->text().toStdString(), "Save");
    EXPECT_EQ(test::faceColor(*find<QPushButton>("saveButton")), accentStyle().fill);
    EXPECT_FALSE(folderError()->isVisible());
}

TEST_F(GeneralTabTest, AnEditThatWasNotSavedIsGoneAfterASwitchOfTabs)
{
    AppState& appState = makeState();
    showView();
    retype(*serverField(), QStringLiteral("https://elsewhere.example.com"));
    retype(*folderField(), QStringLiteral("/srv/elsewhere"));

    // Leaving and coming back refills both fields from what is stored, so the unsaved edits are
    // dropped and nothing is written.
    showTab(kSyncTab);
    showTab(kGeneralTab);
    EXPECT_EQ(serverField()->text().toStdString(), "http://127.0.0.1:9");
    EXPECT_EQ(folderField()->text().toStdString(), syncDir.string());
    EXPECT_EQ(appState.serverURL().toStdString(), "http://127.0.0.1:9");
    EXPECT_EQ(UserDefaults::standard()->string("syncDir"), syncDir.string());

    // The stored values as they are now, not as they were at the first show.
    appState.setServerURL(QStringLiteral("http://127.0.0.1:10"));
    // The refill reads the current stored address, not the one seen at the first show.
    showTab(kSyncTab);
    showTab(kGeneralTab);
    EXPECT_EQ(serverField()->text().toStdString(), "http://127.0.0.1:10");
}

TEST_F(GeneralTabTest, BrowseFillsTheFieldOnlyAndACancelLeavesIt)
{
    AppState& appState = makeState();
    showView();
    // Answers are handed out in order; an empty answer is a cancel, so the field keeps its text.
    folderChooser->answers.push_back(QString());
    QTest::mouseClick(find<QPushButton>("browseButton"), Qt::LeftButton);
    EXPECT_EQ(folderField()->text().toStdString(), syncDir.string());

    folderChooser->answers.push_back(QStringLiteral("/srv/chosen"));
    QTest::mouseClick(find<QPushButton>("browseButton"), Qt::LeftButton);
    EXPECT_EQ(folderField()->text().toStdString(), "/srv/chosen");
    // Both clicks asked the chooser; the second request has the prompt "Choose" and an empty
    // message.
    ASSERT_EQ(folderChooser->asked.size(), 2u);
    EXPECT_EQ(folderChooser->asked[1].prompt.toStdString(), "Choose");
    EXPECT_TRUE(folderChooser->asked[1].message.isEmpty());
    // Nothing is stored until "Save".
    EXPECT_EQ(appState.syncDir().toStdString(), syncDir.string());
    EXPECT_EQ(UserDefaults::standard()->string("syncDir"), syncDir.string());
}

TEST_F(GeneralTabTest, SaveStoresNoFolderThatIsNotAbsoluteAndSaysSo)
{
    AppState& appState = makeState();
    showView();
    // Set to the current folder so that the later checks prove Save did not move it.
    SyncStateProvider::shared().setSyncDirectory(syncDir.string());
    int addressWrites = 0;
    QObject::connect(&appState, &AppState::serverURLChanged, [&] { ++addressWrites; });

    // Each rejected folder is paired with a changed address, to show that a bad folder stops the
    // address from being saved too.
    for (const QString& typed : {QString(), QStringLiteral("Corvane"), QStringLiteral("~")}) {
        retype(*folderField(), typed);
        retype(*serverField(), QStringLiteral("http://127.0.0.1:11"));
        save();
        EXPECT_TRUE(folderError()->isVisible()) << typed.toStdString();
        EXPECT_EQ(folderError()->text().toStdString(), "Choose an absolute folder path");
        // Plain text, so the message is never read as markup.
        EXPECT_EQ(folderError()->textFormat(), Qt::PlainText);
        // Nothing at all is stored: not the folder, and not the address beside it.
        EXPECT_EQ(appState.syncDir().toStdString(), syncDir.string());
        EXPECT_EQ(UserDefaults::standard()->string("syncDir"), syncDir.string());
        EXPECT_EQ(SyncStateProvider::shared().syncDirectory(), syncDir.string());
        EXPECT_EQ(appState.serverURL().toStdString(), "http://127.0.0.1:9");
        EXPECT_EQ(addressWrites, 0);
    }

    // "~/" is the home folder; a good folder clears the message.
    retype(*folderField(), QStringLiteral("~/Elsewhere"));
    retype(*serverField(), QStringLiteral("http://127.0.0.1:9"));
    save();
    const std::string elsewhere = (home.path() / "Elsewhere").string();
    EXPECT_FALSE(folderError()->isVisible());
    // After a good save the field shows the resolved absolute path instead of the typed
    // "~/Elsewhere".
    EXPECT_EQ(folderField()->text().toStdString(), elsewhere);
    EXPECT_EQ(appState.syncDir().toStdString(), elsewhere);
    EXPECT_EQ(UserDefaults::standard()->string("syncDir"), elsewhere);
    EXPECT_EQ(SyncStateProvider::shared().syncDirectory(), elsewhere);
}

TEST_F(GeneralTabTest, TheMessageGoesWhenTheTabIsShownAgain)
{
    makeState();
    showView();
    retype(*folderField(), QStringLiteral("relative"));
    save();
    ASSERT_TRUE(folderError()->isVisible());
    showTab(kSyncTab);
    showTab(kGeneralTab);
    // Showing the tab again hides the message left by the failed save.
    EXPECT_FALSE(folderError()->isVisible());
}

TEST_F(GeneralTabTest, TheSwitchWritesAndRemovesTheAutostartEntryWithoutSave)
{
    AppState& appState = makeState();
    showView();
    auto* toggle = find<QCheckBox>("launchAtLoginToggle");
    const fs::path entry = XdgAutostartLoginItem::entryPath();
    // The entry lies under the test's home folder, so the real file can be written and removed.
    ASSERT_EQ(entry, home.path() / ".config/autostart/corvane.desktop");
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_FALSE(fs::exists(entry));

    clickToggle(toggle);
    EXPECT_TRUE(appState.launchAtLogin());
    EXPECT_TRUE(toggle->isChecked());
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_NE(fileBytes(entry)->find("Exec="), std::string::npos);
    // One registration per switch-on, counted by the fixture's login item.
    EXPECT_EQ(loginItem->registrations, 1);

    clickToggle(toggle);
    EXPECT_FALSE(appState.launchAtLogin());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(loginItem->unregistrations, 1);
    // Neither address nor folder was touched.
    EXPECT_EQ(appState.serverURL().toStdString(), "http://127.0.0.1:9");
}

TEST_F(GeneralTabTest, TheSwitchAnswersAnAssistiveToolsToggleAction)
{
    AppState& appState = makeState();
    showView();
    auto* toggle = find<QCheckBox>("launchAtLoginToggle");
    const fs::path entry = XdgAutostartLoginItem::entryPath();

    // The assistive toggle action has the same effects as a click: the state, the entry file and
    // one registration.
    toggleAsAssistiveTool(toggle);
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_TRUE(appState.launchAtLogin());
    EXPECT_TRUE(fs::exists(entry));
    toggleAsAssistiveTool(toggle);
    EXPECT_FALSE(appState.launchAtLogin());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(loginItem->registrations, 1);
    EXPECT_EQ(loginItem->unregistrations, 1);
}

TEST_F(GeneralTabTest, TheSwitchFollowsTheStateAndShowingItWritesNothing)
{
    // Registered before the state is made, so the state starts with launch at login on. The
    // counter is reset so that only writes made later are counted.
    loginItem->registerItem();
    loginItem->registrations = 0;
    AppState& appState = makeState();
    showView();
    auto* toggle = find<QCheckBox>("launchAtLoginToggle");
    EXPECT_TRUE(toggle->isChecked());
    showTab(kSyncTab);
    showTab(kGeneralTab);
    // Showing the tab and refilling it writes nothing to the login item.
    EXPECT_EQ(loginItem->registrations + loginItem->unregistrations, 0);

    // A change made in the state moves the switch and unregisters exactly once, with no new
    // registration.
    appState.setLaunchAtLogin(false);
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_EQ(loginItem->unregistrations, 1);
    EXPECT_EQ(loginItem->registrations, 0);
}

}  // namespace
}  // namespace corvane::test
