/*
 * Builds a themed confirmation dialog: a title, a wrapped message, and cancel and confirm buttons
 * on the paper colour, with a one-pixel ink border painted over it. The cancel button starts with
 * the focus, and the dialog deletes itself once closed.
 */
#include "ui/Alert.h"

#include "ui/Kit.h"
#include "ui/LabelText.h"
#include "ui/PlainButton.h"
#include "ui/Theme.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

Alert::Alert(const QString &title, const QString &message, const QString &confirmTitle, const QString &cancelTitle,
             QWidget *parent)
    : QDialog(parent)
    , m_message(message)
    , m_confirm(Kit::inkButton(Theme::caps(confirmTitle), this))
    , m_cancel(Kit::outlinedButton(Theme::caps(cancelTitle), this, Theme::bodyFont()))
{
    setWindowTitle(title);
    // Window modality blocks input only to the parent window and its ancestors, not to the whole
    // application.
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedWidth(340);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Theme::paper());
    setPalette(palette);
    // Together with the palette above, this fills the background with the theme's paper colour.
    setAutoFillBackground(true);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(Theme::Spacing::xxl, Theme::Spacing::xxl, Theme::Spacing::xxl, Theme::Spacing::xxl);
    column->setSpacing(Theme::Spacing::l);
    auto *titleLabel = new LabelText(title, this);
    titleLabel->setObjectName(QStringLiteral("alertTitle"));
    column->addWidget(titleLabel);
    QLabel *text = Kit::text(message, Theme::bodyFont(), Theme::ink(), this, Kit::Wrap::Yes);
    text->setObjectName(QStringLiteral("alertMessage"));
    column->addWidget(text);
    column->addSpacing(Theme::Spacing::s);
    auto *buttons = new QHBoxLayout();
    buttons->setSpacing(Theme::Spacing::l);
    buttons->addStretch(1);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_confirm);
    column->addLayout(buttons);
    m_cancel->setFocusPolicy(Qt::StrongFocus);
    m_confirm->setFocusPolicy(Qt::StrongFocus);
    // The safe choice holds the focus, ringed as the default, so Return or Space cancels.
    m_cancel->setFocus(Qt::TabFocusReason);
    // Cancel and Escape both go through reject(), so neither of them emits confirmed().
    connect(m_cancel, &QAbstractButton::clicked, this, &QDialog::reject);
    // confirmed() is emitted before accept(), so listeners run while the dialog is still open.
    connect(m_confirm, &QAbstractButton::clicked, this, [this] {
        Q_EMIT confirmed();
        accept();
    });
}

void Alert::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Return presses the focused button; with neither focused it takes the safe choice.
        if (m_confirm->hasFocus())
            m_confirm->click();
        else
            reject();
        return;
    }
    // Other keys, Escape included, go to QDialog, which rejects on Escape.
    QDialog::keyPressEvent(event);
}

void Alert::paintEvent(QPaintEvent *event)
{
    QDialog::paintEvent(event);
    QPainter painter(this);
    painter.setPen(QPen(Theme::ink(), 1));
    // The rectangle is inset by half a pixel so that the one-pixel pen lies wholly inside the
    // widget on every edge.
    painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}
