#pragma once

#include <QPlainTextEdit>

/// Text of any length the user reads, selects and copies: a diff, a context pack, a log. It lays
/// out only what is in view, so a text of hundreds of thousands of characters costs no more to
/// show than a page of it. In the theme's small font, wrapped anywhere a word does not fit, as tall
/// as its lines up to `maxLines`, scrolling itself beyond that.
class LongText : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit LongText(QWidget *parent = nullptr, int maxLines = 24);

    /// Shows `value` (a final line break is not drawn as an empty line); leaves the view alone
    /// (scroll position, selection) when the text is already the same.
    void setText(const QString &value);
    QString text() const { return toPlainText(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    int wantedHeight() const;

    int m_maxLines;
};
