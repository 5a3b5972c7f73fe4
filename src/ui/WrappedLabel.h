#pragma once

#include <QHash>
#include <QLabel>

/// A label for the rows of long lists: small text wrapped onto as many lines as it needs, with
/// places to break in words too long for a line, and only its beginning when it is very long (as
/// the error texts); never wider than its row. (WrappedText is the one to select and copy from.) Its height for a width is measured once per width: a long list lays its rows out again
/// whenever a row is added, and measuring every wrapped text anew each time would grow with the
/// list.
class WrappedLabel : public QLabel {
    Q_OBJECT
public:
    WrappedLabel(const QString &text, const QFont &font, const QColor &colour, QWidget *parent = nullptr);

    int heightForWidth(int width) const override;

private:
    mutable QHash<int, int> m_heights;
};
