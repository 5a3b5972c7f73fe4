"""The review queue: event-stream framing, verdicts pushed to every
subscriber, 409/404, slow and vanished subscribers."""

import json
import os
import re
import shutil
import socket
import sys
import threading
import tempfile
import time
import types
import unittest

sys.dont_write_bytecode = True

from relay_harness import RELAY_DIR, INTERRUPT, SNAPSHOT, RelayTestCase, StreamReader, assert_shape, wait_until

WHOLE_SECOND_UTC = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$")


def interrupt_body(**overrides):
    body = {"run_id": "run-1", "run_name": "claude · plan only", "kind": "approval",
            "prompt": "Delete the branch?", "options": ["Approve", "Reject"]}
    body.update(overrides)
    return body


def verdict_body(kind="approve", reply="Approve"):
    body = {"verdict": kind, "source": "desktop", "decided_at": "2026-01-31T09:15:02Z"}
    if reply is not None:
        body["reply"] = reply
    return body


class QueueTest(RelayTestCase):
    def setUp(self):
        super().setUp()
        self.relay = self.start_relay(env={"TESK_RELAY_KEEPALIVE_S": "1"})
        self.token = self.relay.sign_in_locally()

    def stream(self, token=None):
        reader = StreamReader(self.relay, token or self.token)
        self.addCleanup(reader.close)
        return reader

    def raise_interrupt(self, **overrides):
        status, body, _ = self.relay.request("POST", "v1/interrupts", interrupt_body(**overrides), token=self.token)
        self.assertEqual(status, 201, body)
        return body

    def subscribers(self):
        status, body, _ = self.relay.request("GET", "v1/stream/subscribers", token=self.token)
        self.assertEqual(status, 200)
        return body["subscribers"]

    def test_stream_framing(self):
        self.raise_interrupt(detail="{\n  \"ref\": \"main\"\n}", evidence=["a", "b"],
                             expires_at="2026-02-01T10:00:00+01:00")
        reader = self.stream()
        self.assertEqual(reader.status, 200)
        self.assertEqual(reader.response.getheader("Content-Type"), "text/event-stream")
        # First a data line carrying the whole snapshot as one compact JSON
        # line, then an empty line; later a comment keep-alive.
        first = reader.response.readline().decode("utf-8")
        self.assertTrue(first.startswith("data: {"), first)
        self.assertTrue(first.endswith("}\n"), first)
        self.assertEqual(reader.response.readline(), b"\n")
        snapshot = json.loads(first[len("data:"):])
        # Compact: exactly what a compact writer gives, on one line.
        self.assertEqual(first[len("data: "):-1], json.dumps(snapshot, separators=(",", ":")))
        assert_shape(self, snapshot, SNAPSHOT)
        self.assertEqual(snapshot["running"], 0)
        self.assertEqual(snapshot["done"], 0)
        interrupt = snapshot["interrupts"][0]
        self.assertRegex(interrupt["raised_at"], WHOLE_SECOND_UTC)
        self.assertEqual(interrupt["expires_at"], "2026-02-01T09:00:00Z")
        self.assertEqual(interrupt["detail"], "{\n  \"ref\": \"main\"\n}")
        self.assertEqual(reader.next_line(), ": keep-alive")

    def test_expiry_is_stored_as_whole_second_utc_with_a_four_digit_year(self):
        for given, stored in (("2026-02-01T10:00:00+01:00", "2026-02-01T09:00:00Z"),
                              ("2026-12-31T23:30:00-01:00", "2027-01-01T00:30:00Z"),
                              ("0999-03-01T00:00:00Z", "0999-03-01T00:00:00Z"),
                              ("0001-01-01T01:00:00+00:30", "0001-01-01T00:30:00Z")):
            self.assertEqual(self.raise_interrupt(expires_at=given)["expires_at"], stored, given)
            self.assertRegex(stored, WHOLE_SECOND_UTC)

    def test_verdict_reaches_two_subscribers(self):
        first = self.raise_interrupt(prompt="first")
        second = self.raise_interrupt(kind="question", prompt="second", options=[])
        readers = [self.stream(), self.stream()]
        for reader in readers:
            snapshot = reader.next_snapshot()
            self.assertEqual([i["id"] for i in snapshot["interrupts"]], [first["id"], second["id"]])

        status, body, _ = self.relay.request("POST", "v1/interrupts/%s/verdict" % first["id"], verdict_body(),
                                             token=self.token)
        self.assertEqual(status, 200, body)
        for reader in readers:
            snapshot = reader.next_snapshot()
            assert_shape(self, snapshot, SNAPSHOT)
            self.assertEqual([i["id"] for i in snapshot["interrupts"]], [second["id"]])
            self.assertEqual(snapshot["done"], 1)

    def test_second_verdict_conflicts_and_unknown_is_not_found(self):
        item = self.raise_interrupt()
        path = "v1/interrupts/%s/verdict" % item["id"]
        self.assertEqual(self.relay.request("POST", path, verdict_body("reply", "Later"), token=self.token)[0], 200)
        status, body, _ = self.relay.request("POST", path, verdict_body("reject", "Reject"), token=self.token)
        self.assert_envelope(status, body, 409)
        status, body, _ = self.relay.request("POST", "v1/interrupts/int_unknown/verdict", verdict_body(),
                                             token=self.token)
        self.assert_envelope(status, body, 404)

    def test_concurrent_verdicts_resolve_once(self):
        item = self.raise_interrupt()
        path = "v1/interrupts/%s/verdict" % item["id"]
        statuses = []
        lock = threading.Lock()

        def send():
            status = self.relay.request("POST", path, verdict_body(), token=self.token)[0]
            with lock:
                statuses.append(status)

        threads = [threading.Thread(target=send) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(sorted(statuses), [200] + [409] * 7)
        reader = self.stream()
        self.assertEqual(reader.next_snapshot()["done"], 1)

    def test_verdict_without_reply_and_bad_verdicts(self):
        item = self.raise_interrupt()
        path = "v1/interrupts/%s/verdict" % item["id"]
        bad = [
            {"verdict": "maybe", "source": "desktop", "decided_at": "2026-01-31T09:15:02Z"},
            {"verdict": "approve", "source": "desktop", "decided_at": "2026-01-31T09:15:02.5Z"},
            {"verdict": "approve", "decided_at": "2026-01-31T09:15:02Z"},
        ]
        for body in bad:
            with self.subTest(body=body):
                status, answer, _ = self.relay.request("POST", path, body, token=self.token)
                self.assert_envelope(status, answer, 400)
        self.assertEqual(self.relay.request("POST", path, verdict_body(reply=None), token=self.token)[0], 200)

    def test_interrupt_records_are_checked(self):
        bad = [
            interrupt_body(kind="Approval"),
            interrupt_body(options="Approve"),
            interrupt_body(prompt=None),
            interrupt_body(evidence=[1]),
            interrupt_body(expires_at="2026-02-01T10:00:00.123Z"),
            interrupt_body(detail=5),
        ]
        for body in bad:
            with self.subTest(body=body):
                status, answer, _ = self.relay.request("POST", "v1/interrupts", body, token=self.token)
                self.assert_envelope(status, answer, 400)
        created = self.raise_interrupt(id="chosen-by-client", raised_at="1999-01-01T00:00:00Z")
        assert_shape(self, created, INTERRUPT)
        self.assertNotEqual(created["id"], "chosen-by-client")
        self.assertRegex(created["id"], r"^[A-Za-z0-9_-]+$")
        self.assertNotEqual(created["raised_at"], "1999-01-01T00:00:00Z")

    def test_new_interrupt_and_run_events_are_pushed(self):
        reader = self.stream()
        self.assertEqual(reader.next_snapshot()["interrupts"], [])
        created = self.raise_interrupt()
        self.assertEqual([i["id"] for i in reader.next_snapshot()["interrupts"]], [created["id"]])

        event = {"run_id": "R1", "name": "claude · plan only", "type": "started", "tokens": 0, "cost_usd": 0,
                 "detail": "Started from the Orvanta orchestrator"}
        self.assertEqual(self.relay.request("POST", "v1/events", event, token=self.token)[0], 200)
        self.assertEqual(reader.next_snapshot()["running"], 1)
        event.update(type="finished", detail="Local CLI run completed")
        self.relay.request("POST", "v1/events", event, token=self.token)
        self.assertEqual(reader.next_snapshot()["running"], 0)

    def test_users_see_only_their_own_queue(self):
        # A second user, signed in with a code.
        relay = self.relay
        relay.request("POST", "v1/auth/request-code", {"email": "b@example.com"})
        other = relay.request("POST", "v1/auth/verify-code",
                              {"email": "b@example.com", "code": relay.read_code("b@example.com")})[1]["token"]
        created = self.raise_interrupt()
        reader = self.stream(other)
        self.assertEqual(reader.next_snapshot()["interrupts"], [])
        status, body, _ = relay.request("POST", "v1/interrupts/%s/verdict" % created["id"], verdict_body(),
                                        token=other)
        self.assert_envelope(status, body, 404)

    def test_stream_and_verdict_need_a_session(self):
        for token in (None, "not-a-session"):
            with self.subTest(token=token):
                reader = StreamReader(self.relay, token)
                self.assertEqual(reader.status, 401)
                body = json.loads(reader.response.read())
                self.assert_envelope(reader.status, body, 401)
                reader.close()
                status, body, _ = self.relay.request("POST", "v1/interrupts/x/verdict", verdict_body(), token=token)
                self.assert_envelope(status, body, 401)

    def test_stream_ends_after_sign_out(self):
        reader = self.stream()
        reader.next_snapshot()
        self.assertEqual(self.relay.request("POST", "v1/auth/logout", token=self.token)[0], 200)
        with self.assertRaises(EOFError):
            while True:
                reader.next_line()

    def test_vanished_subscriber_is_dropped(self):
        keep = self.stream()
        keep.next_snapshot()
        gone = self.stream()
        gone.next_snapshot()
        self.assertEqual(self.subscribers(), 2)
        gone.close()
        wait_until(lambda: self.subscribers() == 1, 5)
        self.assertEqual(self.subscribers(), 1)

    def test_slow_subscriber_blocks_nobody(self):
        # A subscriber that never reads, with a tiny receive window.
        stuck = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stuck.connect(("127.0.0.1", self.relay.port))
        self.addCleanup(stuck.close)
        stuck.sendall(("GET /v1/stream HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n\r\n"
                       % (self.relay.port, self.token)).encode("ascii"))
        reader = self.stream()
        reader.next_snapshot()
        big = "x" * (1024 * 1024)
        items = []
        for index in range(6):
            items.append(self.raise_interrupt(prompt="%d %s" % (index, big)))
            self.assertEqual(len(reader.next_snapshot()["interrupts"]), index + 1)
        began = time.monotonic()
        status, _, _ = self.relay.request("POST", "v1/interrupts/%s/verdict" % items[0]["id"], verdict_body(),
                                          token=self.token)
        self.assertEqual(status, 200)
        self.assertLess(time.monotonic() - began, 10.0)
        self.assertEqual(len(reader.next_snapshot()["interrupts"]), 5)


class FakeRequest:
    def __init__(self, user_id, body, params=None):
        self.user = {"id": user_id}
        self.params = params or {}
        self._body = body

    def json(self):
        return self._body


class SnapshotBuildingTest(unittest.TestCase):
    """The queue inside this process, on a real database: what a change costs
    and that the pending set it keeps follows the commits."""

    def setUp(self):
        sys.path.insert(0, RELAY_DIR)
        self.addCleanup(sys.path.remove, RELAY_DIR)
        from relay.storage import db
        from relay import review
        self.review = review
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.db = db.Database(os.path.join(self.folder, "relay.db"))
        # The queue's snapshot also counts running agent runs, kept by the activity module.
        from relay.capture import activity
        for module in (review, activity):
            self.db.apply_schema(module.SCHEMA)
        self.queue = self.make_queue()

    def make_queue(self):
        app = types.SimpleNamespace(db=self.db, config=types.SimpleNamespace(keepalive_s=15))
        return self.review.ReviewQueue(app)

    def raise_one(self, queue, user="u1", **overrides):
        _, record = queue.create_interrupt(FakeRequest(user, interrupt_body(**overrides)))
        return record

    def resolve(self, queue, interrupt_id, user="u1"):
        return queue.verdict(FakeRequest(user, verdict_body(), {"interrupt_id": interrupt_id}))

    def test_a_change_does_not_parse_the_stored_rows_again(self):
        first = self.raise_one(self.queue, run_name="run 0")
        for index in range(1, 20):
            self.raise_one(self.queue, run_name="run %d" % index)
        parsed = []
        real_loads = json.loads

        def counting_loads(text, *args, **kwargs):
            parsed.append(len(text))
            return real_loads(text, *args, **kwargs)

        self.review.json.loads = counting_loads
        self.addCleanup(setattr, self.review.json, "loads", real_loads)
        self.raise_one(self.queue, run_name="one more")
        self.resolve(self.queue, first["id"])
        self.assertEqual(parsed, [])
        self.assertEqual(len(self.queue.snapshot("u1")["interrupts"]), 20)

    def test_the_kept_snapshot_matches_the_database_after_concurrent_changes(self):
        # Raises and verdicts race from many threads; a queue that reads everything afresh
        # from the database must see the same snapshot as the one that kept its set.
        raised = []
        lock = threading.Lock()

        def worker(index):
            for round_ in range(6):
                record = self.raise_one(self.queue, run_name="w%d r%d" % (index, round_),
                                        prompt="caf\u00e9 \u2192 %d" % round_)
                with lock:
                    raised.append(record["id"])
                if round_ % 2 == 0:
                    self.resolve(self.queue, record["id"])
        threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        kept = self.queue.snapshot("u1")
        fresh = self.make_queue().snapshot("u1")
        self.assertEqual(kept, fresh)
        self.assertEqual(len(kept["interrupts"]), 8 * 3)
        self.assertEqual(kept["done"], 8 * 3)
        # The fresh queue reads in commit order, so equality also checks the order; records
        # read back as they were written.
        self.assertEqual({item["id"] for item in kept["interrupts"]} - set(raised), set())
        self.assertTrue(all(item["prompt"].startswith("caf\u00e9 \u2192") for item in kept["interrupts"]))

    def test_users_keep_separate_sets(self):
        self.raise_one(self.queue, user="u1")
        first = self.raise_one(self.queue, user="u2")
        self.raise_one(self.queue, user="u2")
        self.resolve(self.queue, first["id"], user="u2")
        self.assertEqual(len(self.queue.snapshot("u1")["interrupts"]), 1)
        self.assertEqual(len(self.queue.snapshot("u2")["interrupts"]), 1)
        self.assertEqual(self.queue.snapshot("u2")["done"], 1)


if __name__ == "__main__":
    unittest.main()
