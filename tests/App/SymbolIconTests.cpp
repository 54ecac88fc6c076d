/*
 * Checks the app's named symbol icons with the icon theme pointed at an empty temporary folder, so
 * every icon must come from what the app itself draws or bundles rather than from a desktop theme.
 * QIcon keeps the theme name and its search paths for the whole process, so the fixture saves them
 * before each test and puts them back after. The tests ask symbolIcon, bundledSymbolIcon and
 * symbolPixmap for known and unknown names and judge the rendered pixels by their alpha. A last
 * test draws every symbol onto one sheet that is saved for people to look at.
 */
#include "App/SymbolIcon.h"

#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "App/ViewPng.h"

namespace corvane::test {
namespace {

// The icon theme searched in nothing but an empty folder: what the offscreen platform and CI
// have, and any desktop whose theme lacks a name.
class SymbolIconTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The empty folder must exist before it becomes the only theme search path.
        ASSERT_TRUE(m_emptyThemes.isValid());
        // These are process-wide settings; saving them here lets TearDown restore them for the
        // tests that follow.
        m_themeName = QIcon::themeName();
        m_searchPaths = QIcon::themeSearchPaths();
        m_fallbackPaths = QIcon::fallbackSearchPaths();
        QIcon::setThemeSearchPaths({m_emptyThemes.path()});
        // Clearing the fallback paths too leaves no folder where a loose icon file could be found
        // by its name.
        QIcon::setFallbackSearchPaths({});
        // A theme name with no folder behind it, so any lookup through the theme finds nothing.
        QIcon::setThemeName(QStringLiteral("no-such-theme"));
    }

    void TearDown() override
    {
        // Puts back the three values SetUp saved, in the same order they were changed.
        QIcon::setThemeName(m_themeName);
        QIcon::setThemeSearchPaths(m_searchPaths);
        QIcon::setFallbackSearchPaths(m_fallbackPaths);
    }

private:
    QTemporaryDir m_emptyThemes;
    QString m_themeName;
    QStringList m_searchPaths;
    QStringList m_fallbackPaths;
};

// Counts pixels with alpha above 128 of 255, that is mostly covered; faint antialiased edges count
// as free. A 24x24 image has 576 pixels to count.
int opaquePixels(const QImage& image)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            count += qAlpha(image.pixel(x, y)) > 128 ? 1 : 0;
        }
    }
    return count;
}

TEST_F(SymbolIconTest, EveryKnownNameHasAnIconWithoutATheme)
{
    const QStringList names = knownSymbolNames();
    // The count is fixed, so adding or removing a name in knownSymbolNames fails here until the
    // test is updated.
    EXPECT_EQ(names.size(), 21);
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        const QIcon icon = symbolIcon(name);
        ASSERT_FALSE(icon.isNull());
        const QImage image = icon.pixmap(QSize(24, 24)).toImage();
        ASSERT_EQ(image.size(), QSize(24, 24));
        // Drawn, not an empty square: a glyph covers some of the square and leaves some free.
        const int opaque = opaquePixels(image);
        // The bounds are more than 24 covered pixels (one row's worth) and fewer than 24 * 24 * 3
        // / 4 = 432 of the 576, so both a blank image and a filled square fail.
        EXPECT_GT(opaque, 24);
        EXPECT_LT(opaque, 24 * 24 * 3 / 4);
    }
}

TEST_F(SymbolIconTest, TheDocumentsTextLinesStayApartAtRowSize)
{
    // "Export Logs...": at 16 pixels each line of text is one row of pixels with a free row
    // between, not a grey smudge.
    const QImage image = symbolPixmap(QStringLiteral("doc.text"), 16, Qt::black)
                             .toImage()
                             .convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(image.size(), QSize(16, 16));
    // Samples column 7, near the middle of the 16-pixel width, where each text line of the glyph
    // crosses.
    const auto alphaAt = [&](int row) { return qAlpha(image.pixel(7, row)); };
    // Rows 7, 9 and 11 must be nearly opaque (alpha of 200 or more) and rows 6, 8, 10 and 12
    // nearly clear (60 or less). A glyph whose lines fell between pixel rows would blur both to a
    // middling alpha and fail both loops.
    for (const int line : {7, 9, 11}) {
        EXPECT_GE(alphaAt(line), 200) << line;
    }
    for (const int gap : {6, 8, 10, 12}) {
        EXPECT_LE(alphaAt(gap), 60) << gap;
    }
}

