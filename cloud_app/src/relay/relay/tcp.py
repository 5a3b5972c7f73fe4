"""TCP options the relay sets on its own connections, where the system has them."""

import socket

QUICKACK = getattr(socket, "TCP_QUICKACK", None)
CORK = getattr(socket, "TCP_CORK", None)


def set_option(transport, option, value):
    """Sets a TCP option on a transport's socket. A transport already gone, an option this system
    lacks, or a socket that refuses it leaves the connection as it is: these only make it faster."""
    if transport is None or option is None:
        return
    sock = transport.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.IPPROTO_TCP, option, value)
        except OSError:
            pass
