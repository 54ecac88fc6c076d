/*
 * Pins the pure rules behind the menu bar panel with table-driven cases: relative time text, how
 * many transfer and recent rows show, which folder an item opens in, status colours, error and
 * tooltip text, the version line, the action rows, where the popup lands and which window flags it
 * gets. Each test loops over a Case table and streams the input on failure, so a broken row names
 * itself. No widgets are built here; MenuBarView is reached only through its static popupPosition
 * and panelWindowFlags.
 */
#include "MenuBar/MenuBarRules.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MenuBar/MenuBarView.h"
#include "MenuBar/RelativeTime.h"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

// Each unit is floored, not rounded: 47 hours is still "1 day" and 5 min 59 s is "5 min". The
// table also fixes a week of 7 days, a month of 30 and a year of 365: 29 days gives 29 / 7 = 4 wk,
// 364 days gives 364 / 30 = 12 mo, and only "day" takes a plural.
TEST(RelativeTimeTest, OneUnitRoundedDown)
{
    struct Case {
        std::chrono::seconds elapsed;
        const char* text;
    };
    // A fixed instant keeps every case independent of the real clock.
    const std::chrono::system_clock::time_point now{std::chrono::seconds(1'800'000'000)};
    // A negative elapsed time, from a stamp in the future, reads as zero rather than as a negative
    // count.
    for (const Case& c : {
             Case{-30s, "0 sec"},  // a stamp from a clock ahead of ours
             Case{0s, "0 sec"},        Case{1s, "1 sec"},          Case{59s, "59 sec"},
             Case{60s, "1 min"},       Case{5min + 59s, "5 min"},  Case{59min + 59s, "59 min"},
             Case{1h, "1 hr"},         Case{23h + 59min, "23 hr"}, Case{24h, "1 day"},
             Case{47h, "1 day"},       Case{48h, "2 days"},        Case{6 * 24h + 23h, "6 days"},
             Case{7 * 24h, "1 wk"},    Case{29 * 24h, "4 wk"},     Case{30 * 24h, "1 mo"},
             Case{364 * 24h, "12 mo"}, Case{365 * 24h, "1 yr"},    Case{3 * 365 * 24h, "3 yr"},
         }) {
        // On failure the elapsed seconds are printed to name the failing row.
        EXPECT_EQ(relativeTime(now - c.elapsed, now).toStdString(), c.text) << c.elapsed.count();
    }
    // Parts of a second do not count; a date of the state reads the same way.
    EXPECT_EQ(relativeTime(now - 1999ms, now), "1 sec");
    // A QDateTime 300 seconds before now goes through the other overload and must read the same as
    // the time_point form.
    const QDateTime then = QDateTime::fromSecsSinceEpoch(1'800'000'000 - 5 * 60);
    EXPECT_EQ(relativeTime(then, now), "5 min");
}

// Up to five transfer rows show and the rest become a count line: 12 active gives 5 rows and 12 -
// 5 = 7 in "and 7 more...". At five or fewer the line is empty. Recent rows are capped at eight in
// the same way.
TEST(MenuBarRulesTest, TransferRowsAndTheLineCountingTheRest)
{
    struct Case {
        std::size_t active;
        std::size_t rows;
        const char* more;
    };
    for (const Case& c : {Case{0, 0, ""}, Case{1, 1, ""}, Case{5, 5, ""},
                          Case{6, 5, "and 1 more..."}, Case{12, 5, "and 7 more..."}}) {
        EXPECT_EQ(MenuBarRules::transferRowCount(c.active), c.rows) << c.active;
        EXPECT_EQ(MenuBarRules::moreTransfersText(c.active).toStdString(), c.more) << c.active;
    }
    EXPECT_EQ(MenuBarRules::recentRowCount(0), 0u);
    EXPECT_EQ(MenuBarRules::recentRowCount(8), 8u);
    EXPECT_EQ(MenuBarRules::recentRowCount(50), 8u);
}

// The folder is the sync folder joined with the item's parent path once "." and ".." are resolved.
// A path that climbs above the top, such as "/../../etc/passwd" or "/Docs/../../x/a.txt", clamps
// to the sync folder itself. A trailing slash is dropped on either side, so "/Docs/" names Docs
// and opens its parent, and a root sync folder gives "/Docs" without a double slash.
TEST(MenuBarRulesTest, TheFolderOfAnItemNeverLiesOutsideTheSyncFolder)
{
    struct Case {
        const char* syncDir;
        const char* filePath;
        const char* folder;
    };
    for (const Case& c : {
             Case{"/home/ada/Corvane", "/Docs/a.txt", "/home/ada/Corvane/Docs"},
             Case{"/home/ada/Corvane", "/Docs/Sub/b c.txt", "/home/ada/Corvane/Docs/Sub"},
             Case{"/home/ada/Corvane", "/a.txt", "/home/ada/Corvane"},
             Case{"/home/ada/Corvane", "a.txt", "/home/ada/Corvane"},
             Case{"/home/ada/Corvane", "/Docs/", "/home/ada/Corvane"},
             Case{"/home/ada/Corvane/", "/Docs/a.txt", "/home/ada/Corvane/Docs"},
             Case{"/", "/Docs/a.txt", "/Docs"},
             // Nothing to drop: the sync folder itself, not its parent.
             Case{"/home/ada/Corvane", "", "/home/ada/Corvane"},
             Case{"/home/ada/Corvane", "/", "/home/ada/Corvane"},
             Case{"/home/ada/Corvane", "//", "/home/ada/Corvane"},
             Case{"/home/ada/Corvane", "/./Docs/./a.txt", "/home/ada/Corvane/Docs"},
             Case{"/home/ada/Corvane", "/Docs/../Other/a.txt", "/home/ada/Corvane/Other"},
             Case{"/home/ada/Corvane", "/../../etc/passwd", "/home/ada/Corvane"},
             Case{"/home/ada/Corvane", "/Docs/../../x/a.txt", "/home/ada/Corvane"},
         }) {
        // Both inputs are printed on failure.
        EXPECT_EQ(MenuBarRules::folderOfItem(c.syncDir, c.filePath).toStdString(), c.folder)
            << c.syncDir << " + " << c.filePath;
    }
}

// Each of the five statuses maps to its own named colour.
TEST(MenuBarRulesTest, StatusColours)
{
    struct Case {
        SyncStatus status;
        QColor color;
    };
    for (const Case& c : {Case{SyncStatus::idle, SystemColors::green()},
                          Case{SyncStatus::syncing, SystemColors::blue()},
                          Case{SyncStatus::error, SystemColors::red()},
                          Case{SyncStatus::offline, SystemColors::gray()},
                          Case{SyncStatus::paused, SystemColors::orange()}}) {
        EXPECT_EQ(MenuBarRules::statusColor(c.status), c.color) << c.status;
    }
    // The platform's named colours, as far as a palette can tell them apart.
    EXPECT_EQ(SystemColors::green(), QColor(52, 199, 89));
    EXPECT_EQ(SystemColors::blue(), QColor(0, 122, 255));
    EXPECT_EQ(SystemColors::red(), QColor(255, 59, 48));
    EXPECT_EQ(SystemColors::gray(), QColor(142, 142, 147));
    EXPECT_EQ(SystemColors::orange(), QColor(255, 149, 0));
}

// The detail is the last error trimmed of surrounding whitespace, and only while the status is
// error, so another status hides a stale error. The tooltip is the app name, an em dash and the
// summary, plus a second line with the detail when it is not empty; an error with no text adds no
// blank line.
TEST(MenuBarRulesTest, TheErrorsTextGoesWithTheErrorStatusOnly)
{
    struct Case {
        QString summary;
        SyncStatus status;
        QString lastError;
        QString detail;
        QString toolTip;
    };
    const QString disk = QStringLiteral("Sync failed: disk full");
    for (const Case& c : {
             Case{"Up to date", SyncStatus::idle, {}, {}, "Corvane \u2014 Up to date"},
             Case{"Sync Error", SyncStatus::error, disk, disk,
                  "Corvane \u2014 Sync Error\nSync failed: disk full"},
             // Transfers name the summary; the reason stays while the status is an error.
             Case{"Syncing 1 file (5%)", SyncStatus::error, " " + disk + "\n", disk,
                  "Corvane \u2014 Syncing 1 file (5%)\nSync failed: disk full"},
             Case{"Sync Error", SyncStatus::error, {}, {}, "Corvane \u2014 Sync Error"},
             // An error that is over is not shown with another status.
             Case{"Paused", SyncStatus::paused, disk, {}, "Corvane \u2014 Paused"},
             Case{"Offline", SyncStatus::offline, disk, {}, "Corvane \u2014 Offline"},
         }) {
        EXPECT_EQ(MenuBarRules::errorDetail(c.status, c.lastError), c.detail) << c.status;
        EXPECT_EQ(MenuBarRules::trayToolTip(c.summary, c.status, c.lastError), c.toolTip)
            << c.status;
    }
}

// The line reads "v<version> (<build>)" only when both parts are non-empty; missing either part
// gives an empty string, which the footer hides.
TEST(MenuBarRulesTest, VersionLineOnlyWithBothParts)
{
    EXPECT_EQ(MenuBarRules::versionText("1.2", "34"), "v1.2 (34)");
    EXPECT_EQ(MenuBarRules::versionText("0.1.0", "252"), "v0.1.0 (252)");
    EXPECT_TRUE(MenuBarRules::versionText("", "34").isEmpty());
    EXPECT_TRUE(MenuBarRules::versionText("1.2", "").isEmpty());
    EXPECT_TRUE(MenuBarRules::versionText(QString(), QString()).isEmpty());
}

// kActions fixes the order of the action rows, and each row pairs an icon name with a title. Of
// these rows, only togglePause depends on the paused flag.
TEST(MenuBarRulesTest, ActionRowsInOrder)
{
    using MenuBarRules::Action;
    std::vector<std::string> rows;
    for (const Action action : MenuBarRules::kActions) {
        const auto row = MenuBarRules::actionRow(action, false);
        rows.push_back(row.icon.toStdString() + " " + row.title.toStdString());
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"pause.fill Pause Sync", "folder Open Sync Folder",
                                              "gearshape Preferences...", "doc.text Export Logs...",
                                              "rectangle.portrait.and.arrow.right Log Out"}));
    const auto paused = MenuBarRules::actionRow(Action::togglePause, true);
    EXPECT_EQ(paused.icon, "play.fill");
    EXPECT_EQ(paused.title, "Resume Sync");
    // Only the first row follows the pause.
    EXPECT_EQ(MenuBarRules::actionRow(Action::logOut, true).title, "Log Out");
}

// The cases centre the panel on the icon, place it below an icon in a top bar or above one in a
// bottom bar, then keep it inside the screen's rect. The icon's centre x is 1000 + (22 - 1) / 2 =
// 1010, and 1010 - 340 / 2 = 840. Near the right edge, 1909 - 170 = 1739 becomes 1920 - 340 =
// 1580. Without an icon rect the pointer is used instead: one pixel below it, or 900 - 400 = 500
// above it when 901 + 400 would pass the screen's bottom.
TEST(PopupPositionTest, AtTheIconOrThePointerAndInsideTheScreen)
{
    struct Case {
        const char* name;
        QRect icon;
        QPoint pointer;
        QPoint position;
    };
    const QSize panel(340, 400);
    const QRect screen(0, 30, 1920, 1050);  // a top bar of 30 pixels
    for (const Case& c : {
             Case{"below an icon in a top bar", QRect(1000, 4, 22, 22), {}, {840, 30}},
             Case{"above an icon in a bottom bar", QRect(1000, 1054, 22, 22), {}, {840, 654}},
             Case{"kept off the right edge", QRect(1900, 4, 20, 22), {}, {1580, 30}},
             Case{"kept off the left edge", QRect(0, 4, 20, 22), {}, {0, 30}},
             Case{"at the pointer without a geometry", QRect(), {500, 300}, {330, 301}},
             Case{"at the pointer low on the screen", QRect(), {500, 900}, {330, 500}},
         }) {
        EXPECT_EQ(MenuBarView::popupPosition(panel, c.icon, c.pointer, screen), c.position)
            << c.name;
    }
    // Taller than the screen: the top stays in view.
    EXPECT_EQ(MenuBarView::popupPosition(QSize(340, 2000), QRect(1000, 1054, 22, 22), {}, screen),
              QPoint(840, 30));
}

// The listed non-wayland names, an empty one included, get a frameless Qt::Popup. The wayland
// names get a frameless tool window kept on top instead.
TEST(PanelWindowTest, APopupButOnWaylandAToolWindowThatClosesWithTheFocus)
{
    for (const char* platform : {"xcb", "offscreen", ""}) {
        EXPECT_EQ(MenuBarView::panelWindowFlags(platform), Qt::Popup | Qt::FramelessWindowHint)
            << platform;
    }
    for (const char* platform : {"wayland", "wayland-egl"}) {
        EXPECT_EQ(MenuBarView::panelWindowFlags(platform),
                  Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
            << platform;
    }
}

}  // namespace
}  // namespace corvane::test
