/*
 * Draws the client's mark with QPainter instead of loading an image. Every shape is given as
 * points on a 32-unit grid and scaled by `size / kGrid`, so the widget, the painted icon sizes and
 * any other caller share the one static paint(). The widget paints at its own fixed edge, and
 * applicationIcon() paints the same mark into transparent pixmaps as the fallback for a theme
 * icon.
 */
#include "App/CorvaneLogo.h"

#include <QPainter>
#include <QPainterPath>

namespace corvane {
namespace {

constexpr qreal kGrid = 32;
constexpr qreal kCornerRadius = 6;
constexpr qreal kHexagonWidth = 2;
constexpr qreal kInnerLineWidth = 1.5;
constexpr int kBackgroundGrey = 10;  // of 255
constexpr qreal kInnerLineOpacity = 0.5;
// The miter limit of the platform whose strokes the mark was drawn with (Qt's default is 2).
constexpr qreal kMiterLimit = 10;

// Points are in grid units and scaled by `unit`: the first point starts the path and each later
// one draws a line from the one before. An empty list gives an empty path.
QPainterPath polyline(std::initializer_list<QPointF> units, qreal unit)
{
    QPainterPath path;
    bool first = true;
    for (const QPointF& point : units) {
        if (first) {
            path.moveTo(point * unit);
            first = false;
        } else {
            path.lineTo(point * unit);
        }
    }
    return path;
}

// Strokes as the mark's geometry gives them: flat ends and mitred corners, set explicitly
// because Qt's own defaults are square ends and bevelled corners.
QPen strokePen(const QColor& color, qreal width)
{
    QPen pen(color, width);
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    pen.setMiterLimit(kMiterLimit);
    return pen;
}

}  // namespace

CorvaneLogo::CorvaneLogo(qreal size, QWidget* parent) : QWidget(parent), m_size(size)
{
    // The widget's edge is the size rounded to whole pixels, so 47.6 gives a 48-pixel square, and
    // paintEvent then draws at that rounded width, not at m_size.
    const int edge = qRound(size);
    setFixedSize(edge, edge);
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleName(tr("Corvane"));
}

void CorvaneLogo::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paint(painter, width());
}

void CorvaneLogo::paint(QPainter& painter, qreal size)
{
    // A 48-pixel logo gives 1.5 pixels per grid unit, so the hexagon's 2-unit stroke is 3 pixels
    // wide.
    const qreal unit = size / kGrid;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);

    QPainterPath square;
    // The corner radius scales with the grid as well: a 48-pixel logo gets 48 * 6 / 32 = 9 pixels.
    square.addRoundedRect(QRectF(0, 0, size, size), size * kCornerRadius / kGrid,
                          size * kCornerRadius / kGrid);
    // Everything painted after this, including the stroke joins, stays inside the rounded square.
    painter.setClipPath(square);
    painter.fillPath(square, QColor(kBackgroundGrey, kBackgroundGrey, kBackgroundGrey));

    QPainterPath hexagon =
        polyline({{8, 12}, {16, 7}, {24, 12}, {24, 20}, {16, 25}, {8, 20}}, unit);
    // Closing the path makes the edge from the last vertex back to the first a mitred corner
    // rather than two flat stroke ends.
    hexagon.closeSubpath();
    painter.strokePath(hexagon, strokePen(Qt::white, kHexagonWidth * unit));

    QColor halfWhite(Qt::white);
    halfWhite.setAlphaF(kInnerLineOpacity);
    const QPen inner = strokePen(halfWhite, kInnerLineWidth * unit);
    painter.strokePath(polyline({{16, 7}, {16, 25}}, unit), inner);
    painter.strokePath(polyline({{8, 12}, {16, 17}, {24, 12}}, unit), inner);
    painter.strokePath(polyline({{8, 20}, {16, 15}, {24, 20}}, unit), inner);
    // The save() above and this restore() drop the clip and the antialiasing hint again, so the
    // caller's painter comes back as it went in.
    painter.restore();
}

QIcon CorvaneLogo::applicationIcon()
{
    QIcon painted;
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(painter, size);
        // The painter must let go of the pixmap before the pixmap is handed to the icon.
        painter.end();
        painted.addPixmap(pixmap);
    }
    // The theme's icon is used whenever the theme has one; the painted sizes are only the
    // fallback.
    return QIcon::fromTheme(QStringLiteral("corvane"), painted);
}

}  // namespace corvane
