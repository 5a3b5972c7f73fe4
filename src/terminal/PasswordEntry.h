#pragma once

#include <QString>

#include <optional>

class TerminalSurface;

/// Whether the terminal's program is reading a secret: echo off, and either the line discipline
/// still collects whole lines (what getpass, `read -s` and ssh do) or the text before the cursor
/// ends like a prompt for a password, passphrase or PIN (prompts that read key by key and echo a
/// `*` for each, as sudo with password feedback does). Line editors and full-screen programs
/// (readline, zle, agents' prompts) turn echo off and read key by key too; they are not secret.
/// Where the line mode cannot be read, echo off alone counts.
bool isPasswordEntry(const TerminalSurface &surface);

/// The rule itself, on the terminal's modes as read: `canonical` absent when it could not be read; `beforeCursor` the
/// text of the cursor's line before the cursor.
bool isPasswordEntry(bool echoEnabled, std::optional<bool> canonical, const QString &beforeCursor = QString());

/// Whether text ends like a prompt for a secret ("Password: ", "[sudo] password for ann: ",
/// "Enter passphrase for key '…': ", "PIN: "), the stars typed so far included; case-insensitive.
bool endsWithPasswordPrompt(const QString &beforeCursor);
