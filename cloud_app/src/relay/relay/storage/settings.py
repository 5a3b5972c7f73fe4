"""The relay's settings that are read before anything else is loaded.

Only the standard library's lightest modules are imported here: the relay
takes its port before it loads its endpoint modules (see server.py).
"""

import os
import sys

DEFAULT_PORT = 8787
# Python's default of 5 waiting connections overflows when many sessions
# upload at once: the kernel then drops new connections (health probes
# among them) and retries them only a second or more later.
LISTEN_BACKLOG = 1024
# Client connections held at once. Beyond it the relay stops accepting until
# one closes (new ones wait in the listen queue); the open-file limit is
# raised to what this needs at start.
MAX_CONNECTIONS = 8192
# Threads that run handlers: each review-queue event stream holds one for as
# long as it lasts (a forwarded model stream runs on the event loop), so there
# are enough for a few hundred of those at once. Requests beyond them wait for
# a free thread; health is answered without one.
WORKER_THREADS = 320
# Files a worker thread keeps open (its SQLite connection: database, log
# and shared-memory index), and files the relay needs besides connections.
FILES_PER_WORKER = 3
SPARE_FILES = 256


class ConfigError(Exception):
    pass


def default_db_path():
    data_home = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(data_home, "Orvanta", "relay.db")


def int_setting(name, default, minimum):
    text = os.environ.get(name, "").strip()
    if not text:
        return default
    try:
        value = int(text)
    except ValueError:
        raise ConfigError("%s must be a whole number" % name)
    if value < minimum:
        raise ConfigError("%s must be at least %d" % (name, minimum))
    return value


def port():
    value = int_setting("TESK_RELAY_PORT", DEFAULT_PORT, 0)
    if value > 65535:
        raise ConfigError("TESK_RELAY_PORT must be a port number")
    return value


def load_env_file(path, environ=None):
    """Read KEY=VALUE lines (# comments, optional quotes) into the environment;
    a variable already set in the process wins over the file."""
    environ = os.environ if environ is None else environ
    if not path:
        return
    try:
        with open(path, "r", encoding="utf-8") as handle:
            lines = handle.read().splitlines()
    except FileNotFoundError:
        return
    except (OSError, UnicodeDecodeError) as exc:
        sys.stderr.write("relay: cannot read the environment file (%s)\n" % type(exc).__name__)
        return
    for line in lines:
        text = line.strip()
        if not text or text.startswith("#"):
            continue
        if text.startswith("export "):
            text = text[len("export "):].lstrip()
        key, sep, value = text.partition("=")
        key = key.strip()
        if not sep or not (key.isascii() and key.isidentifier()):
            continue
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
            value = value[1:-1]
        environ.setdefault(key, value)