TEST_F(SymbolIconTest, AnUnknownNameHasNone)
{
    // All three entry points give a null result for an unknown name rather than a placeholder
    // glyph.
    EXPECT_TRUE(symbolIcon(QStringLiteral("no.such.symbol")).isNull());
    EXPECT_TRUE(bundledSymbolIcon(QStringLiteral("no.such.symbol")).isNull());
    EXPECT_TRUE(symbolPixmap(QStringLiteral("no.such.symbol"), 16, Qt::red).isNull());
}

TEST_F(SymbolIconTest, APixmapKeepsTheShapeInTheGivenColour)
{
    // A device pixel ratio of 2.0 asks for a 16-unit pixmap backed by 32x32 real pixels.
    const QPixmap pixmap =
        symbolPixmap(QStringLiteral("checkmark.icloud"), 16, QColor(0, 122, 255), 2.0);
    ASSERT_FALSE(pixmap.isNull());
    // deviceIndependentSize divides the pixel size by the ratio, so 32 / 2 = 16.
    EXPECT_EQ(pixmap.deviceIndependentSize().toSize(), QSize(16, 16));
    const QImage image = pixmap.toImage();
    EXPECT_EQ(image.size(), QSize(32, 32));
    // The corner stays fully transparent, so the glyph does not fill its square.
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    int tinted = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // Only fully opaque pixels are checked for the exact colour; antialiased edges blend
            // in alpha and are left out.
            if (pixel.alpha() == 255) {
                ++tinted;
                EXPECT_EQ(pixel.rgb(), QColor(0, 122, 255).rgb());
            }
        }
    }
    // At least 21 pixels must be fully opaque, so a glyph drawn only in partial alpha fails.
    EXPECT_GT(tinted, 20);
}

// Every symbol at three sizes, on light and dark ground, with its name, for people to look at.
TEST_F(SymbolIconTest, SheetOfAllSymbols)
{
    QStringList names = knownSymbolNames();
    names.sort();
    // Each row has six columns: the three sizes in black on white, then the same three sizes in
    // white on a dark band.
    const int sizes[] = {16, 24, 64};
    const int cell = 72;
    const int label = 240;
    // Cells are 72 pixels, larger than the largest size of 64, so (cell - size) / 2 centres each
    // glyph; for size 16 that is (72 - 16) / 2 = 28.
    QPixmap sheet(label + cell * 6, cell * static_cast<int>(names.size()));
    sheet.fill(Qt::white);
    QPainter painter(&sheet);
    // The dark band covers columns 3 to 5, which is where the white glyphs are drawn.
    painter.fillRect(QRect(label + cell * 3, 0, cell * 3, sheet.height()), QColor(40, 40, 40));
    for (int row = 0; row < names.size(); ++row) {
        painter.setPen(Qt::black);
        painter.drawText(QRect(8, row * cell, label - 8, cell), Qt::AlignVCenter, names[row]);
        for (int column = 0; column < 6; ++column) {
            const int size = sizes[column % 3];
            const QColor color = column < 3 ? QColor(Qt::black) : QColor(Qt::white);
            const QPixmap glyph = symbolPixmap(names[row], size, color);
            painter.drawPixmap(label + column * cell + (cell - size) / 2,
                               row * cell + (cell - size) / 2, glyph);
        }
    }
    // The painter must be ended before the pixmap is saved so that all its drawing is in it.
    painter.end();
    // The sheet is only written out; nothing about it is asserted.
    saveViewPng(sheet, QStringLiteral("symbol-icons"));
}

}  // namespace
}  // namespace corvane::test
