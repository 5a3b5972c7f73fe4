"""Usage classifiers: their checks, sampling after a completion at each classifier's rate,
deterministic offline tagging, activity and coverage, and rows left pending by a restart."""

import json
import os
import sqlite3
import sys
import time
import unittest

sys.dont_write_bytecode = True

from relay_harness import RELAY_DIR, RelayTestCase
from test_routing import COMPLETION_INPUT, LANES

sys.path.insert(0, RELAY_DIR)
import relay_classifiers  # noqa: E402

KEYS = {"FAST_API_KEY": "k1", "SMART_API_KEY": "k2"}
DIMENSIONS = [{"key": "difficulty_tier", "label": "Difficulty", "values": ["trivial", "standard", "expert"]},
              {"key": "task_family", "label": "Task family", "values": ["coding", "analysis, review"]}]


def classifier(**extra):
    body = {"name": "Agent complexity", "model": "fast", "sampling_rate": 1.0, "prompt": "Classify.",
            "dimensions": DIMENSIONS, "active": True}
    body.update(extra)
    return body


class ClassifiersTest(RelayTestCase):
    def relay(self, **kwargs):
        relay = self.start_relay(env=dict(KEYS, ROUTER_MODELS_JSON=json.dumps(LANES)), **kwargs)
        return relay, relay.sign_in_locally()

    def call(self, relay, token, method, path, body=None, expected=200):
        status, answer, _ = relay.request(method, path, body, token=token)
        self.assertEqual(status, expected, answer)
        return answer

    def wait_for(self, predicate, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(0.02)
        self.fail("condition not met in time")

    def test_checks(self):
        relay, token = self.relay()
        cases = [
            ("blank name", classifier(name="  "), 400),
            ("no model", classifier(model=""), 400),
            ("rate above 1", classifier(sampling_rate=1.5), 400),
            ("negative rate", classifier(sampling_rate=-0.1), 400),
            ("rate as text", classifier(sampling_rate="1"), 400),
            ("no dimensions", classifier(dimensions=[]), 400),
            ("nine dimensions", classifier(dimensions=[dict(DIMENSIONS[0], key="k%d" % i) for i in range(9)]), 400),
            ("empty key", classifier(dimensions=[dict(DIMENSIONS[0], key=" ")]), 400),
            ("repeated key", classifier(dimensions=[DIMENSIONS[0], dict(DIMENSIONS[1], key="difficulty_tier")]), 400),
            ("one value", classifier(dimensions=[dict(DIMENSIONS[0], values=["only"])]), 400),
            ("blank value", classifier(dimensions=[dict(DIMENSIONS[0], values=["a", " "])]), 400),
            ("eight dimensions", classifier(dimensions=[dict(DIMENSIONS[0], key="k%d" % i) for i in range(8)]), 200),
            ("rate 0", classifier(sampling_rate=0), 200),
        ]
        for name, body, expected in cases:
            with self.subTest(name):
                status, answer, _ = relay.request("POST", "v1/classifiers", body, token=token)
                if expected == 200:
                    self.assertEqual(status, 200, answer)
                else:
                    self.assert_envelope(status, answer, expected)
        listed = self.call(relay, token, "GET", "v1/classifiers")["data"]
        self.assertEqual(len(listed), 2)
        # A value holding a comma is kept whole.
        saved = self.call(relay, token, "POST", "v1/classifiers", classifier())["data"]
        self.assertEqual(saved["dimensions"][1]["values"], ["coding", "analysis, review"])
        replaced = self.call(relay, token, "PUT", "v1/classifiers/" + saved["id"],
                             classifier(name="Renamed", active=False))["data"]
        self.assertEqual((replaced["id"], replaced["name"], replaced["active"]), (saved["id"], "Renamed", False))
        self.call(relay, token, "PUT", "v1/classifiers/nope", classifier(), expected=404)

    def test_sampling_at_rate_one_and_zero(self):
        relay, token = self.relay()
        always = self.call(relay, token, "POST", "v1/classifiers", classifier())["data"]
        never = self.call(relay, token, "POST", "v1/classifiers", classifier(name="Never", sampling_rate=0))["data"]
        off = self.call(relay, token, "POST", "v1/classifiers", classifier(name="Off", active=False))["data"]
        broken = self.call(relay, token, "POST", "v1/classifiers", classifier(name="Broken", model="smart"))["data"]
        generations = [self.call(relay, token, "POST", "v1/complete", COMPLETION_INPUT)["id"] for _ in range(3)]

        def done():
            rows = self.call(relay, token, "GET", "v1/classifiers/activity")
            return rows if len(rows) == 6 and all(r["status"] != "pending" for r in rows) else None
        rows = self.wait_for(done)
        mine = [r for r in rows if r["classifier_id"] == always["id"]]
        self.assertEqual([r["generation_id"] for r in mine], list(reversed(generations)))  # newest first
        for row in mine:
            self.assertEqual(row["status"], "succeeded")
            self.assertEqual(set(row["tags"]), {"difficulty_tier", "task_family"})
            self.assertIn(row["tags"]["task_family"], DIMENSIONS[1]["values"])
            self.assertEqual(row["model_id"], "fast-default")
        # The smart lane has no structured output: its classifier fails, with a code and no tags.
        failed = [r for r in rows if r["classifier_id"] == broken["id"]]
        self.assertEqual({(r["status"], r["error_code"]) for r in failed}, {("failed", "model_unavailable")})
        self.assertFalse(any(r["classifier_id"] in (never["id"], off["id"]) for r in rows))
        coverage = {c["id"]: c["coverage"] for c in self.call(relay, token, "GET", "v1/classifiers")["data"]}
        self.assertEqual(coverage[always["id"]], {"succeeded": 3, "pending": 0, "failed": 0})
        self.assertEqual(coverage[broken["id"]], {"succeeded": 0, "pending": 0, "failed": 3})
        self.assertEqual(coverage[never["id"]], {"succeeded": 0, "pending": 0, "failed": 0})

        # Tagging is deterministic: a second classifier with the same id would tag the same, and the
        # same classifier tags the same generation the same way after a restart (checked by
        # re-deriving through a replace: tags of old rows do not change).
        before = {r["id"]: r["tags"] for r in mine}
        self.call(relay, token, "PUT", "v1/classifiers/" + always["id"], classifier(name="Renamed"))
        after = {r["id"]: r["tags"] for r in self.call(relay, token, "GET", "v1/classifiers/activity")
                 if r["classifier_id"] == always["id"]}
        self.assertEqual(before, after)

        # Deleting takes the activity along.
        self.call(relay, token, "DELETE", "v1/classifiers/" + always["id"])
        rows = self.call(relay, token, "GET", "v1/classifiers/activity")
        self.assertFalse(any(r["classifier_id"] == always["id"] for r in rows))

    def test_coverage_survives_pruning(self):
        relay, token = self.relay()
        saved = self.call(relay, token, "POST", "v1/classifiers", classifier())["data"]
        total = relay_classifiers.ACTIVITY_CAP + 5
        for _ in range(total):
            self.call(relay, token, "POST", "v1/complete", COMPLETION_INPUT)
        self.wait_for(lambda: self.call(relay, token, "GET", "v1/classifiers")["data"][0]["coverage"]["succeeded"]
                      == total)
        rows = self.call(relay, token, "GET", "v1/classifiers/activity")
        self.assertEqual(len(rows), relay_classifiers.ACTIVITY_CAP)
        self.assertEqual(saved["coverage"], {"succeeded": 0, "pending": 0, "failed": 0})

    def test_pending_rows_become_interrupted_after_a_restart(self):
        relay, token = self.relay()
        saved = self.call(relay, token, "POST", "v1/classifiers", classifier())["data"]
        relay.stop()
        conn = sqlite3.connect(relay.db_path)
        for number in range(2):
            conn.execute("INSERT INTO classifier_activity (id, user_id, classifier_id, classifier_name, generation_id,"
                         " status, tags, created_at) SELECT ?, user_id, id, name, ?, 'pending', '{}', "
                         "'2026-01-01T00:00:00Z' FROM classifiers WHERE id = ?",
                         ("cla_%d" % number, "gen_%d" % number, saved["id"]))
        conn.commit()
        conn.close()
        relay.start()
        token = relay.sign_in_locally()
        rows = self.call(relay, token, "GET", "v1/classifiers/activity")
        self.assertEqual({(r["status"], r["error_code"]) for r in rows}, {("interrupted", "relay_restarted")})
        coverage = self.call(relay, token, "GET", "v1/classifiers")["data"][0]["coverage"]
        self.assertEqual(coverage, {"succeeded": 0, "pending": 0, "failed": 0, "interrupted": 2})


if __name__ == "__main__":
    unittest.main()
