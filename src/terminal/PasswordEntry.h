#pragma once

#include <optional>

class TerminalSurface;

/// Whether the terminal's program is reading a secret: echo off while the line discipline still
/// collects whole lines (what sudo, ssh and getpass do). Line editors and full-screen programs
/// (readline, zle, agents' prompts) turn echo off too, but read key by key, and are not secret.
/// Where the line mode cannot be read, echo off alone counts.
bool isPasswordEntry(const TerminalSurface &surface);

/// The rule itself, for tests: `canonical` absent when it could not be read.
bool isPasswordEntry(bool echoEnabled, std::optional<bool> canonical);
