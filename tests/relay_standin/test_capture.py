"""Terminal capture, run events, provider health and the command-line agent
status."""

import os
import sqlite3
import stat
import sys
import unittest

sys.dont_write_bytecode = True

from relay_harness import CLI_INFO, RelayTestCase, assert_shape


def chunk(seq, data, stream="output", ts="2026-01-31T09:15:02Z"):
    return {"seq": seq, "stream": stream, "data": data, "ts": ts}


class TerminalCaptureTest(RelayTestCase):
    def setUp(self):
        super().setUp()
        self.relay = self.start_relay()
        self.token = self.relay.sign_in_locally()

    def call(self, method, path, body=None, token=None):
        return self.relay.request(method, path, body, token=token or self.token)

    def new_session(self, source="desktop"):
        status, body, _ = self.call("POST", "v1/terminal/sessions", {"source": source})
        self.assertEqual(status, 201, body)
        assert_shape(self, body, {"id": str, "started_at": str})
        self.assertRegex(body["id"], r"^[A-Za-z0-9_-]+$")
        return body["id"]

    def chunks_of(self, session_id):
        status, body, _ = self.call("GET", "v1/terminal/sessions/%s" % session_id)
        self.assertEqual(status, 200, body)
        return body

    def test_resent_batches_are_stored_once(self):
        sid = self.new_session()
        path = "v1/terminal/sessions/%s/events" % sid
        status, body, _ = self.call("POST", path, {"chunks": [chunk(1, "$ ls\r\n", "input"), chunk(2, "a b\r\n")]})
        self.assertEqual(status, 200, body)
        self.assertEqual(body["accepted"], 2)
        self.assertIsInstance(body["accepted"], int)
        # The failed-batch case: 2 comes again together with newer chunks,
        # and a later batch arrives before an earlier one.
        self.call("POST", path, {"chunks": [chunk(2, "a b\r\n"), chunk(3, "")]})
        self.call("POST", path, {"chunks": [chunk(5, "five")]})
        self.call("POST", path, {"chunks": [chunk(4, "four"), chunk(2, "changed?")]})
        session = self.chunks_of(sid)
        self.assertEqual([c["seq"] for c in session["chunks"]], [1, 2, 3, 4, 5])
        self.assertEqual(session["chunks"][1]["data"], "a b\r\n")
        self.assertEqual(session["chunks"][0], chunk(1, "$ ls\r\n", "input"))
        self.assertEqual(session["chunks"][2]["data"], "")
        self.assertEqual(session["source"], "desktop")
        self.assertIsNone(session["ended_at"])

    def test_end_is_idempotent_and_later_chunks_are_kept(self):
        sid = self.new_session("orchestrator:claude")
        self.call("POST", "v1/terminal/sessions/%s/events" % sid, {"chunks": [chunk(1, "prompt", "input")]})
        status, first, _ = self.call("POST", "v1/terminal/sessions/%s/end" % sid)
        self.assertEqual(status, 200)
        status, second, _ = self.call("POST", "v1/terminal/sessions/%s/end" % sid)
        self.assertEqual(status, 200)
        self.assertEqual(first["ended_at"], second["ended_at"])
        status, _, _ = self.call("POST", "v1/terminal/sessions/%s/events" % sid,
                                 {"chunks": [chunk(2, "output after the end \ufffd")]})
        self.assertEqual(status, 200)
        session = self.chunks_of(sid)
        self.assertEqual([c["data"] for c in session["chunks"]], ["prompt", "output after the end \ufffd"])
        self.assertEqual(session["ended_at"], first["ended_at"])

    def test_unknown_or_foreign_sessions_are_not_found(self):
        sid = self.new_session()
        self.relay.request("POST", "v1/auth/request-code", {"email": "b@example.com"})
        other = self.relay.request("POST", "v1/auth/verify-code", {
            "email": "b@example.com", "code": self.relay.read_code("b@example.com")})[1]["token"]
        for token, session_id in ((self.token, "ts_missing"), (other, sid)):
            for method, suffix, body in (("POST", "/events", {"chunks": [chunk(1, "x")]}), ("POST", "/end", None),
                                         ("GET", "", None)):
                with self.subTest(session=session_id, suffix=suffix):
                    status, answer, _ = self.call(method, "v1/terminal/sessions/%s%s" % (session_id, suffix),
                                                  body, token=token)
                    self.assert_envelope(status, answer, 404)

    def test_malformed_chunks_are_refused_whole(self):
        sid = self.new_session()
        path = "v1/terminal/sessions/%s/events" % sid
        bad = [
            {},
            {"chunks": "x"},
            {"chunks": [chunk(1, "ok"), {"seq": 2, "stream": "output", "data": "no ts"}]},
            {"chunks": [chunk("1", "seq as text")]},
            {"chunks": [chunk(1, "x", stream="stderr")]},
            {"chunks": [chunk(1, "x", ts="yesterday")]},
            {"chunks": [chunk(True, "bool seq")]},
        ]
        for body in bad:
            with self.subTest(body=body):
                status, answer, _ = self.call("POST", path, body)
                self.assert_envelope(status, answer, 400)
        self.assertEqual(self.chunks_of(sid)["chunks"], [])
        status, answer, _ = self.call("POST", "v1/terminal/sessions", {})
        self.assert_envelope(status, answer, 400)

    def test_run_events_are_stored_and_read_back(self):
        event = {"run_id": "9F1C2A3B-0000-4000-8000-000000000001", "name": "codex · plan only", "type": "started",
                 "tokens": 0, "cost_usd": 0, "detail": "Started from the Orvanta orchestrator"}
        status, body, _ = self.call("POST", "v1/events", event)
        self.assertEqual((status, body), (200, {"accepted": True}))
        self.call("POST", "v1/events", dict(event, type="finished", detail="Local CLI run completed"))
        self.call("POST", "v1/events", dict(event, run_id="other"))
        status, events, _ = self.call("GET", "v1/events?run_id=%s" % event["run_id"])
        self.assertEqual(status, 200)
        self.assertEqual([e["type"] for e in events], ["started", "finished"])
        self.assertEqual(events[0]["cost_usd"], 0.0)
        self.assertEqual(events[0]["detail"], "Started from the Orvanta orchestrator")
        for bad in (dict(event, tokens=1.5), dict(event, cost_usd="0"), {k: v for k, v in event.items() if k != "detail"}):
            with self.subTest(bad=bad):
                status, answer, _ = self.call("POST", "v1/events", bad)
                self.assert_envelope(status, answer, 400)

    def test_provider_health_is_a_moving_average(self):
        def report(success):
            status, body, _ = self.call("POST", "v1/router/health",
                                        {"provider": "anthropic-subscription", "success": success, "latency_ms": 1200})
            self.assertEqual(status, 200, body)
            assert_shape(self, body, {"provider": str, "health": float})
            self.assertEqual(body["provider"], "anthropic-subscription")
            return body["health"]

        after_failure = report(False)
        self.assertLess(after_failure, 1.0)
        self.assertGreater(after_failure, 0.0)
        after_success = report(True)
        self.assertGreater(after_success, after_failure)
        self.assertLessEqual(after_success, 1.0)
        status, catalog, _ = self.call("GET", "v1/router/catalog")
        self.assertAlmostEqual(catalog["provider_health"]["anthropic-subscription"], after_success)


