#pragma once

// The parts a settings-style sheet is built from, in the type styles every sheet shares:
// sections with a caption and notes (fields, switches and buttons are the kit's).

#include "ui/Theme.h"

#include <QColor>
#include <QString>

class QCheckBox;
class QHBoxLayout;
class QLayout;
class QLabel;
class QLineEdit;
class QVBoxLayout;
class QWidget;

namespace Form {

/// A section of a sheet: a column under `into` with 6 px between its items and 4 px below it,
/// its title as a caption first. Items go into the returned layout; its widget is their parent.
QVBoxLayout *section(const QString &title, QWidget *parent, QVBoxLayout *into);

/// A note: small text wrapped onto as many lines as it needs, in ink at 50 % unless told otherwise.
QLabel *note(const QString &text, QWidget *parent, const QColor &colour = Theme::faded());

/// Shows a store's text in a field bound to it, leaving the field alone (cursor, undo) while its
/// text already matches.
void follow(QLineEdit *edit, const QString &value);

/// A column (or row) with no margins and `spacing` between its items; a column given an owner
/// becomes the owner's layout.
QVBoxLayout *column(int spacing, QWidget *owner = nullptr);
QHBoxLayout *row(int spacing);

/// Empties a layout, deleting its widgets and nested layouts.
void clear(QLayout *layout);

/// Rows made while a sheet shows would appear only after a later turn of the event loop (and a
/// grab in between misses them): shows them now, except those hidden on purpose.
void showNew(QWidget *container);

} // namespace Form
