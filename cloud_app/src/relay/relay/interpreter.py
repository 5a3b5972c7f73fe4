"""The interpreter the relay runs on.

The relay needs two modules beyond the standard library: Debian's python3-regex (content filters
match with a time limit and without holding the interpreter lock) and python3-uvloop (the event
loop in C: a gateway request costs the loop a fifth less processor time). Whoever launches the relay
takes the first python3 on PATH, which on a developer's machine may be a version manager's
interpreter that does not see Debian's packages. Such a relay starts itself again, once, with the
system's interpreter when that one has the modules; else it stops with a message saying what to
install.

Interpreters the relay starts as children get only the environment an interpreter needs.
"""

import asyncio
import os
import subprocess
import sys

SYSTEM_PYTHON = "/usr/bin/python3"
REQUIRED_MODULES = ("regex", "uvloop")
PACKAGES = {"regex": "python3-regex", "uvloop": "python3-uvloop"}

# What an interpreter the relay starts as its child (and SQLite in it) reads from the environment.
# Nothing else is passed on: the relay's environment holds the lanes' credentials and
# ROUTER_MODELS_JSON, which no child needs.
CHILD_VARIABLES = ("PATH", "HOME", "LANG", "LANGUAGE", "TZ", "TMPDIR", "SQLITE_TMPDIR", "LD_LIBRARY_PATH")
CHILD_VARIABLE_PREFIXES = ("LC_", "PYTHON")


def child_environment(credential_names=(), environ=None):
    """The environment a child interpreter of the relay starts with: only what an interpreter
    needs, and never a variable a lane names as its credential, whatever its name."""
    environ = os.environ if environ is None else environ
    return {name: value for name, value in environ.items()
            if (name in CHILD_VARIABLES or name.startswith(CHILD_VARIABLE_PREFIXES))
            and name not in credential_names}


def _importable(modules):
    for name in modules:
        try:
            __import__(name)
        except ImportError:
            return False
    return True


def _system_environment(environ):
    # PYTHONHOME names the other interpreter's own library folder.
    return {name: value for name, value in environ.items() if name != "PYTHONHOME"}


def _system_python_has(modules, system_python):
    try:
        if os.path.realpath(system_python) == os.path.realpath(sys.executable):
            return False  # this is the system's interpreter already
        probe = subprocess.run([system_python, "-c", "; ".join("import " + name for name in modules)],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               env=_system_environment(child_environment()), timeout=60)
    except (OSError, subprocess.SubprocessError):
        return False
    return probe.returncode == 0


def require_modules(modules=REQUIRED_MODULES, system_python=SYSTEM_PYTHON):
    """Returns when this interpreter can import `modules`; otherwise replaces this process with
    the same command on `system_python` when that one can, or exits with a message."""
    if _importable(modules):
        return
    if _system_python_has(modules, system_python):
        sys.stdout.flush()
        sys.stderr.flush()
        # The relay itself, on the other interpreter: with its whole environment.
        # Development mode (the tests') goes along.
        dev = ["-X", "dev"] if sys.flags.dev_mode else []
        os.execve(system_python, [system_python] + dev + sys.argv, _system_environment(os.environ))
    missing = ", ".join(PACKAGES.get(name, name) for name in modules)
    sys.stderr.write("relay: the Python interpreter %s lacks the module(s) %s, and %s cannot supply them "
                     "either. Install the Debian package(s) %s (scripts/setup does) and start the relay "
                     "again.\n" % (sys.executable, ", ".join(modules), system_python, missing))
    sys.exit(1)


def use_system_allocator():
    """Makes the relay allocate through the C library's malloc instead of Python's own small-object
    allocator, starting itself again once when needed. Python's allocator keeps the memory of a
    burst of requests in partly used arenas it never returns, so a relay grew by half again after
    each load; with malloc the relay's trim after load gives it back."""
    if os.environ.get("PYTHONMALLOC") == "malloc":
        return
    environ = dict(os.environ, PYTHONMALLOC="malloc")
    sys.stdout.flush()
    sys.stderr.flush()
    # The same command line, interpreter options included.
    os.execve(sys.executable, getattr(sys, "orig_argv", [sys.executable] + sys.argv), environ)


def use_fast_event_loop():
    """Makes the event loops this process creates from here on uvloop's (require_modules has
    made sure it is there)."""
    import uvloop
    asyncio.set_event_loop_policy(uvloop.EventLoopPolicy())