class CliStatusTest(RelayTestCase):
    def test_installed_and_signed_in_follow_path_and_home(self):
        relay_probe = self.start_relay()
        # A fake claude on the relay's PATH with its configuration folder;
        # codex is absent.
        fake = os.path.join(relay_probe.bin_dir, "claude")
        with open(fake, "w") as handle:
            handle.write("#!/bin/sh\nexit 0\n")
        os.chmod(fake, stat.S_IRWXU)
        token = relay_probe.sign_in_locally()
        status, body, _ = relay_probe.request("GET", "v1/cli/status", token=token)
        self.assertEqual(status, 200)
        assert_shape(self, body, {"claude": CLI_INFO, "codex": CLI_INFO})
        self.assertEqual(body["claude"]["installed"], True)
        self.assertEqual(body["claude"]["authenticated"], False)
        self.assertEqual(body["codex"]["installed"], False)

        os.makedirs(os.path.join(relay_probe.home, ".claude"))
        os.makedirs(os.path.join(relay_probe.home, ".codex"))
        sid = relay_probe.request("POST", "v1/terminal/sessions", {"source": "orchestrator:claude"}, token=token)[1]["id"]
        relay_probe.request("POST", "v1/terminal/sessions/%s/events" % sid,
                            {"chunks": [chunk(1, "x" * 400, "input"), chunk(2, "y" * 400)]}, token=token)
        relay_probe.request("POST", "v1/terminal/sessions", {"source": "desktop"}, token=token)
        body = relay_probe.request("GET", "v1/cli/status", token=token)[1]
        self.assertEqual(body["claude"], {"installed": True, "authenticated": True, "tokens_today": 200,
                                          "messages_today": 1})
        # A folder alone does not make an agent signed in.
        self.assertEqual(body["codex"], {"installed": False, "authenticated": False, "tokens_today": 0,
                                         "messages_today": 0})

    def test_todays_tokens_follow_stored_chunks_across_restarts(self):
        relay = self.start_relay()
        token = relay.sign_in_locally()
        db_path = relay.db_path

        def scanned_chars():
            with sqlite3.connect(db_path) as conn:
                return conn.execute(
                    "SELECT COALESCE(SUM(LENGTH(c.data)), 0) FROM terminal_sessions s JOIN terminal_chunks c "
                    "ON c.session_id = s.id WHERE s.source = 'orchestrator:codex'").fetchone()[0]

        def tokens_today(relay, token):
            return relay.request("GET", "v1/cli/status", token=token)[1]["codex"]["tokens_today"]

        def append(relay, token, sid, chunks):
            status, body, _ = relay.request("POST", "v1/terminal/sessions/%s/events" % sid, {"chunks": chunks},
                                            token=token)
            self.assertEqual(status, 200, body)

        first = relay.request("POST", "v1/terminal/sessions", {"source": "orchestrator:codex"}, token=token)[1]["id"]
        second = relay.request("POST", "v1/terminal/sessions", {"source": "orchestrator:codex"}, token=token)[1]["id"]
        other = relay.request("POST", "v1/terminal/sessions", {"source": "desktop"}, token=token)[1]["id"]
        append(relay, token, first, [chunk(1, "é" * 301), chunk(2, "\x1b[31m" + "z" * 99)])
        append(relay, token, first, [chunk(2, "\x1b[31m" + "z" * 99), chunk(3, "♥" * 17)])  # seq 2 sent again
        append(relay, token, second, [chunk(1, "b" * 1000), chunk(1, "c" * 5000)])  # the first of a seq is kept
        append(relay, token, other, [chunk(1, "d" * 4000)])
        self.assertEqual(scanned_chars(), 301 + 104 + 17 + 1000)
        self.assertEqual(tokens_today(relay, token), scanned_chars() // 4)

        # A database from before the totals: they are counted once from its chunks.
        relay.stop()
        with sqlite3.connect(db_path) as conn:
            conn.execute("DROP TRIGGER terminal_chunks_count_chars")
            conn.execute("DROP TABLE terminal_session_chars")
        relay = self.start_relay()
        token = relay.sign_in_locally()
        self.assertEqual(tokens_today(relay, token), scanned_chars() // 4)
        append(relay, token, second, [chunk(2, "e" * 400)])
        self.assertEqual(tokens_today(relay, token), scanned_chars() // 4)

        # An ordinary restart counts nothing twice.
        relay.stop()
        relay = self.start_relay()
        token = relay.sign_in_locally()
        self.assertEqual(tokens_today(relay, token), (301 + 104 + 17 + 1000 + 400) // 4)


if __name__ == "__main__":
    unittest.main()
