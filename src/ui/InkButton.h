#pragma once

#include "ui/PlainButton.h"

class ActivityIndicator;

/// A full-width black bar with its white title at the leading end; while busy it shows a small
/// spinner and a busy text instead. Disabled, it fades, unless it is to keep its colours; busy, it
/// keeps its colours.
class InkButton : public PlainButton {
    Q_OBJECT
public:
    explicit InkButton(const QString &title, QWidget *parent = nullptr);

    void setBusy(bool busy, const QString &busyText = QStringLiteral("…"));
    /// A bar whose colours do not change when it is disabled (a form's submit bar).
    void setKeepsColoursWhenDisabled(bool keeps);
    bool isBusy() const { return m_busy; }
    /// What the label reads now.
    QString shownText() const;

private:
    QString m_title;
    bool m_busy = false;
    bool m_keepsColours = false;
    ActivityIndicator *m_spinner;
    QLabel *m_text;
};
