/*
 * Opens a window-modal warning with a Cancel button and one destructive button. open() returns at
 * once, so the caller learns which way the box closed only through the callbacks, which run once
 * it finishes.
 */
#include "ui/ConfirmAlert.h"

#include <QMessageBox>
#include <QPushButton>

QMessageBox *openConfirmAlert(QWidget *parent, const ConfirmAlert &alert, std::function<void()> confirmed,
                              std::function<void()> cancelled)
{
    auto *box = new QMessageBox(parent);
    box->setObjectName(alert.objectName);
    box->setWindowModality(Qt::WindowModal);
    // The box deletes itself when closed, so the returned pointer is good only until then.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(alert.title);
    box->setText(alert.text);
    if (!alert.informativeText.isEmpty())
        box->setInformativeText(alert.informativeText);
    QPushButton *cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    QPushButton *confirm = box->addButton(alert.action, QMessageBox::DestructiveRole);
    cancel->setObjectName(QStringLiteral("cancel"));
    confirm->setObjectName(QStringLiteral("confirm"));
    // The safe choice is the default: Return (and Escape) cancel.
    confirm->setAutoDefault(false);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // Cancel, Escape and closing the window all leave clickedButton different from confirm, so
    // each of them takes the cancelled path. The callbacks are moved into the lambda, and either
    // one may be empty.
    QObject::connect(box, &QMessageBox::finished, box,
                     [box, confirm, confirmed = std::move(confirmed), cancelled = std::move(cancelled)] {
                         if (box->clickedButton() == confirm) {
                             if (confirmed)
                                 confirmed();
                         } else if (cancelled) {
                             cancelled();
                         }
                     });
    box->open();
    return box;
}
