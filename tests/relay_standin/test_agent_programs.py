"""Claude Code and Codex, as installed from the npm registry at the versions
tests/clients pins, pointed at the relay's gateway the way the README says,
with a lane of each protocol on a loopback provider: `claude -p` and
`codex exec` each finish with the provider's answer after one tool round trip
(the provider asks for a shell command, the program runs it and sends its
output back), and Codex applies a patch the provider sends through its
free-form apply_patch tool.

The test runs in a network namespace of its own with only loopback in it, so
the programs cannot reach beyond this machine whatever they try; where no
namespace can be made it says so and relies on the programs' own switches
for outside traffic, which are set either way. Missing programs fail the
test: scripts/setup installs them."""

import ctypes
import errno
import fcntl
import glob
import json
import os
import shutil
import socket
import sqlite3
import struct
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True

from fake_upstream import Reply
from relay_harness import RelayTestCase
from test_forwarding import LANE_OF, PROTOCOLS, lane

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.path.normpath(os.path.join(HERE, "..", "clients", "node_modules", ".bin"))
PROGRAM_TIMEOUT_S = 240
# The shell command the provider asks for; only a shell that ran it answers "round-trip-42".
COMMAND = "echo round-trip-$((6*7))"
RAN = "round-trip-42"
# A model Codex knows, for which it offers its free-form apply_patch tool (and no namespaces).
CODEX_MODEL = "gpt-5.5"
# Codex's default model, and the one its first-start screen offers ("Try new model") to a user of
# CODEX_MODEL: for these Codex declares its tools in an `additional_tools` input item (namespaces, with
# the free-form code-mode `exec` that runs its other tools) and sends no top-level tools.
CODEX_DEFAULT_MODEL = "gpt-6.3-astra"
CODEX_OFFERED_MODEL = "gpt-6-sol"
# What the provider asks the code-mode tool to run: the shell command through Codex's own exec_command.
CODE_MODE_PROGRAM = "const r = await tools.exec_command({cmd: %s});\ntext(r.output);\n" % json.dumps(COMMAND)
PATCH = "*** Begin Patch\n*** Add File: hello.txt\n+patched through the gateway\n*** End Patch\n"
# Each program's outside-traffic switches (update checks, telemetry, error reports).
CLAUDE_QUIET = {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1", "DISABLE_AUTOUPDATER": "1",
                "DISABLE_TELEMETRY": "1", "DISABLE_ERROR_REPORTING": "1"}
CODEX_QUIET = 'check_for_update_on_startup = false\n'

CLONE_NEWNET = 0x40000000
CLONE_NEWUSER = 0x10000000
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1


def _unshare(flags):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(flags) != 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))


def enter_private_network():
    """Moves this process (and so the relay, the provider and the programs it starts) into a new
    network namespace whose only interface is loopback, brought up. Root makes it directly; anyone
    else through a user namespace of their own where the kernel allows it. Returns None, or why no
    namespace could be made."""
    try:
        _unshare(CLONE_NEWNET)
    except OSError as first:
        if first.errno != errno.EPERM:
            return str(first)
        uid, gid = os.getuid(), os.getgid()
        try:
            _unshare(CLONE_NEWUSER | CLONE_NEWNET)
            for name, text in (("setgroups", "deny"), ("uid_map", "%d %d 1" % (uid, uid)),
                               ("gid_map", "%d %d 1" % (gid, gid))):
                with open("/proc/self/" + name, "w") as f:
                    f.write(text)
        except OSError as second:
            return "not root, and no user namespace either (%s)" % second
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        flags = struct.unpack("16sH", fcntl.ioctl(sock, SIOCGIFFLAGS, struct.pack("16sH14x", b"lo", 0))[:18])[1]
        fcntl.ioctl(sock, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))
    return None


def lines_of(pattern):
    for path in sorted(glob.glob(pattern)):
        with open(path, encoding="utf-8", errors="replace") as f:
            yield from f


def setUpModule():
    why = enter_private_network()
    if why is not None:
        print("no private network namespace (%s): the programs run with their own switches for outside "
              "traffic turned off" % why, file=sys.stderr)


# A lane of each protocol, on the loopback provider, served to the programs by its id.
LANES = [lane(protocol.replace("_", "-"), protocol) for protocol in PROTOCOLS]


