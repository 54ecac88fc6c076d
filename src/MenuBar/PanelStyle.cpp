/*
 * Shared fonts, colours and small widgets that the tray panel's sections use. The fonts come from
 * the app's systemFont and the divider from makeDivider, so the panel draws with the same base as
 * the rest of the app.
 */
#include "MenuBar/PanelStyle.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPalette>
#include <QVBoxLayout>
#include <QWidget>

#include "App/ViewStyle.h"

namespace corvane {
namespace PanelStyle {

QFont systemFont(int size, QFont::Weight weight)
{
    return corvane::systemFont(size, weight);
}

QFont headlineFont()
{
    return systemFont(13, QFont::DemiBold);
}

QFont captionFont()
{
    return systemFont(11);
}

QFont caption2Font()
{
    return systemFont(10);
}

QColor secondaryColor(const QWidget& widget)
{
    QColor color = widget.palette().color(QPalette::WindowText);
    // Half the opacity of the widget's own text colour, so secondary text follows the palette in
    // use.
    color.setAlphaF(0.5F);
    return color;
}

void setTextColor(QWidget& widget, const QColor& color)
{
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, color);
    // Labels, buttons and text fields read different palette roles, so all three are set to make
    // the colour hold for each kind of widget.
    palette.setColor(QPalette::ButtonText, color);
    palette.setColor(QPalette::Text, color);
    widget.setPalette(palette);
}

QLabel* plainLabel(const QString& text, const QFont& font, QWidget* parent)
{
    auto* label = new QLabel(parent);
    // The format is set before the text, so the text is never interpreted as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font);
    return label;
}

QWidget* sectionTitle(const QString& title, const QString& objectName, QWidget* parent)
{
    QLabel* label = plainLabel(title, systemFont(10, QFont::DemiBold), parent);
    label->setObjectName(objectName);
    label->setAccessibleName(title);
    label->setContentsMargins(kSideInset, 8, kSideInset, 0);
    // The secondary colour is read from the label's palette before setTextColor overwrites it.
    setTextColor(*label, secondaryColor(*label));
    return label;
}

QFrame* divider(QWidget* parent)
{
    auto* line = makeDivider(parent);
    line->setObjectName(QStringLiteral("divider"));
    return line;
}

}  // namespace PanelStyle
}  // namespace corvane
