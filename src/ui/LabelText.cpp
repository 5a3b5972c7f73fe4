/*
 * Shows a caption in capitals in the small font with 0.5 px letter spacing, in ink, while text()
 * returns the text as it was given.
 */
#include "ui/LabelText.h"

#include "ui/Theme.h"

LabelText::LabelText(const QString &text, QWidget *parent)
    : QLabel(parent)
{
    QFont font = Theme::smallFont();
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    setFont(font);
    QPalette p = palette();
    p.setColor(QPalette::WindowText, Theme::ink());
    setPalette(p);
    setText(text);
}

void LabelText::setText(const QString &text)
{
    m_text = text;
    QLabel::setText(Theme::caps(text));
}
