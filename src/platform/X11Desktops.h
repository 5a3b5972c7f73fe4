#pragma once

// Which desktops a window is on, as X11 window managers keep it (the _NET_WM_DESKTOP property and
// the request that changes it), over xcb. Nothing here does anything off X11: without the
// application's X connection the calls that need it do nothing.

#include <QList>

#include <xcb/xcb.h>

#include <optional>

namespace x11 {

/// A window's desktop number for every desktop.
constexpr quint32 allDesktops = 0xFFFFFFFF;

/// Who asks for a window's move: the application itself, or a pager acting for the user.
enum class Source : quint32 { application = 1, pager = 2 };

/// The application's own X connection; null on any other platform (offscreen, Wayland).
xcb_connection_t *applicationConnection();

xcb_atom_t atom(xcb_connection_t *connection, const char *name);

/// The 32-bit values of a window's property; empty when it has none.
QList<quint32> property(xcb_connection_t *connection, xcb_window_t window, const char *name, xcb_atom_t type);

/// The desktop the window manager shows the window on (allDesktops for every one, or sticky);
/// absent when it has said nothing.
std::optional<quint32> desktopOf(xcb_connection_t *connection, xcb_window_t window);

/// Asks the window manager, through the root window, to show a mapped window on `desktop`.
void requestDesktop(xcb_connection_t *connection, xcb_window_t window, quint32 desktop, Source source);

/// Sets the property a window manager reads when it takes a window on.
void setDesktop(xcb_connection_t *connection, xcb_window_t window, quint32 desktop);

} // namespace x11
