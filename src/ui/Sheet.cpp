/*
 * Builds the common dialog frame: a paper-coloured, window-modal, self-deleting box with a header
 * row, an optional rule, a content column (scrolled or not) and a footer made on first use. One
 * error card, parented to the content, is moved by placeErrorCard into the column nearest the
 * control that caused the error, using the helpers below to search nested layouts. showError
 * places the card, sets its message and scrolls to it on the next event-loop turn.
 */
#include "ui/Sheet.h"

#include "ui/ActivityIndicator.h"
#include "ui/ErrorCard.h"
#include "ui/Kit.h"
#include "ui/LabelText.h"
#include "ui/PlainButton.h"
#include "ui/RuleView.h"
#include "ui/Theme.h"

#include <QBoxLayout>
#include <QCoreApplication>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QShowEvent>
#include <QTimer>

namespace {

// Searches the layout and every layout nested in it for an item holding the widget; the layouts of
// child widgets are not entered.
bool holds(QLayout *layout, QWidget *widget)
{
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem *item = layout->itemAt(i);
        if (item->widget() == widget || (item->layout() && holds(item->layout(), widget)))
            return true;
    }
    return false;
}

void removeFrom(QLayout *layout, QWidget *widget)
{
    layout->removeWidget(widget);
    for (int i = 0; i < layout->count(); ++i) {
        if (QLayout *inner = layout->itemAt(i)->layout())
            removeFrom(inner, widget);
    }
}

/// The innermost column under `layout` that holds `widget` (directly or in a row of it), with the
/// index of the item holding it.
QBoxLayout *columnHolding(QLayout *layout, QWidget *widget, int *index)
{
    if (!layout)
        return nullptr;
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem *item = layout->itemAt(i);
        // Nested layouts are searched first, so the deepest column holding the widget wins.
        if (item->layout()) {
            if (QBoxLayout *inner = columnHolding(item->layout(), widget, index))
                return inner;
        }
        if (item->widget() == widget || (item->layout() && holds(item->layout(), widget))) {
            // Only a top-to-bottom box counts as a column. For a widget in a horizontal row, the
            // recursion into the row returns null and this level returns itself with the row's
            // index; if this level is not a column either, the caller climbs to the next ancestor.
            auto *box = qobject_cast<QBoxLayout *>(layout);
            if (box && box->direction() == QBoxLayout::TopToBottom) {
                *index = i;
                return box;
            }
            return nullptr;
        }
    }
    return nullptr;
}

} // namespace

Sheet::Sheet(QSize size, const QString &title, const QString &caption, QWidget *parent, Options options)
    : QDialog(parent)
{
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(size);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Theme::paper());
    palette.setColor(QPalette::WindowText, Theme::ink());
    palette.setColor(QPalette::Base, Theme::paper());
    palette.setColor(QPalette::Text, Theme::ink());
    palette.setColor(QPalette::Highlight, Theme::ink());
    palette.setColor(QPalette::HighlightedText, Theme::paper());
    setPalette(palette);

    auto *outer = m_outer = new QVBoxLayout(this);
    outer->setContentsMargins(Theme::Spacing::xl, Theme::Spacing::xl, Theme::Spacing::xl, Theme::Spacing::xl);
    outer->setSpacing(0);
    auto *header = new QHBoxLayout();
    header->setSpacing(Theme::Spacing::m);
    auto *titles = new QVBoxLayout();
    titles->setSpacing(Theme::Spacing::xxs);
    m_title = new LabelText(title, this);
    m_title->setObjectName(QStringLiteral("title"));
    titles->addWidget(m_title);
    m_caption = Kit::text(caption, Theme::smallFont(), Theme::faded(), this);
    m_caption->setObjectName(QStringLiteral("caption"));
    m_caption->setVisible(!caption.isEmpty());
    titles->addWidget(m_caption);
    header->addLayout(titles);
    header->addStretch(1);
    m_progress = new ActivityIndicator(Theme::ink(), 12, this);
    m_progress->setObjectName(QStringLiteral("progress"));
    m_progress->hide();
    header->addWidget(m_progress, 0, Qt::AlignVCenter);
    // Without NoCloseButton the close button rejects the dialog, the same path Escape takes.
    if (!options.testFlag(NoCloseButton)) {
        m_close = Kit::closeButton(this);
        m_close->setObjectName(QStringLiteral("close"));
        connect(m_close, &QAbstractButton::clicked, this, &QDialog::reject);
        header->addWidget(m_close, 0, Qt::AlignVCenter);
    }
    outer->addLayout(header);
    if (!options.testFlag(NoRule)) {
        outer->addSpacing(Theme::Spacing::m);
        outer->addWidget(new RuleView(this));
    }

    // Made without a parent: the scroll area adopts it through setWidget, or setParent gives it to
    // the sheet with NoScroll.
    m_content = new QWidget();
    m_content->setObjectName(QStringLiteral("sheetContent"));
    m_content->setAutoFillBackground(false);
    m_column = new QVBoxLayout(m_content);
    m_column->setSpacing(14);
    if (options.testFlag(NoScroll)) {
        m_content->setParent(this);
        m_column->setContentsMargins(0, 14, 0, 0);
        outer->addWidget(m_content, 1);
    } else {
        m_scroll = new QScrollArea(this);
        m_scroll->setFrameShape(QFrame::NoFrame);
        m_scroll->setWidgetResizable(true);
        m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Panes scroll on their own; their column needs a bar only when the window is shorter than
        // their least height.
        const bool workspace = options.testFlag(Panes);
        m_scroll->setVerticalScrollBarPolicy(workspace ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOn);
        // Room between the content and the scroll bar (panes keep their own).
        m_column->setContentsMargins(0, 14, workspace ? 0 : Theme::Spacing::l, workspace ? 0 : 14);
        m_scroll->setWidget(m_content);
        m_scroll->viewport()->setAutoFillBackground(false);
        outer->addWidget(m_scroll, 1);
    }

    // Parented to the content but in no layout yet; placeErrorCard inserts it on first use.
    m_error = new ErrorCard(m_content);
}

