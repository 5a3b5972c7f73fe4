"""The interpreter the relay runs on: one that lacks a module the relay needs hands over to the
system's interpreter when that one has it, and otherwise stops with a message; interpreters it
starts as children get only what an interpreter needs from its environment."""

import gc
import json
import os
import random
import select
import shutil
import stat
import subprocess
import sys
import tempfile
import tracemalloc
import unittest

sys.dont_write_bytecode = True

from relay_harness import RELAY_DIR, SERVER, RelayProcess

sys.path.insert(0, RELAY_DIR)
from relay.core.requests import Request  # noqa: E402
from relay.core.times import event_time_text, parse_time_text  # noqa: E402
from relay import interpreter  # noqa: E402

# Stands in for the relay: asks for the module and reports where it ended up running.
PROGRAM = """
import os, sys
sys.path.insert(0, %(relay_dir)r)
from relay import interpreter
interpreter.require_modules((%(module)r,), %(system_python)r)
import %(module)s
print("ran pid=%%d args=%%s" %% (os.getpid(), sys.argv[1:]))
"""


class RequireModulesTest(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="relay-interpreter-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        # A module only the stand-in "system interpreter" sees.
        self.modules = os.path.join(self.workdir, "modules")
        os.makedirs(self.modules)
        with open(os.path.join(self.modules, "only_there.py"), "w") as handle:
            handle.write("")
        self.marker = os.path.join(self.workdir, "started")
        self.system_python = os.path.join(self.workdir, "system-python3")
        with open(self.system_python, "w") as handle:
            handle.write("#!/bin/sh\necho \"$@\" >> %s\nPYTHONPATH=%s exec %s \"$@\"\n"
                         % (self.marker, self.modules, sys.executable))
        os.chmod(self.system_python, stat.S_IRWXU)

    def run_program(self, module, system_python=None):
        program = os.path.join(self.workdir, "program.py")
        with open(program, "w") as handle:
            handle.write(PROGRAM % {"relay_dir": RELAY_DIR, "module": module,
                                    "system_python": system_python or self.system_python})
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        proc = subprocess.Popen([sys.executable, program, "--flag"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, env=env, text=True)
        out, err = proc.communicate(timeout=60)
        return proc, out, err

    def test_a_missing_module_hands_over_to_the_system_interpreter_once(self):
        proc, out, err = self.run_program("only_there")
        self.assertEqual(proc.returncode, 0, err)
        # The same process (its id kept), the same arguments.
        self.assertEqual(out.strip(), "ran pid=%d args=['--flag']" % proc.pid)
        with open(self.marker) as handle:
            started = handle.read().splitlines()
        # Asked once whether it has the module, then started once.
        self.assertEqual(len(started), 2, started)
        self.assertTrue(started[1].endswith("program.py --flag"), started)

    def test_when_neither_has_it_the_relay_stops_with_a_message(self):
        proc, out, err = self.run_program("no_such_module_anywhere")
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(out, "")
        self.assertIn("lacks the module(s) no_such_module_anywhere", err)
        self.assertIn(self.system_python, err)
        self.assertNotIn("Traceback", err)

    def test_the_relay_gets_what_it_needs_on_this_machine(self):
        # The suite's interpreter, or the system's one after the hand-over.
        proc, out, err = self.run_program("regex", interpreter.SYSTEM_PYTHON)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(out.strip(), "ran pid=%d args=['--flag']" % proc.pid)

    @unittest.skipIf(os.path.realpath(sys.executable) == os.path.realpath(interpreter.SYSTEM_PYTHON)
                     or not os.access(interpreter.SYSTEM_PYTHON, os.X_OK),
                     "needs an interpreter other than the system's one")
    def test_the_relay_started_without_site_packages_runs_on_the_system_interpreter(self):
        # -S hides the interpreter's own site-packages, python3-regex with them.
        relay = RelayProcess(self.workdir)
        proc = subprocess.Popen([sys.executable, "-S", SERVER], cwd=RELAY_DIR, env=relay.environment(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(proc.communicate)
        self.addCleanup(proc.kill)
        ready, _, _ = select.select([proc.stdout], [], [], 60)
        self.assertTrue(ready, "the relay did not start")
        self.assertTrue(proc.stdout.readline().startswith(b"listening on 127.0.0.1:"))
        # The same process, now the system's interpreter running the same program.
        self.assertEqual(os.path.realpath("/proc/%d/exe" % proc.pid),
                         os.path.realpath(interpreter.SYSTEM_PYTHON))
        with open("/proc/%d/cmdline" % proc.pid, "rb") as handle:
            self.assertEqual(handle.read().split(b"\0")[:2], [interpreter.SYSTEM_PYTHON.encode(),
                                                              SERVER.encode()])


class AllocatorTest(unittest.TestCase):
    def test_the_relay_allocates_through_malloc_so_memory_returns_after_load(self):
        workdir = tempfile.mkdtemp(prefix="relay-allocator-")
        self.addCleanup(shutil.rmtree, workdir, True)
        relay = RelayProcess(workdir, env={"PYTHONMALLOC": None}).start()
        self.addCleanup(relay.stop)
        with open("/proc/%d/environ" % relay.proc.pid, "rb") as handle:
            self.assertIn(b"PYTHONMALLOC=malloc", handle.read().split(b"\0"))
        self.assertEqual(relay.request("GET", "v1/health")[0], 200)


class KeptAliveTest(unittest.TestCase):
    """What every request does leaves nothing alive behind it: under load each such object lands
    amid the request's freed memory and keeps a page of it from going back to the system."""

    def test_reading_a_body_and_its_times_keeps_nothing(self):
        body = json.dumps({"chunks": [{"seq": 1, "stream": "output", "data": "x" * 100,
                                       "ts": "2026-01-31T09:15:02+01:00"}], "decided_at": "2026-01-31T09:15:02Z"})

        def one_request():
            request = Request("POST", "v1/x", {}, {}, "req_1", body.encode("utf-8"))
            parsed = request.json()
            event_time_text(parsed["chunks"][0], "ts")
            event_time_text(parsed, "decided_at")
            parse_time_text(parsed["chunks"][0]["ts"])

        for _ in range(50):
            one_request()
        rng = random.Random(7)
        others = []
        gc.collect()
        tracemalloc.start()
        self.addCleanup(tracemalloc.stop)
        before = tracemalloc.take_snapshot()
        for _ in range(3000):
            # Other requests' memory in between, as under load: no call finds the addresses the
            # one before it freed.
            others.append(bytearray(rng.randint(16, 4096)))
            if len(others) > 64:
                others.pop(rng.randrange(len(others)))
            one_request()
        others.clear()
        gc.collect()
        after = tracemalloc.take_snapshot()
        kept = sum(stat.count_diff for stat in after.compare_to(before, "filename") if stat.count_diff > 0)
        self.assertLess(kept, 50, after.compare_to(before, "lineno")[:3])


class ChildEnvironmentTest(unittest.TestCase):
    def test_a_child_gets_only_what_an_interpreter_needs(self):
        environ = {"PATH": "/usr/bin", "HOME": "/home/u", "LANG": "C.UTF-8", "LC_CTYPE": "C.UTF-8",
                   "PYTHONPATH": "/lib", "TMPDIR": "/tmp", "ROUTER_MODELS_JSON": "[]", "ACME_API_KEY": "sk-1",
                   "TESK_RELAY_DB_PATH": "/db", "LC_SECRET_KEY": "sk-2", "SSH_AUTH_SOCK": "/run/agent"}
        # A lane's credential is left out whatever its name.
        self.assertEqual(interpreter.child_environment({"LC_SECRET_KEY"}, environ),
                         {"PATH": "/usr/bin", "HOME": "/home/u", "LANG": "C.UTF-8", "LC_CTYPE": "C.UTF-8",
                          "PYTHONPATH": "/lib", "TMPDIR": "/tmp"})


if __name__ == "__main__":
    unittest.main()
