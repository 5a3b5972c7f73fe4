#pragma once

#include <QLabel>

/// A caption: the text in capitals, 10 px semibold monospaced ink, 0.5 px letter spacing.
class LabelText : public QLabel {
    Q_OBJECT
public:
    explicit LabelText(const QString &text = QString(), QWidget *parent = nullptr);

    /// The text as given; the label shows it in capitals.
    QString text() const { return m_text; }
    void setText(const QString &text);

private:
    QString m_text;
};