class AgentProgramsTest(RelayTestCase):
    @classmethod
    def setUpClass(cls):
        missing = [name for name in ("claude", "codex") if not os.access(os.path.join(BIN, name), os.X_OK)]
        if missing or shutil.which("node") is None:
            raise AssertionError("%s not installed in tests/clients; run scripts/setup"
                                 % (", ".join(missing) or "node"))

    def setUp(self):
        super().setUp()
        self.home = os.path.join(self.workdir, "agent-home")
        self.project = os.path.join(self.workdir, "project")
        os.makedirs(self.project)
        os.makedirs(self.home)

    def serve(self, lanes, **key_settings):
        """A relay (in place of the one before) serving `lanes` on the loopback provider, and a key (with
        `key_settings`)."""
        if getattr(self, "relay", None) is not None:
            self.relay.stop()
        self.lanes = self.loopback_lanes(lanes)
        env = {"ROUTER_MODELS_JSON": json.dumps(self.lanes), "TESK_RELAY_DEMO_LANE": "0"}
        env.update({l["api_key_env"]: "sk-upstream-" + l["id"] for l in lanes})
        self.relay = self.start_relay(env=env)
        self.token = self.relay.sign_in_locally()
        status, created, _ = self.relay.request("POST", "v1/router/api-keys", dict({
            "name": "agents", "reset_interval": "lifetime", "content_filters": []}, **key_settings), token=self.token)
        self.assertEqual(status, 201, created)
        self.key = created["key"]
        self.key_id = created["id"]
        self.base = "http://127.0.0.1:%d" % self.relay.port

    def codex_settings(self):
        """Codex as the README points it at the relay: a model provider speaking Responses, the key in
        the variable it names."""
        codex_home = os.path.join(self.home, ".codex")
        os.makedirs(codex_home, exist_ok=True)
        with open(os.path.join(codex_home, "config.toml"), "w") as f:
            f.write('model_provider = "orvanta"\n%s\n[analytics]\nenabled = false\n\n'
                    '[model_providers.orvanta]\nname = "Orvanta relay"\nbase_url = "%s/v1"\n'
                    'env_key = "ORVANTA_GATEWAY_KEY"\nwire_api = "responses"\n' % (CODEX_QUIET, self.base))
        return {"ORVANTA_GATEWAY_KEY": self.key, "CODEX_HOME": codex_home}

    def environment(self, extra):
        env = {"HOME": self.home, "PATH": os.pathsep.join([BIN, os.environ.get("PATH", "/usr/bin:/bin")]),
               "LANG": "C.UTF-8", "TERM": "dumb", "SHELL": shutil.which("bash") or "/bin/sh",
               "TMPDIR": os.environ.get("TMPDIR", "/tmp")}
        env.update(extra)
        return env

    def run_program(self, argv, env):
        done = subprocess.run(argv, cwd=self.project, env=self.environment(env), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=PROGRAM_TIMEOUT_S)
        self.assertEqual(done.returncode, 0, "exit %d\nstdout:\n%s\nstderr:\n%s"
                         % (done.returncode, done.stdout[-4000:], done.stderr[-4000:]))
        return done.stdout

    def lane_path(self, protocol):
        return [l for l in self.lanes if l["protocol"] == protocol][0]["endpoint"].split(
            str(self.upstream.port), 1)[1]

    def check_round_trip(self, protocol, output, result=RAN):
        """The provider asked for the tool once, got its result back, and its answer to that is what
        the program printed."""
        requests = self.upstream.requests_to(self.lane_path(protocol))
        with_result = [r for r in requests if result in json.dumps(r["body"])]
        self.assertTrue(with_result, "no request to the %s lane carried the tool's result" % protocol)
        self.assertIn("Answer from %s-up:" % [l for l in self.lanes if l["protocol"] == protocol][0]["id"], output)
        self.assertIn(result, output)

    def test_claude_code_runs_a_command_for_a_lane_of_each_protocol(self):
        self.serve(LANES)
        # Claude Code as the README points it at the relay: the gateway's root, a key, a lane as its model
        # (by --model for a lane of each protocol, and by its two model variables, as the README also gives).
        settings = dict(CLAUDE_QUIET, ANTHROPIC_BASE_URL=self.base, ANTHROPIC_API_KEY=self.key)
        runs = [(protocol, "--model", ["--model", LANE_OF[protocol]], {}) for protocol in PROTOCOLS] + [
            ("openai_chat", "environment", [], {"ANTHROPIC_MODEL": LANE_OF["openai_chat"],
                                                "ANTHROPIC_DEFAULT_HAIKU_MODEL": LANE_OF["openai_chat"]})]
        for protocol, chosen_by, argv, variables in runs:
            with self.subTest(lane=protocol, model=chosen_by):
                self.upstream.script(self.lane_path(protocol), Reply(
                    tool_call=("Bash", {"command": COMMAND, "description": "Print a number"}), until_tool_result=True))
                output = self.run_program([os.path.join(BIN, "claude"), "-p", "Run the command and tell me its output.",
                                           "--allowedTools", "Bash", "--debug"] + argv, dict(settings, **variables))
                self.check_round_trip(protocol, output)
                self.assert_no_api_error()

    def assert_no_api_error(self):
        # Claude Code tries a refused request again in another shape and still finishes: its
        # debug log tells whether the gateway took every request as sent.
        refused = [line for line in lines_of(os.path.join(self.home, ".claude", "debug", "*.txt"))
                   if "API error" in line]
        self.assertEqual(refused, [])

    def test_codex_runs_a_command_for_a_lane_of_each_protocol(self):
        # Codex offers namespaced tools and web_search here, which each lane must take.
        self.serve(LANES)
        settings = self.codex_settings()
        for protocol in PROTOCOLS:
            with self.subTest(lane=protocol):
                self.upstream.script(self.lane_path(protocol), Reply(
                    tool_call=("exec_command", {"cmd": COMMAND}), until_tool_result=True))
                output = self.run_program([os.path.join(BIN, "codex"), "exec", "--skip-git-repo-check",
                                           "--model", LANE_OF[protocol], "Run the command and tell me its output."],
                                          settings)
                self.check_round_trip(protocol, output)

    def test_codex_on_a_key_of_a_dollar_a_day_runs_a_command(self):
        # Codex sets no output limit, so each request may use all the room a 200,000-token lane has
        # after its input: near $3 at $15 a million output tokens, three times the key's daily limit,
        # for requests that cost a fraction of a cent. The key lets them in while its spend is below
        # the limit.
        for protocol in ("openai_responses", "openai_chat"):
            with self.subTest(lane=protocol):
                paid = lane(LANE_OF[protocol], protocol, context_window=200000, input_cost_per_million=3.0,
                            output_cost_per_million=15.0)
                self.serve([paid], limit_usd=1, reset_interval="daily")
                self.upstream.script(self.lane_path(protocol), Reply(
                    tool_call=("exec_command", {"cmd": COMMAND}), until_tool_result=True))
                output = self.run_program([os.path.join(BIN, "codex"), "exec", "--skip-git-repo-check",
                                           "--model", LANE_OF[protocol], "Run the command and tell me its output."],
                                          self.codex_settings())
                self.check_round_trip(protocol, output)
                # Every request was served, and the key's spend is what its ledger rows cost.
                status, keys, _ = self.relay.request("GET", "v1/router/api-keys", token=self.token)
                self.assertEqual(status, 200, keys)
                conn = sqlite3.connect(self.relay.db_path)
                try:
                    rows = conn.execute("SELECT status, cost_nanos FROM router_generations WHERE api_key_id = ?",
                                        (self.key_id,)).fetchall()
                finally:
                    conn.close()
                self.assertGreaterEqual(len(rows), 2, rows)
                self.assertEqual({status for status, _ in rows}, {"succeeded"}, rows)
                self.assertEqual(round(keys[0]["spent_usd"] * 1e9), sum(cost for _, cost in rows))
                self.assertLess(keys[0]["spent_usd"], 0.1)

    def test_codex_declaring_its_tools_in_the_input_runs_a_command_for_a_lane_of_each_protocol(self):
        # Codex's newest models get their tools in an `additional_tools` input item; the call to the
        # namespaced free-form `exec` must come back as that call, which Codex runs.
        for model, argv in ((CODEX_DEFAULT_MODEL, []), (CODEX_OFFERED_MODEL, ["--model", CODEX_OFFERED_MODEL])):
            for protocol in PROTOCOLS:
                with self.subTest(model=model, lane=protocol):
                    self.serve([lane(model, protocol, api_key_env="KEY_CODEX_LANE")])
                    self.upstream.script(self.lane_path(protocol), Reply(
                        tool_call=("functions__exec", {"input": CODE_MODE_PROGRAM}), until_tool_result=True))
                    output = self.run_program([os.path.join(BIN, "codex"), "exec", "--skip-git-repo-check"] + argv
                                              + ["Run the command and tell me its output."], self.codex_settings())
                    first = self.upstream.requests_to(self.lane_path(protocol))[0]["body"]
                    self.assertIn("functions__exec", json.dumps(first.get("tools")))
                    self.check_round_trip(protocol, output)

    def test_codex_applies_a_patch_for_a_lane_of_each_protocol(self):
        # For a model it knows Codex offers apply_patch as a free-form tool, with tool_search and
        # web_search; the lane's call must come back as the free-form call Codex runs.
        for protocol in PROTOCOLS:
            with self.subTest(lane=protocol):
                self.serve([lane(CODEX_MODEL, protocol, api_key_env="KEY_CODEX_LANE")])
                self.upstream.script(self.lane_path(protocol), Reply(
                    tool_call=("apply_patch", {"input": PATCH}), until_tool_result=True))
                target = os.path.join(self.project, "hello.txt")
                if os.path.exists(target):
                    os.remove(target)
                output = self.run_program([os.path.join(BIN, "codex"), "exec", "--skip-git-repo-check",
                                           "--sandbox", "workspace-write", "--model", CODEX_MODEL,
                                           "Add the file."], self.codex_settings())
                with open(target, encoding="utf-8") as f:
                    self.assertEqual(f.read(), "patched through the gateway\n")
                self.check_round_trip(protocol, output, result="Updated the following files:")


if __name__ == "__main__":
    unittest.main()
