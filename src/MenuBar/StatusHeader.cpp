/*
 * Lays out the signed-in panel's header: the status badge, a column of summary, error and
 * last-sync texts, and the e-mail address at the right. Construction only builds the widgets, all
 * empty; refresh reads every shown value from the AppState, and refreshTime rewrites only the
 * elapsed time, so it can be called often without touching the rest. The getters report what is on
 * screen, with hidden texts reported as empty. The AppState is held by reference and must outlive
 * the header.
 */
#include "MenuBar/StatusHeader.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "App/AppState.h"
#include "MenuBar/MenuBarRules.h"
#include "MenuBar/OneLineLabel.h"
#include "MenuBar/PanelStyle.h"
#include "MenuBar/RelativeTime.h"
#include "MenuBar/StatusBadge.h"

namespace corvane {

// Every label starts without text; nothing meaningful shows until the first refresh.
StatusHeader::StatusHeader(const AppState& state, QWidget* parent)
    : QWidget(parent), m_state(state), m_badge(new StatusBadge(this)),
      m_summary(PanelStyle::plainLabel(QString(), PanelStyle::systemFont(13, QFont::Medium), this)),
      m_error(new OneLineLabel(PanelStyle::caption2Font(), this)),
      m_lastSync(PanelStyle::plainLabel(QString(), PanelStyle::caption2Font(), this)),
      m_email(new OneLineLabel(PanelStyle::caption2Font(), this))
{
    setObjectName(QStringLiteral("statusHeader"));
    m_badge->setObjectName(QStringLiteral("statusBadge"));
    m_summary->setObjectName(QStringLiteral("statusSummary"));
    m_error->setObjectName(QStringLiteral("statusError"));
    m_lastSync->setObjectName(QStringLiteral("lastSync"));
    m_email->setObjectName(QStringLiteral("userEmail"));
    // Each secondary colour is derived from the label's own palette at construction time.
    PanelStyle::setTextColor(*m_lastSync, PanelStyle::secondaryColor(*m_lastSync));
    PanelStyle::setTextColor(*m_error, PanelStyle::secondaryColor(*m_error));
    m_error->hide();
    PanelStyle::setTextColor(*m_email, PanelStyle::secondaryColor(*m_email));
    m_email->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(m_summary);
    texts->addWidget(m_error);
    texts->addWidget(m_lastSync);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(PanelStyle::kSideInset, 10, PanelStyle::kSideInset, 10);
    row->setSpacing(10);
    row->addWidget(m_badge);
    // The texts take the room the address leaves; a long error text is cut, never widening
    // the panel.
    row->addLayout(texts, 1);
    // The address gives way (and is cut) before the summary does.
    m_summary->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
    // Minimum keeps the summary and last-sync texts at least at their size hint, so the row never
    // squeezes them; Ignored drops the error's hint, so it gets only the room the stretch hands
    // it.
    m_lastSync->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
    m_error->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(m_email);
}

void StatusHeader::refresh(std::chrono::system_clock::time_point now)
{
    m_badge->setStatus(m_state.menuBarIcon(), MenuBarRules::statusColor(m_state.syncStatus()));
    m_badge->setAccessibleName(m_state.statusSummary());
    m_summary->setText(m_state.statusSummary());
    m_summary->setAccessibleName(m_state.statusSummary());
    const QString error = MenuBarRules::errorDetail(m_state.syncStatus(), m_state.lastError());
    m_error->setFullText(error.simplified());  // one line, whatever breaks the text holds
    // Converted to rich text so characters of markup in the error show literally; an empty error
    // clears any tip left by an earlier refresh.
    m_error->setToolTip(error.isEmpty() ? QString()
                                        : Qt::convertFromPlainText(error, Qt::WhiteSpaceNormal));
    m_error->setVisible(!error.isEmpty());
    m_email->setFullText(m_state.userEmail());
    refreshTime(now);
}

void StatusHeader::refreshTime(std::chrono::system_clock::time_point now)
{
    const QDateTime lastSync = m_state.lastSyncTime();
    // The line is hidden until a sync has a time; its previous text then stays in the label, but
    // lastSyncText reports nothing while hidden.
    m_lastSync->setVisible(!lastSync.isNull());
    if (!lastSync.isNull()) {
        const QString text = tr("Last sync: %1 ago").arg(relativeTime(lastSync, now));
        m_lastSync->setText(text);
        m_lastSync->setAccessibleName(text);
    }
}

QString StatusHeader::summary() const
{
    return m_summary->text();
}

QString StatusHeader::errorText() const
{
    // isHidden, unlike isVisible, reflects only this label's own hiding, so the answer holds even
    // while the header itself is not shown.
    return m_error->isHidden() ? QString() : m_error->fullText();
}

QString StatusHeader::lastSyncText() const
{
    return m_lastSync->isHidden() ? QString() : m_lastSync->text();
}

QString StatusHeader::email() const
{
    // The full address, not the cut text the label may be showing.
    return m_email->fullText();
}

}  // namespace corvane
