/*
 * Reads and changes which virtual desktop an X11 window is on, over the application's own xcb
 * connection. applicationConnection yields that connection only under the xcb platform. The other
 * functions take it as given and intern each atom name anew through atom. desktopOf checks the
 * window's state list for sticky before its desktop number. requestDesktop asks the window manager
 * through the root window, while setDesktop writes the property itself.
 */
#include "platform/X11Desktops.h"

#include <QGuiApplication>

#include <cstdlib>
#include <cstring>

namespace x11 {

xcb_connection_t *applicationConnection()
{
    // qGuiApp is null before the QGuiApplication exists, so this is checked before anything else.
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t *connection, const char *name)
{
    // This is a blocking round trip, and since only_if_exists is 0 an unknown name is created on
    // the server. A failed reply gives XCB_ATOM_NONE.
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return value;
}

QList<quint32> property(xcb_connection_t *connection, xcb_window_t window, const char *name, xcb_atom_t type)
{
    QList<quint32> values;
    // Offset and length count 32-bit units, so at most 64 values are read.
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, atom(connection, name), type, 0, 64), nullptr);
    if (reply && reply->format == 32) {
        const auto *data = static_cast<const quint32 *>(xcb_get_property_value(reply));
        // The length is in bytes, so 8 bytes give 2 values. Any format other than 32, or no reply,
        // leaves the list empty.
        values = QList<quint32>(data, data + xcb_get_property_value_length(reply) / 4);
    }
    free(reply);
    return values;
}

std::optional<quint32> desktopOf(xcb_connection_t *connection, xcb_window_t window)
{
    // Sticky wins, so a sticky window reports allDesktops whatever desktop number it holds.
    if (property(connection, window, "_NET_WM_STATE", XCB_ATOM_ATOM).contains(atom(connection, "_NET_WM_STATE_STICKY")))
        return allDesktops;
    const QList<quint32> desktop = property(connection, window, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL);
    if (desktop.isEmpty())
        return std::nullopt;
    return desktop.first();
}

void requestDesktop(xcb_connection_t *connection, xcb_window_t window, quint32 desktop, Source source)
{
    // The tree is queried only to learn the root window; if that fails nothing is sent.
    xcb_query_tree_reply_t *tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr);
    if (!tree)
        return;
    xcb_client_message_event_t request;
    memset(&request, 0, sizeof request);
    request.response_type = XCB_CLIENT_MESSAGE;
    request.format = 32;
    request.window = window;
    request.type = atom(connection, "_NET_WM_DESKTOP");
    request.data.data32[0] = desktop;
    request.data.data32[1] = quint32(source);
    // The redirect mask lets the window manager intercept the request rather than the root window
    // itself receiving it.
    xcb_send_event(connection, 0, tree->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&request));
    free(tree);
    // xcb buffers requests, so without the flush the message could sit unsent.
    xcb_flush(connection);
}

void setDesktop(xcb_connection_t *connection, xcb_window_t window, quint32 desktop)
{
    const xcb_atom_t name = atom(connection, "_NET_WM_DESKTOP");
    if (name == XCB_ATOM_NONE)
        return;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, name, XCB_ATOM_CARDINAL, 32, 1, &desktop);
    xcb_flush(connection);
}

} // namespace x11
