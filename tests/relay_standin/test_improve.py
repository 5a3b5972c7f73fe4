"""Improve: mining captured terminal input into suggestions, their states,
apply and undo records, settings and the home screen's open count."""

import calendar
import json
import sqlite3
import sys
import time
import unittest

sys.dont_write_bytecode = True

from relay_harness import RELAY_DIR, SNAPSHOT, RelayTestCase, StreamReader, assert_shape

sys.path.insert(0, RELAY_DIR)
from relay.capture import improve_mining  # noqa: E402  (the line rebuilding is tested directly too)
sys.path.remove(RELAY_DIR)

PROCESSING = {"sessions": int, "sessions_processed": int, "sessions_pending": int, "turns_observed": int,
              "signals_found": int, "?last_scan_at": str, "automatic": bool, "cadence_hours": int,
              "?next_run_at": str}
TARGET = {"agent": str, "path": str, "artifact": str}
EVIDENCE = {"session_id": str, "turn_index": int, "agent": str, "kinds": [str], "excerpt": str, "observed_at": str}
APPLICATION = {"id": str, "suggestion_id": str, "agent": str, "artifact": str, "path": str, "resolved_path": str,
               "inserted_text": str, "content_sha256": str, "created_file": bool, "applied_at": str,
               "?undone_at": str}
SUGGESTION = {"id": str, "kind": str, "artifact": str, "title": str, "detail": str, "body": str, "slug": str,
              "terms": [str], "patterns": [str], "agents": [str], "targets": [TARGET], "evidence": [EVIDENCE],
              "turn_count": int, "session_count": int, "status": str, "stored_status": str,
              "?snoozed_until": str, "stale": bool, "section": str, "applications": [APPLICATION],
              "applied": bool, "created_at": str, "updated_at": str, "last_seen_at": str}
SUGGESTION_LIST = {"suggestions": [SUGGESTION], "counts": ("map", int), "total": int, "window_days": int,
                   "processing": PROCESSING}
SCAN_RESULT = {"sessions_scanned": int, "turns_observed": int, "signals_found": int, "suggestions_found": int,
               "scanned_at": str, "processing": PROCESSING}
SETTINGS = {"automatic": bool, "cadence_hours": int, "?last_run_at": str, "?next_run_at": str,
            "open_suggestions": int}

NOW_TS = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
HASH = "ab" * 32


class RebuildTurnsTest(unittest.TestCase):
    def test_edited_and_pasted_input(self):
        cases = [
            ("plain line", "use tabs\r", ["use tabs"]),
            ("line feed also ends a turn", "a\nb\r", ["a", "b"]),
            ("backspace (DEL and BS)", "tabz\x7fs\r", ["tabs"]),
            ("backspace at the start does nothing", "\x7f\x08ok\r", ["ok"]),
            ("cursor keys and delete", "helo\x1b[D\x1b[Dl\x1b[C\x1b[3~\r", ["hell"]),
            ("home and end", "bc\x1b[Ha\x1b[Fd\r", ["abcd"]),
            ("Ctrl-C discards the line", "rm -rf\x03ls\r", ["ls"]),
            ("Ctrl-U discards the line", "oops\x15fine\r", ["fine"]),
            ("Ctrl-W drops a word", "one two\x17three\r", ["one three"]),
            ("bracketed paste stays inline", "see \x1b[200~line 1\r\nline 2\x1b[201~ here\r",
             ["see line 1\n\nline 2 here"]),
            ("emulator replies are not typing", "\x1b[12;40R\x1b]11;rgb:ffff/ffff/ffff\x1b\\\x1b[?1;2cyes\x1b[I\r",
             ["yes"]),
            ("function keys and SS3 arrows", "\x1bOPa\x1b[15~b\x1bOAc\r", ["abc"]),
            ("empty Enter is an empty turn", "\r\r", ["", ""]),
            ("an unfinished line is not a turn", "done\rnot yet", ["done"]),
            ("multi-byte text", "caf\u00e9 \u2014 \u4e2d\u6587\r", ["caf\u00e9 \u2014 \u4e2d\u6587"]),
        ]
        for name, typed, turns in cases:
            with self.subTest(name):
                self.assertEqual(improve_mining.rebuild_turns(typed), turns)

    def test_a_cut_escape_sequence_waits_for_its_end(self):
        turns, rest = improve_mining.split_turns("ok\r\x1b[20")
        self.assertEqual([t for t, _ in turns], ["ok"])
        self.assertEqual(rest, 3)
        self.assertEqual(improve_mining.rebuild_turns("ok\r\x1b[20" + "0~x\x1b[201~\r"), ["ok", "x"])

    def test_secrets_are_masked(self):
        cases = [
            "use the key sk-live1234567890abcdefghij please",
            "export API_KEY=hunter2-but-long",
            "curl -H 'Authorization: Bearer abcdefghijklmnopqrstuvwxyz012345'",
            "token ghp_ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789",
            "aws AKIAIOSFODNN7EXAMPLE",
            "db postgres://user:s3cretpass@host/db",
            "password: correct-horse",
        ]
        secrets = ["sk-live1234567890abcdefghij", "hunter2-but-long", "abcdefghijklmnopqrstuvwxyz012345",
                   "ghp_ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", "AKIAIOSFODNN7EXAMPLE", "s3cretpass",
                   "correct-horse"]
        for text, secret in zip(cases, secrets):
            with self.subTest(text):
                masked = improve_mining.mask_secrets(text)
                self.assertNotIn(secret, masked)
                self.assertIn("[redacted]", masked)
        self.assertEqual(improve_mining.mask_secrets("use tabs, not spaces"), "use tabs, not spaces")


