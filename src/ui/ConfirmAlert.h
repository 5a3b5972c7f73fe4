#pragma once

// The one alert that asks before something that cannot be undone (revoking a key, deleting,
// ending running programs): a window-modal warning whose default and escape button is "Cancel",
// so Return never confirms.

#include <QString>

#include <functional>

class QMessageBox;
class QWidget;

struct ConfirmAlert {
    QString title;
    QString text;
    QString informativeText;
    QString action;               // the destructive button's text, e.g. "Revoke"
    QString objectName;           // the alert's; its buttons are "cancel" and "confirm"
};

/// Opens the alert over `parent` and returns it (it deletes itself when closed). `confirmed`
/// runs when the destructive button was clicked, `cancelled` on any other way out.
QMessageBox *openConfirmAlert(QWidget *parent, const ConfirmAlert &alert, std::function<void()> confirmed,
                              std::function<void()> cancelled = {});
