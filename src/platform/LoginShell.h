#pragma once

#include <QString>

/// The user's login shell: `SHELL` when it names an executable file, else the shell of the
/// user's passwd entry when that is executable, else /bin/sh (zsh is often not installed).
QString loginShell();