class ImproveRelayTest(RelayTestCase):
    def setUp(self):
        super().setUp()
        self.relay = self.start_relay()
        self.token = self.relay.sign_in_locally()
        self.seqs = {}

    def call(self, method, path, body=None, expect=200):
        status, answer, _ = self.relay.request(method, path, body, token=self.token)
        self.assertEqual(status, expect, answer)
        return answer

    def session(self, source="orchestrator:claude"):
        return self.call("POST", "v1/terminal/sessions", {"source": source}, expect=201)["id"]

    def send(self, session_id, *inputs, ts=NOW_TS, stream="input", seq=None):
        chunks = []
        for data in inputs:
            number = self.seqs.get(session_id, 0) + 1 if seq is None else seq
            self.seqs[session_id] = max(self.seqs.get(session_id, 0), number)
            chunks.append({"seq": number, "stream": stream, "data": data, "ts": ts})
        self.call("POST", "v1/terminal/sessions/%s/events" % session_id, {"chunks": chunks})

    def scan(self, force=False):
        result = self.call("POST", "v1/improve/scan", {"force": force})
        assert_shape(self, result, SCAN_RESULT)
        return result

    def suggestions(self, include_dismissed=True, limit=20):
        answer = self.call("GET", "v1/improve/suggestions?include_dismissed=%s&limit=%d"
                           % ("true" if include_dismissed else "false", limit))
        assert_shape(self, answer, SUGGESTION_LIST)
        return answer

    def db(self):
        conn = sqlite3.connect(self.relay.db_path, timeout=10, isolation_level=None)
        self.addCleanup(conn.close)
        return conn

    def two_sessions_with_the_same_correction(self):
        first = self.session()
        self.send(first, "ls\r", "no, use ta", "bz\x7fs for indentation not spaces\r")
        second = self.session("orchestrator:codex")
        self.send(second, "fix the build\r", "I said use tabs for indentation, not spaces!!\r")
        return first, second

    def test_one_correction_in_two_sessions_is_one_suggestion(self):
        first, second = self.two_sessions_with_the_same_correction()
        result = self.scan()
        self.assertEqual(result["sessions_scanned"], 2)
        self.assertEqual(result["turns_observed"], 4)
        self.assertEqual(result["signals_found"], 2)
        self.assertEqual(result["suggestions_found"], 1)
        self.assertEqual(result["processing"]["sessions_pending"], 0)
        self.assertEqual(result["processing"]["sessions_processed"], 2)

        listing = self.suggestions()
        self.assertEqual(len(listing["suggestions"]), 1)
        self.assertEqual(listing["counts"], {"open": 1, "snoozed": 0, "dismissed": 0})
        suggestion = listing["suggestions"][0]
        self.assertEqual(suggestion["session_count"], 2)
        self.assertEqual(suggestion["turn_count"], 2)
        self.assertEqual(suggestion["status"], "open")
        self.assertEqual(suggestion["artifact"], "rule")
        self.assertEqual(suggestion["body"], "- Use tabs for indentation not spaces.")
        self.assertEqual(suggestion["section"], "## Rules")
        self.assertEqual(suggestion["agents"], ["claude", "codex"])
        self.assertEqual(suggestion["targets"], [
            {"agent": "claude", "path": "CLAUDE.md", "artifact": "rule"},
            {"agent": "codex", "path": "AGENTS.md", "artifact": "rule"},
            {"agent": "claude", "path": ".claude/skills/%s/SKILL.md" % suggestion["slug"], "artifact": "skill"},
        ])
        self.assertRegex(suggestion["slug"], r"^[a-z0-9]+(-[a-z0-9]+)*$")
        self.assertEqual({(e["session_id"], e["turn_index"]) for e in suggestion["evidence"]},
                         {(first, 1), (second, 1)})
        excerpts = {e["session_id"]: e["excerpt"] for e in suggestion["evidence"]}
        self.assertEqual(excerpts[first], "no, use tabs for indentation not spaces")
        self.assertFalse(suggestion["stale"])

        # The id is stable: a relay that reads the same sessions afresh names it the same way.
        self.scan(force=True)
        self.assertEqual([s["id"] for s in self.suggestions()["suggestions"]], [suggestion["id"]])

    def test_one_session_gives_no_suggestion(self):
        sid = self.session()
        self.send(sid, "no, use tabs for indentation not spaces\r", "no, use tabs for indentation not spaces\r")
        result = self.scan()
        self.assertEqual(result["signals_found"], 2)
        self.assertEqual(result["suggestions_found"], 0)
        listing = self.suggestions()
        self.assertEqual(listing["suggestions"], [])
        self.assertEqual(listing["total"], 0)

    def test_a_rescan_reads_only_what_is_new(self):
        first, second = self.two_sessions_with_the_same_correction()
        self.scan()
        before = self.suggestions()
        again = self.scan()
        self.assertEqual((again["sessions_scanned"], again["turns_observed"], again["signals_found"],
                          again["suggestions_found"]), (0, 0, 0, 0))
        self.assertEqual(self.suggestions()["suggestions"][0]["turn_count"], before["suggestions"][0]["turn_count"])

        # A turn typed across two scans is read once, whole, and output alone is nothing new to read.
        self.send(first, "please, use tabs for ind")
        self.scan()
        self.send(first, "entation, never spaces\r")
        self.send(first, "output only", stream="output")
        result = self.scan()
        self.assertEqual((result["sessions_scanned"], result["turns_observed"], result["signals_found"]), (1, 1, 1))
        suggestion = self.suggestions()["suggestions"][0]
        self.assertEqual(suggestion["turn_count"], 3)
        newest = [e for e in suggestion["evidence"] if e["turn_index"] == 2]
        self.assertEqual(newest[0]["excerpt"], "please, use tabs for indentation, never spaces")
        self.assertEqual(self.scan()["sessions_scanned"], 0)

    def test_a_missing_chunk_is_waited_for(self):
        first, second = self.two_sessions_with_the_same_correction()
        self.scan()
        gap = self.seqs[first] + 1
        self.send(first, "again: use tabs for indentation not spaces\r", seq=gap + 1)
        self.assertEqual(self.scan()["turns_observed"], 0)
        self.send(first, "no, ", seq=gap)
        result = self.scan()
        self.assertEqual(result["turns_observed"], 1)
        evidence = self.suggestions()["suggestions"][0]["evidence"]
        self.assertIn("no, again: use tabs for indentation not spaces", [e["excerpt"] for e in evidence])

    def test_an_ended_session_is_read_past_a_gap(self):
        sid = self.session()
        self.send(sid, "no, use tabs for indentation not spaces\r", seq=2)
        self.assertEqual(self.scan()["turns_observed"], 1, "the first chunk read is where a session starts")
        self.send(sid, "no, use tabs for indentation not spaces\r", seq=5)
        self.assertEqual(self.scan()["turns_observed"], 0)
        self.call("POST", "v1/terminal/sessions/%s/end" % sid, {})
        self.assertEqual(self.scan()["turns_observed"], 1)

    def test_chunk_times_that_go_back_keep_the_typed_order(self):
        first = self.session()
        self.send(first, "no, use tabs ", ts="2026-01-31T09:15:05Z")
        self.send(first, "for indentation ", ts="2026-01-31T09:15:01Z")
        self.send(first, "not spaces\r", ts="2026-01-31T09:15:05Z")
        second = self.session()
        self.send(second, "no, use tabs for indentation not spaces\r")
        self.scan()
        evidence = {e["session_id"]: e for e in self.suggestions()["suggestions"][0]["evidence"]}
        self.assertEqual(evidence[first]["excerpt"], "no, use tabs for indentation not spaces")
        self.assertEqual(evidence[first]["observed_at"], "2026-01-31T09:15:05Z")

    def test_states_and_transitions(self):
        self.two_sessions_with_the_same_correction()
        other_a, other_b = self.session(), self.session()
        self.send(other_a, "always run the linter before committing\r")
        self.send(other_b, "make sure you run the linter before committing\r")
        self.scan()
        listing = self.suggestions()
        self.assertEqual(listing["counts"]["open"], 2)
        tabs = next(s for s in listing["suggestions"] if "tabs" in s["body"])
        lint = next(s for s in listing["suggestions"] if "linter" in s["body"])

        dismissed = self.call("POST", "v1/improve/suggestions/%s/dismiss" % tabs["id"], {})
        assert_shape(self, dismissed, SUGGESTION)
        self.assertEqual((dismissed["status"], dismissed["stored_status"]), ("dismissed", "dismissed"))
        hidden = self.suggestions(include_dismissed=False)
        self.assertEqual([s["id"] for s in hidden["suggestions"]], [lint["id"]])
        self.assertEqual(hidden["counts"], {"open": 1, "snoozed": 0, "dismissed": 1})

        # New evidence does not bring a dismissed suggestion back.
        third = self.session()
        self.send(third, "no! use tabs for indentation not spaces\r")
        self.scan()
        again = next(s for s in self.suggestions()["suggestions"] if s["id"] == tabs["id"])
        self.assertEqual((again["status"], again["session_count"]), ("dismissed", 3))

        reopened = self.call("POST", "v1/improve/suggestions/%s/reopen" % tabs["id"], {})
        self.assertEqual(reopened["status"], "open")

        for days in (0, 366, -1):
            status, body, _ = self.relay.request("POST", "v1/improve/suggestions/%s/snooze" % tabs["id"],
                                                 {"days": days}, token=self.token)
            self.assert_envelope(status, body, 400)
        snoozed = self.call("POST", "v1/improve/suggestions/%s/snooze" % tabs["id"], {"days": 7})
        self.assertEqual(snoozed["status"], "snoozed")
        until = calendar.timegm(time.strptime(snoozed["snoozed_until"], "%Y-%m-%dT%H:%M:%SZ"))
        self.assertAlmostEqual(until, time.time() + 7 * 86400, delta=120)
        self.assertEqual(self.suggestions()["counts"], {"open": 1, "snoozed": 1, "dismissed": 0})

        # The snooze's time passes: open again.
        self.db().execute("UPDATE improve_clusters SET snoozed_until_epoch = ? WHERE id = ?",
                          (time.time() - 1, tabs["id"]))
        back = next(s for s in self.suggestions()["suggestions"] if s["id"] == tabs["id"])
        self.assertEqual(back["status"], "open")
        self.assertNotIn("snoozed_until", back)

        # Counts cover every status whatever the limit.
        self.call("POST", "v1/improve/suggestions/%s/dismiss" % lint["id"], {})
        limited = self.suggestions(limit=1)
        self.assertEqual(len(limited["suggestions"]), 1)
        self.assertEqual(limited["counts"], {"open": 1, "snoozed": 0, "dismissed": 1})
        self.assertEqual(limited["total"], 2)

        for action in ("dismiss", "reopen", "draft", "apply"):
            status, body, _ = self.relay.request("POST", "v1/improve/suggestions/nope/%s" % action, {},
                                                 token=self.token)
            self.assert_envelope(status, body, 404)

    def test_old_evidence_is_stale(self):
        for _ in range(2):
            sid = self.session()
            self.send(sid, "no, use tabs for indentation not spaces\r", ts="2020-01-01T00:00:00Z")
        self.scan()
        suggestion = self.suggestions()["suggestions"][0]
        self.assertTrue(suggestion["stale"])
        self.assertEqual(suggestion["last_seen_at"], "2020-01-01T00:00:00Z")
        self.assertEqual(suggestion["evidence"][0]["observed_at"], "2020-01-01T00:00:00Z")

    def test_apply_and_undo_records(self):
        self.two_sessions_with_the_same_correction()
        self.scan()
        suggestion = self.suggestions()["suggestions"][0]
        apply_path = "v1/improve/suggestions/%s/apply" % suggestion["id"]
        body = {"agent": "claude", "path": "CLAUDE.md", "resolved_path": "/p/CLAUDE.md",
                "inserted_text": "- Use tabs.", "content_sha256": HASH, "created_file": True}

        bad = [
            dict(body, content_sha256="AB" * 32),
            dict(body, content_sha256="ab" * 31),
            dict(body, path="OTHER.md"),
            dict(body, agent="codex"),
            {k: v for k, v in body.items() if k != "created_file"},
        ]
        for request in bad:
            status, answer, _ = self.relay.request("POST", apply_path, request, token=self.token)
            self.assert_envelope(status, answer, 400)

        applied = self.call("POST", apply_path, body)
        assert_shape(self, applied, SUGGESTION)
        self.assertTrue(applied["applied"])
        self.assertEqual(len(applied["applications"]), 1)
        application = applied["applications"][0]
        self.assertEqual({k: application[k] for k in body}, body)
        self.assertEqual(application["artifact"], "rule")
        self.assertEqual(application["suggestion_id"], suggestion["id"])
        self.assertNotIn("undone_at", application)

        # The same live apply sent twice is one application; another target is another.
        self.assertEqual(len(self.call("POST", apply_path, body)["applications"]), 1)
        skill = suggestion["targets"][2]
        with_skill = self.call("POST", apply_path, dict(body, agent=skill["agent"], path=skill["path"],
                                                         created_file=False))
        self.assertEqual([a["artifact"] for a in with_skill["applications"]], ["rule", "skill"])

        undone = self.call("POST", "v1/improve/applications/%s/undo" % application["id"], {})
        assert_shape(self, undone, APPLICATION)
        self.assertIn("undone_at", undone)
        self.assertEqual(self.call("POST", "v1/improve/applications/%s/undo" % application["id"], {}), undone)
        status, answer, _ = self.relay.request("POST", "v1/improve/applications/app_unknown/undo", {},
                                               token=self.token)
        self.assert_envelope(status, answer, 404)

        # After an undo the same write can be reported again as a new application.
        again = self.call("POST", apply_path, body)
        self.assertEqual(len(again["applications"]), 3)
        self.assertEqual(sum(1 for a in again["applications"] if "undone_at" not in a), 2)

    def test_draft_is_deterministic(self):
        self.two_sessions_with_the_same_correction()
        self.scan()
        suggestion = self.suggestions()["suggestions"][0]
        path = "v1/improve/suggestions/%s/draft" % suggestion["id"]
        draft = self.call("POST", path, {})
        assert_shape(self, draft, {"suggestion_id": str, "title": str, "body": str, "section": str, "?model": str})
        self.assertEqual(draft["suggestion_id"], suggestion["id"])
        self.assertEqual(draft["section"], suggestion["section"])
        self.assertTrue(draft["body"].startswith("- "))
        self.assertEqual(self.call("POST", path, {}), draft)

    def test_no_secret_reaches_an_excerpt(self):
        for _ in range(2):
            sid = self.session()
            self.send(sid, "no, never paste the key sk-abcdefghijklmnop1234567890 into config files\r")
        self.scan()
        suggestion = self.suggestions()["suggestions"][0]
        text = json.dumps(suggestion)
        self.assertNotIn("sk-abcdefghijklmnop1234567890", text)
        self.assertIn("[redacted]", suggestion["evidence"][0]["excerpt"])

    def test_settings_and_the_automatic_scan(self):
        settings = self.call("GET", "v1/improve/settings")
        assert_shape(self, settings, SETTINGS)
        self.assertEqual((settings["automatic"], settings["open_suggestions"]), (False, 0))
        self.assertNotIn("next_run_at", settings)

        for body in ({"cadence_hours": 5}, {"cadence_hours": "6"}, {"automatic": "yes"}):
            status, answer, _ = self.relay.request("POST", "v1/improve/settings", body, token=self.token)
            self.assert_envelope(status, answer, 400)
        for hours in (1, 6, 12, 24):
            self.assertEqual(self.call("POST", "v1/improve/settings", {"cadence_hours": hours})["cadence_hours"], hours)
        self.assertFalse(self.call("POST", "v1/improve/settings", {})["automatic"])

        self.two_sessions_with_the_same_correction()
        turned_on = self.call("POST", "v1/improve/settings", {"automatic": True})
        self.assertTrue(turned_on["automatic"])
        self.assertEqual(turned_on["cadence_hours"], 24)
        # Turning it on reads what is waiting without a press of "process now".
        deadline = time.monotonic() + 20
        while True:
            listing = self.suggestions()
            if listing["processing"]["sessions_pending"] == 0 and listing["suggestions"]:
                break
            self.assertLess(time.monotonic(), deadline, "the automatic scan did not run")
            time.sleep(0.05)
        processing = listing["processing"]
        self.assertTrue(processing["automatic"])
        self.assertIn("last_scan_at", processing)
        after = self.call("GET", "v1/improve/settings")
        self.assertEqual(after["open_suggestions"], 1)
        self.assertIn("last_run_at", after)
        next_run = calendar.timegm(time.strptime(after["next_run_at"], "%Y-%m-%dT%H:%M:%SZ"))
        self.assertAlmostEqual(next_run, time.time() + 24 * 3600, delta=120)

        off = self.call("POST", "v1/improve/settings", {"automatic": False})
        self.assertFalse(off["automatic"])
        self.assertNotIn("next_run_at", off)

    def test_the_home_snapshot_counts_open_suggestions_and_is_pushed(self):
        reader = StreamReader(self.relay, self.token)
        self.addCleanup(reader.close)
        first = reader.next_snapshot()
        assert_shape(self, first, SNAPSHOT)
        self.assertEqual(first["open_suggestions"], 0)

        self.two_sessions_with_the_same_correction()
        self.scan()
        self.assertEqual(reader.next_snapshot()["open_suggestions"], 1)

        suggestion = self.suggestions()["suggestions"][0]
        self.call("POST", "v1/improve/suggestions/%s/snooze" % suggestion["id"], {"days": 1})
        self.assertEqual(reader.next_snapshot()["open_suggestions"], 0)
        self.call("POST", "v1/improve/suggestions/%s/reopen" % suggestion["id"], {})
        self.assertEqual(reader.next_snapshot()["open_suggestions"], 1)

        # A snooze that runs out is pushed by the relay itself (the settings call only wakes its
        # scheduler instead of waiting for the next tick).
        self.call("POST", "v1/improve/suggestions/%s/snooze" % suggestion["id"], {"days": 1})
        self.assertEqual(reader.next_snapshot()["open_suggestions"], 0)
        self.db().execute("UPDATE improve_clusters SET snoozed_until_epoch = ? WHERE id = ?",
                          (time.time() - 1, suggestion["id"]))
        self.call("POST", "v1/improve/settings", {})
        self.assertEqual(reader.next_snapshot()["open_suggestions"], 1)
        self.assertEqual(self.suggestions()["suggestions"][0]["stored_status"], "open")

        # Written down: no longer a thing worth writing down; undone: it is again.
        applied = self.call("POST", "v1/improve/suggestions/%s/apply" % suggestion["id"],
                            {"agent": "claude", "path": "CLAUDE.md", "resolved_path": "/p/CLAUDE.md",
                             "inserted_text": "- x", "content_sha256": HASH, "created_file": False})
        self.assertEqual(reader.next_snapshot()["open_suggestions"], 0)
        self.call("POST", "v1/improve/applications/%s/undo" % applied["applications"][0]["id"], {})
        self.assertEqual(reader.next_snapshot()["open_suggestions"], 1)


if __name__ == "__main__":
    unittest.main()
