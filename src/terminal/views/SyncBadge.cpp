/*
 * Shows one line of capture-sync state. kindFor picks one of four kinds, and an error outranks a
 * session id. textFor builds the matching label, with the dropped amount placed before any error
 * text. setState stores both, then asks for a new layout and a repaint. paintEvent draws a dot
 * before the text only in the synced kind and cuts the text to fit the width left.
 */
#include "terminal/views/SyncBadge.h"

#include "ui/DotMark.h"
#include "ui/ErrorText.h"
#include "ui/Theme.h"

#include <QFontMetrics>
#include <QLocale>
#include <QPainter>

namespace {
constexpr int kDot = 6;
constexpr int kDotSpacing = 6;
}

SyncBadge::SyncBadge(QWidget *parent)
    : QWidget(parent)
{
    setFont(Theme::smallFont());
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Starting with no session, no error and no loss gives the starting kind, so the text is set
    // before the first real state arrives.
    setState(std::nullopt, std::nullopt, 0);
}

SyncBadge::Kind SyncBadge::kindFor(const std::optional<QString> &sessionId, const std::optional<QString> &lastError,
                                   bool synced)
{
    if (lastError)
        return Kind::notSyncing;
    if (sessionId)
        return synced ? Kind::synced : Kind::syncing;
    return Kind::starting;
}

QString SyncBadge::textFor(const std::optional<QString> &sessionId, const std::optional<QString> &lastError,
                           qint64 droppedBytes, bool synced)
{
    // The loss goes before the error text, which may be long and is cut off at its end.
    const QString lost = droppedBytes > 0
        ? QStringLiteral(" (%1 DROPPED)")
              .arg(QLocale::c().formattedDataSize(droppedBytes, 1, QLocale::DataSizeTraditionalFormat))
        : QString();
    switch (kindFor(sessionId, lastError, synced)) {
    case Kind::notSyncing:
        // kindFor returns notSyncing only when lastError holds a value, so it has one to
        // dereference here.
        return Theme::caps(QStringLiteral("NOT SYNCING") + lost + QStringLiteral(" \u2014 ") + ErrorText::readable(*lastError));
    case Kind::synced:
        return QStringLiteral("SYNCED") + Theme::caps(lost);
    case Kind::syncing:
        return QStringLiteral("SYNCING\u2026") + Theme::caps(lost);
    case Kind::starting:
        break;
    }
    return QStringLiteral("STARTING\u2026") + Theme::caps(lost);
}

void SyncBadge::setState(const std::optional<QString> &sessionId, const std::optional<QString> &lastError,
                         qint64 droppedBytes, bool synced)
{
    m_kind = kindFor(sessionId, lastError, synced);
    // One line: line breaks in a relay's message would break the header.
    m_text = textFor(sessionId, lastError, droppedBytes, synced).simplified();
    // Only the error state gets a tooltip, since its text is the one likely to be cut short.
    setToolTip(m_kind == Kind::notSyncing ? m_text : QString());
    updateGeometry();
    update();
}

QSize SyncBadge::sizeHint() const
{
    const QFontMetrics metrics(font());
    const int dot = m_kind == Kind::synced ? kDot + kDotSpacing : 0;
    return QSize(dot + metrics.horizontalAdvance(m_text) + 1, metrics.height());
}

QSize SyncBadge::minimumSizeHint() const
{
    // A zero minimum width lets layouts squeeze the badge; paintEvent then elides the text to
    // whatever width it gets.
    return QSize(0, QFontMetrics(font()).height());
}

void SyncBadge::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setFont(font());
    const QColor ink = m_kind == Kind::starting || m_kind == Kind::syncing ? Theme::muted() : Theme::ink();
    QRect area = rect();
    if (m_kind == Kind::synced) {
        // The dot is centred vertically, and the text area then starts after the dot and its
        // spacing.
        DotMark::paint(painter, QPointF(0, (height() - kDot) / 2.0), kDot, ink);
        area.setLeft(kDot + kDotSpacing);
    }
    painter.setPen(ink);
    const QString shown = QFontMetrics(font()).elidedText(m_text, Qt::ElideRight, area.width());
    painter.drawText(area, Qt::AlignVCenter | Qt::AlignLeft, shown);
}
