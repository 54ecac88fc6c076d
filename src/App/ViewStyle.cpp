/*
 * Provides the shared look of the views: fonts scaled from the application font on a 13-unit body
 * scale, a few fixed colours, the prominent-button style sheet, and small factories for labels,
 * fields, dividers and columns. The factories parent their widgets to the given widget and return
 * them for the caller to place; the style helpers change only the font, palette or style sheet of
 * the widget passed in. makeHeadedColumn builds on makeColumn and makeDivider, and makeErrorLabel
 * and showErrorLine work as a pair.
 */
#include "App/ViewStyle.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace corvane {
namespace {

// Body text is 13 units on the scale the views' sizes are given in.
constexpr qreal kBodySize = 13.0;

}  // namespace

QFont systemFont(qreal size, QFont::Weight weight)
{
    QFont font = QApplication::font();
    const qreal factor = size / kBodySize;
    // The application font carries a point size or a pixel size, never both; pointSizeF() reports
    // -1 when it carries a pixel size. Example: a 10-point font asked for at 26 units becomes 10 *
    // 26 / 13 = 20 points.
    if (font.pointSizeF() > 0) {
        font.setPointSizeF(font.pointSizeF() * factor);
    } else {
        // A pixel-sized font is scaled and rounded the same way, and is never below 1 pixel: a
        // 13-pixel font at caption size 10 stays at 10 pixels.
        font.setPixelSize(qMax(1, qRound(font.pixelSize() * factor)));
    }
    font.setWeight(weight);
    return font;
}

QFont styledFont(TextStyle style)
{
    switch (style) {
    case TextStyle::largeTitle:
        return systemFont(26);
    case TextStyle::title:
        return systemFont(22);
    case TextStyle::title2:
        return systemFont(17);
    case TextStyle::headline:
        return systemFont(13, QFont::DemiBold);
    case TextStyle::body:
        return systemFont(13);
    case TextStyle::callout:
        return systemFont(12);
    case TextStyle::caption:
        return systemFont(10);
    }
    // Reached only for a value outside the enumerators, which then gets body size.
    return systemFont(kBodySize);
}

QColor secondaryTextColor(const QPalette& palette)
{
    QColor color = palette.color(QPalette::WindowText);
    // The secondary colour is the window text colour at 60% opacity, so it follows light and dark
    // palettes.
    color.setAlphaF(0.6);
    return color;
}

QColor systemRed()
{
    return QColor(255, 59, 48);
}

QColor systemBlue()
{
    return QColor(0, 122, 255);
}

void setTextColor(QWidget& widget, const QColor& color)
{
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget.setPalette(palette);
}

void styleLabel(QLabel& label, TextStyle style, bool secondary)
{
    label.setFont(styledFont(style));
    label.setTextFormat(Qt::PlainText);
    if (secondary) {
        // The secondary colour is read from the label's own palette before setTextColor replaces
        // the text roles.
        setTextColor(label, secondaryTextColor(label.palette()));
    }
}

const AccentStyle& accentStyle()
{
    static const AccentStyle kStyle{
        QColor(0, 98, 204),     // fill
        QColor(10, 110, 216),   // hover
        QColor(0, 80, 168),     // pressed
        QColor(255, 255, 255),  // text
        QColor(214, 220, 228),  // disabled fill
        QColor(96, 104, 116),   // disabled text
    };
    return kStyle;
}

double contrastRatio(const QColor& first, const QColor& second)
{
    const auto luminance = [](const QColor& color) {
        const auto linear = [](double channel) {
            // Each channel is converted from gamma-encoded sRGB to linear light before the
            // channels are weighted.
            return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(color.redF()) + 0.7152 * linear(color.greenF()) +
               0.0722 * linear(color.blueF());
    };
    const double a = luminance(first);
    const double b = luminance(second);
    // Example: white (luminance 1) on black (0) gives (1 + 0.05) / (0 + 0.05) = 21, and equal
    // colours give 1.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

void makeProminent(QPushButton& button)
{
    // A style sheet, not a palette: styles draw a palette's button colour as a light gradient,
    // which left the white title faint.
    const AccentStyle& style = accentStyle();
    // HexRgb leaves out alpha, so the style sheet gets opaque colours.
    const auto rgb = [](const QColor& color) { return color.name(QColor::HexRgb); };
    button.setStyleSheet(
        QStringLiteral("QPushButton { background-color: %1; color: %2; border: 2px solid %1;"
                       " border-radius: 6px; padding: 2px 14px; }"
                       "QPushButton:hover { background-color: %3; border-color: %3; }"
                       "QPushButton:pressed { background-color: %4; border-color: %4; }"
                       "QPushButton:focus { border-color: %5; }"
                       "QPushButton:disabled { background-color: %6; color: %7;"
                       " border-color: %6; }")
            .arg(rgb(style.fill), rgb(style.text), rgb(style.hover), rgb(style.pressed),
                 rgb(style.pressed.darker(160)), rgb(style.disabledFill), rgb(style.disabledText)));
}

void makeLinkButton(QPushButton& button)
{
    button.setFlat(true);
    button.setCursor(Qt::PointingHandCursor);
    QPalette palette = button.palette();
    // The button's text takes the palette's link colour.
    palette.setColor(QPalette::ButtonText, palette.color(QPalette::Link));
    button.setPalette(palette);
}

QFrame* makeDivider(QWidget* parent)
{
    auto* divider = new QFrame(parent);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setFixedHeight(1);
    QPalette palette = divider->palette();
    QColor line = palette.color(QPalette::WindowText);
    // The divider is the window text colour at 15% opacity, so it stays faint on light and dark
    // palettes.
    line.setAlphaF(0.15);
    palette.setColor(QPalette::WindowText, line);
    divider->setPalette(palette);
    return divider;
}

QVBoxLayout* makeColumn(int spacing, QWidget* owner)
{
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QVBoxLayout* makeHeadedColumn(QWidget& view, QWidget* header)
{
    // Passing the view as the owner installs the column as the view's layout.
    auto* layout = makeColumn(0, &view);
    layout->addWidget(header);
    layout->addWidget(makeDivider(&view));
    return layout;
}

QLabel* makeErrorLabel(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QStringLiteral("error"));
    styleLabel(*label, TextStyle::caption);
    setTextColor(*label, systemRed());
    label->setWordWrap(true);
    // Selectable text lets a user copy the error message.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

void showErrorLine(QLabel& line, const std::optional<QString>& error)
{
    line.setVisible(error.has_value());
    // Clearing the text when there is no error keeps an earlier message from reappearing the next
    // time the line is shown.
    line.setText(error.value_or(QString()));
}

QLineEdit* makeTextField(const QString& objectName, const QString& placeholder,
                         const QString& accessibleName, QWidget* parent)
{
    auto* field = new QLineEdit(parent);
    field->setObjectName(objectName);
    field->setPlaceholderText(placeholder);
    field->setAccessibleName(accessibleName);
    // These hints keep an input method from capitalising or completing addresses and codes.
    field->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    return field;
}

}  // namespace corvane
