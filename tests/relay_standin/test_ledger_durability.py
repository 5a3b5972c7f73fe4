"""What the gateway answered is in its ledger after a SIGKILL at any moment: every answered
request has its row, and the row counts in its key's spend."""

import json
import sqlite3
import threading
import unittest

from relay_harness import EventStream
import test_gateway as gateway_tests


class AnsweredRequestsSurviveAKillTest(gateway_tests.GatewayTestCase):
    def kill_and_restart(self):
        db_path = self.relay.db_path
        self.relay.kill()
        self.relay = self.start_relay(env=self.relay_env, db_path=db_path)
        self.token = self.relay.sign_in_locally()

    def answer(self, secret, text):
        status, body, _ = self.use(secret, body=gateway_tests.chat(text, model="gpt-lane"))
        self.assertEqual(status, 200, body)
        return body["id"]

    def stream_head(self, secret, text, to_the_end):
        """The id of a streamed answer, read to its end or up to its first text."""
        conn = self.relay.connection(timeout=30)
        conn.request("POST", "/v1/chat/completions",
                     body=json.dumps(dict(gateway_tests.chat(text, model="gpt-lane"), stream=True)),
                     headers={"Authorization": "Bearer " + secret, "Content-Type": "application/json"})
        response = conn.getresponse()
        self.assertEqual(response.status, 200)
        answer_id = None
        for _, data in EventStream(response):
            if data == "[DONE]":
                break
            chunk = json.loads(data)
            answer_id = answer_id or chunk["id"]
            if not to_the_end and any(c["delta"].get("content") for c in chunk["choices"]):
                break
        return answer_id, conn

    def test_every_answered_request_has_its_row_and_counts_in_the_keys_spend(self):
        created = self.create(limit_usd=10)
        secret = created["key"]
        answered = []
        # One request, the relay killed as soon as its answer is read.
        for n in range(5):
            answered.append(self.answer(secret, "alone %d" % n))
            self.kill_and_restart()
        # Requests sent together, the relay killed once the last is answered.
        gate, lock = threading.Barrier(12), threading.Lock()

        def send(n):
            gate.wait()
            answer_id = self.answer(secret, "together %d" % n)
            with lock:
                answered.append(answer_id)
        threads = [threading.Thread(target=send, args=(n,)) for n in range(12)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        self.assertEqual(len(answered), 17)
        self.kill_and_restart()
        # A stream read to its end, and one whose relay dies after its first text reached the client.
        for to_the_end in (True, False):
            answer_id, conn = self.stream_head(secret, "streamed", to_the_end)
            answered.append(answer_id)
            self.kill_and_restart()
            conn.close()

        status, generations, _ = self.relay.request("GET", "v1/router/generations?limit=500", token=self.token)
        self.assertEqual(status, 200, generations)
        rows = {row["id"]: row for row in generations}
        for answer_id in answered:
            with self.subTest(answer=answer_id):
                self.assertIn(answer_id, rows)
                row = rows[answer_id]
                self.assertIn((row["status"], row["error_code"]), (("succeeded", None),
                                                                   ("interrupted", "relay_interrupted")))
                # Counted: at what it cost, or at the most it could have cost when the relay died first.
                self.assertGreater(row["cost_usd"], 0)
        served = [rows[a]["cost_usd"] for a in answered if rows[a]["status"] == "succeeded"]
        interrupted = [rows[a]["cost_usd"] for a in answered if rows[a]["status"] == "interrupted"]
        if served and interrupted:
            self.assertGreaterEqual(min(interrupted), max(served[:17]))
        conn = sqlite3.connect(self.relay.db_path)
        try:
            keyed = conn.execute("SELECT COUNT(*), SUM(cost_nanos) FROM router_generations WHERE api_key_id = ?",
                                 (created["id"],)).fetchone()
            left = conn.execute("SELECT COUNT(*) FROM router_in_flight").fetchone()[0]
        finally:
            conn.close()
        self.assertEqual(keyed[0], len(answered))
        self.assertEqual(left, 0)
        record = self.key_record(created["id"])
        self.assertAlmostEqual(record["lifetime_spent_usd"], keyed[1] / 1e9)
        self.assertAlmostEqual(record["lifetime_spent_usd"], sum(rows[a]["cost_usd"] for a in answered))

    def test_a_row_written_before_the_kill_is_not_counted_twice(self):
        secret = self.create()["key"]
        answer_id = self.answer(secret, "settled")
        # Read back through the ledger: the row is in, and its mark in flight is gone with it.
        status, generations, _ = self.relay.request("GET", "v1/router/generations", token=self.token)
        self.assertEqual([g["id"] for g in generations], [answer_id])
        self.kill_and_restart()
        status, generations, _ = self.relay.request("GET", "v1/router/generations", token=self.token)
        self.assertEqual([(g["id"], g["status"]) for g in generations], [(answer_id, "succeeded")])


if __name__ == "__main__":
    unittest.main()