void Sheet::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Shows coming from the window system and sheets without a parent keep their position; only a
    // show the program asks for places the sheet.
    if (event->spontaneous() || !parentWidget())
        return;
    // Placed by its own area, below its title bar: the host's content and the sheet's start level.
    const QRect host = parentWidget()->window()->geometry();
    // Horizontally centred on the host window, top edge level with the host's top.
    QPoint at(host.x() + (host.width() - width()) / 2, host.y());
    if (const QScreen *screen = parentWidget()->window()->screen()) {
        const QRect frame = frameGeometry();
        // The screen's available area shrunk by the frame's thickness on each side, so clamping
        // the client rect keeps the whole frame on screen.
        const QRect area = screen->availableGeometry().marginsRemoved(
            QMargins(x() - frame.x(), y() - frame.y(), frame.right() - geometry().right(),
                     frame.bottom() - geometry().bottom()));
        // qMax stops the upper bound falling below the lower, so a sheet wider than the area
        // sticks to its left edge.
        at.setX(qBound(area.left(), at.x(), qMax(area.left(), area.right() + 1 - width())));
        at.setY(qBound(area.top(), at.y(), qMax(area.top(), area.bottom() + 1 - height())));
    }
    setGeometry(QRect(at, size()));
}

QVBoxLayout *Sheet::footer()
{
    // The spacing and footer are added to the outer layout only once, after whatever it holds at
    // that moment.
    if (!m_footer) {
        m_outer->addSpacing(Theme::Spacing::l);
        m_footer = new QVBoxLayout();
        m_footer->setContentsMargins(0, 0, 0, 0);
        m_footer->setSpacing(Theme::Spacing::m);
        m_outer->addLayout(m_footer);
    }
    return m_footer;
}

void Sheet::setCaption(const QString &caption)
{
    m_caption->setText(caption);
    m_caption->setVisible(!caption.isEmpty());
}

void Sheet::placeErrorCard(QWidget *near)
{
    // Out of its old place first, so the index below counts without it.
    if (QWidget *owner = m_error->parentWidget()) {
        if (QLayout *layout = owner->layout())
            removeFrom(layout, m_error);
    }
    int index = -1;
    QBoxLayout *holder = nullptr;
    // Under the control, or under the row or box holding it, in the nearest column of the sheet.
    for (QWidget *at = near; at && at != m_content && !holder; at = at->parentWidget()) {
        if (at->parentWidget())
            holder = columnHolding(at->parentWidget()->layout(), at, &index);
    }
    if (!holder) {
        holder = m_column;
        // Above a closing stretch, when the column has one.
        index = m_column->count() - 1;
        if (index >= 0 && m_column->itemAt(index)->spacerItem())
            --index;
    }
    // Reparented to the widget owning the chosen column, falling back to the content widget.
    QWidget *owner = holder->parentWidget() ? holder->parentWidget() : m_content;
    if (m_error->parentWidget() != owner)
        m_error->setParent(owner);
    holder->insertWidget(index + 1, m_error);
}

void Sheet::showError(const std::optional<QString> &message, QWidget *near)
{
    // No message: the card's message is cleared in place, without moving it.
    if (!message) {
        m_error->setMessage(std::nullopt);
        return;
    }
    placeErrorCard(near);
    m_error->setMessage(message);
    // Scrolled to once the layouts have placed it.
    QTimer::singleShot(0, this, [this] {
        if (!m_error->isHidden()) {
            m_content->layout()->activate();
            if (m_scroll)
                m_scroll->ensureWidgetVisible(m_error, 0, 24);
        }
    });
}
