/*
 * Builds the panel shown when no account is signed in: a crossed-out cloud symbol, a "Not
 * connected" headline and a prominent log-in button, stacked and centred in one column. The
 * button's click is passed on unchanged as the widget's own logInClicked signal, so the owner
 * decides what logging in does.
 */
#include "MenuBar/SignedOutNotice.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "App/ViewStyle.h"
#include "MenuBar/MenuBarRules.h"
#include "MenuBar/PanelStyle.h"
#include "MenuBar/SymbolLabel.h"

namespace corvane {
namespace {

constexpr int kSymbolSize = 32;

}  // namespace

SignedOutNotice::SignedOutNotice(QWidget* parent)
    : QWidget(parent), m_logIn(new QPushButton(MenuBarRules::logInTitle(), this))
{
    setObjectName(QStringLiteral("signedOutNotice"));
    // A 32-pixel symbol in a 40-pixel frame; its secondary colour is read once from this widget's
    // palette here.
    auto* symbol = new SymbolLabel(kSymbolSize, kSymbolSize + 8, this);
    symbol->setObjectName(QStringLiteral("notConnectedSymbol"));
    symbol->setSymbol(QStringLiteral("icloud.slash"), PanelStyle::secondaryColor(*this));
    QLabel* title = PanelStyle::plainLabel(tr("Not connected"), PanelStyle::headlineFont(), this);
    title->setObjectName(QStringLiteral("notConnected"));
    title->setAccessibleName(title->text());
    m_logIn->setObjectName(QStringLiteral("logInButton"));
    m_logIn->setAccessibleName(m_logIn->text());
    makeProminent(*m_logIn);
    m_logIn->setDefault(true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    column->addWidget(symbol, 0, Qt::AlignHCenter);
    column->addWidget(title, 0, Qt::AlignHCenter);
    column->addWidget(m_logIn, 0, Qt::AlignHCenter);
    // Connected signal to signal: every click is re-emitted with no state of its own.
    connect(m_logIn, &QPushButton::clicked, this, &SignedOutNotice::logInClicked);
}

}  // namespace corvane
