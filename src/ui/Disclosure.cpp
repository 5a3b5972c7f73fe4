/*
 * Builds a checkable button whose row holds a drawn caret and a small-font title. The caret
 * repaints on every toggle: rotated to point right while unchecked, and pointing down while
 * checked. Both children let the mouse through, so a click on either one reaches the button.
 */
#include "ui/Disclosure.h"

#include "ui/CaretShape.h"
#include "ui/Kit.h"
#include "ui/Theme.h"

#include <QPainter>

namespace {

/// The caret, drawn rather than taken from a font (the glyphs ▸ and ▾ are missing from some).
class DisclosureCaret : public QWidget {
public:
    DisclosureCaret(const QAbstractButton *button, QWidget *parent)
        : QWidget(parent)
        , m_button(button)
    {
        setFixedSize(8, 8);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // The drawing depends only on the checked state, so each toggle is enough to keep it
        // current.
        connect(button, &QAbstractButton::toggled, this, [this] { update(); });
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Inset by 1 px on each side, so the caret is drawn in the middle 6 × 6 of the frame.
        const QRectF bounds = QRectF(rect()).adjusted(1, 1, -1, -1);
        if (!m_button->isChecked()) {
            // The downward caret turned a quarter to point right.
            painter.translate(bounds.center());
            painter.rotate(-90);
            painter.translate(-bounds.center());
        }
        painter.fillPath(caretPath(bounds), Theme::ink());
    }

private:
    const QAbstractButton *m_button;
};

} // namespace

Disclosure::Disclosure(const QString &title, QWidget *parent)
    : PlainButton(parent)
{
    setCheckable(true);
    row()->setContentsMargins(0, 2, 3, 2);
    row()->addWidget(new DisclosureCaret(this, this), 0, Qt::AlignVCenter);
    QLabel *label = Kit::text(title, Theme::smallFont(), Theme::ink(), this);
    // Clicks on the title fall through to the button and toggle it.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    row()->addWidget(label, 0, Qt::AlignVCenter);
    setTitleLabel(label);
    setText(title);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}
