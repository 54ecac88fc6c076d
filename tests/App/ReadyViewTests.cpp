/*
 * Checks the screen shown once signed in: its fixed texts, the folder label that follows
 * AppState's sync folder and shortens a long path inside its width, and its two buttons. One
 * button asks the desktop to open the folder, which the fixture's workspace records; the other
 * closes the window. Each test builds a fresh state and a shown view.
 */
#include "App/ReadyView.h"

#include <QLabel>
#include <QPushButton>

#include "App/AppFixture.h"
#include "App/ElidedLabel.h"
#include "App/ViewPng.h"
#include "App/ViewStyle.h"
#include "App/ViewTestSupport.h"

namespace corvane::test {
namespace {

// The state is made before the view, since the view reads its folder and texts from it.
class ReadyViewTest : public testing::Test, public AppFixture {
protected:
    ReadyViewTest()
    {
        makeState();
        view = std::make_unique<ReadyView>(*state);
        EXPECT_TRUE(showAndExpose(*view));
    }

    // The folder label keeps the full path as its text and shows a shortened form when the path
    // does not fit.
    ElidedLabel& folder() { return child<ElidedLabel>(*view, "syncDir"); }

    std::unique_ptr<ReadyView> view;
};

TEST_F(ReadyViewTest, ShowsTheTextsAndTheFolder)
{
    EXPECT_EQ(child<QLabel>(*view, "title").text(), "You're all set!");
    EXPECT_EQ(child<QLabel>(*view, "runningNote").text(),
              "Corvane is running in the system tray. Your files in");
    EXPECT_EQ(child<QLabel>(*view, "syncNote").text(), "will be kept in sync automatically.");
    EXPECT_EQ(child<QPushButton>(*view, "openSyncFolder").text(), "Open Sync Folder");
    EXPECT_EQ(child<QPushButton>(*view, "close").text(), "Close");
    EXPECT_EQ(faceColor(child<QPushButton>(*view, "close")), accentStyle().fill);
    EXPECT_EQ(folder().text(), state->syncDir());
    // A short path fits, so what is shown equals the text in full.
    EXPECT_EQ(folder().displayedText(), state->syncDir());
    EXPECT_EQ(view->width(), ReadyView::kWidth);
    saveViewPng(*view, QStringLiteral("ready"));
}

TEST_F(ReadyViewTest, TheFolderFollowsTheStateAndALongPathKeepsBothEnds)
{
    const QString deep = QStringLiteral(
        "/home/ada/Documents/Projects/Analytical Engine/Notes and Letters/Correspondence/Corvane");
    state->setSyncDir(deep);
    EXPECT_EQ(folder().text(), deep);
    // Laying out first gives the label its final width; the shortening is measured against that
    // width.
    layOut();
    const QString shown = folder().displayedText();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("/home/"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("/Corvane"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("…"))) << shown.toStdString();
    // The shortened text must fit the label's width and stay on a single line of the font's
    // height.
    EXPECT_LE(folder().fontMetrics().horizontalAdvance(shown), folder().width());
    EXPECT_EQ(folder().height(), folder().fontMetrics().height());  // one line
    saveViewPng(*view, QStringLiteral("ready-long-folder"));
}

TEST_F(ReadyViewTest, OpenSyncFolderAsksTheDesktopOnceForTheFolder)
{
    state->setSyncDir(QStringLiteral("/srv/sync/Ada Lovelace"));
    QTest::mouseClick(&child<QPushButton>(*view, "openSyncFolder"), Qt::LeftButton);
    // The folder becomes a file URL in which the space is percent-encoded ("Ada Lovelace" gives
    // "Ada%20Lovelace"), and exactly one request is made.
    EXPECT_EQ(workspace->opened, std::vector<std::string>{"file:///srv/sync/Ada%20Lovelace"});
    EXPECT_TRUE(view->isVisible());
}

TEST_F(ReadyViewTest, CloseClosesTheWindow)
{
    QTest::mouseClick(&child<QPushButton>(*view, "close"), Qt::LeftButton);
    EXPECT_FALSE(view->isVisible());
    // Closing asks the desktop for nothing.
    EXPECT_TRUE(workspace->opened.empty());
}

}  // namespace
}  // namespace corvane::test
