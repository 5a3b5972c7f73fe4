"""Spend limits under concurrency: 50 requests sent at once against a key's
spend limit, an account budget or a project budget are served only as far as
the limit admits, because each request holds its worst-case cost while it is
in flight: a budget lets a request in while its worst case fits, a key while
what is spent and held is below its limit (so it goes past it by one request's
worst case at most); a request that ends in any way (served, failed upstream,
client gone mid-stream) gives its hold back. A key's tokens per minute hold
requests in flight at their worst case in the same way."""

import http.client
import json
import sqlite3
import sys
import threading
import unittest

sys.dont_write_bytecode = True

from fake_upstream import Reply
from relay_harness import RelayTestCase, wait_until

PARALLEL = 50
# Prices per million tokens: a request of 40 characters asking for up to 100 output tokens may cost
# 56 * 3000 + 100 * 15000 nanos (at most a token per byte, and 8 tokens of framing for its one message
# and 8 for the conversation); the upstream reports 10 and 40 tokens.
LANE = {"id": "paid", "provider": "prov-paid", "display_name": "paid", "capabilities": ["chat"],
        "context_window": 100000, "latency_ms": 100, "input_cost_per_million": 3.0, "output_cost_per_million": 15.0,
        "quality": 80, "protocol": "openai_chat", "endpoint": "https://unused.example/v1", "api_key_env": "KEY_PAID",
        "upstream_model": "paid-up", "data_policy": "standard", "supported_parameters": [], "available": True}
WORST_CASE_NANOS = 56 * 3000 + 100 * 15000
REAL_NANOS = 10 * 3000 + 40 * 15000
LIMIT_USD = 0.005
LIMIT_NANOS = 5_000_000
PROMPT = "x" * 40
# The same prices on a lane that reports its input tokens as its stream starts.
STREAM_LANE = dict(LANE, id="paid-stream", protocol="anthropic_messages", upstream_model="paid-stream-up")

# 8,000 CJK characters: 24,000 bytes of UTF-8, which a lane may count as up to 24,000 tokens (one
# request's worst case: 24,016 input and 100 output tokens), while four characters a token would
# guess 2,000.
CJK_PROMPT = "\u6f22" * 8000
CJK_WORST_CASE_NANOS = (24000 + 16) * 3000 + 100 * 15000
CJK_LIMIT_USD = 0.2


def chat_body(**changes):
    body = {"model": "paid", "messages": [{"role": "user", "content": PROMPT}], "max_tokens": 100}
    body.update(changes)
    return body


class ConcurrentLimitsTest(RelayTestCase):
    def setUp(self):
        super().setUp()
        self.lanes = self.loopback_lanes([LANE, STREAM_LANE])
        self.path, self.stream_path = (lane["endpoint"].split(str(self.upstream.port), 1)[1] for lane in self.lanes)
        # Slow enough that all requests are in flight together.
        self.upstream.script(self.path, Reply(usage=(10, 40), first_token_delay_s=0.3, chunks=2))
        self.relay = self.start_relay(env={"ROUTER_MODELS_JSON": json.dumps(self.lanes), "KEY_PAID": "sk-paid"})
        self.token = self.relay.sign_in_locally()

    def create_key(self, **changes):
        body = {"name": "k", "reset_interval": "daily", "content_filters": []}
        body.update(changes)
        status, created, _ = self.relay.request("POST", "v1/router/api-keys", body, token=self.token)
        self.assertEqual(status, 201, created)
        return created

    def send_at_once(self, path, body, headers, refusal=402):
        """Sends PARALLEL requests released together; their (status, body)."""
        results = [None] * PARALLEL
        gate = threading.Barrier(PARALLEL)

        def send(index):
            conn = http.client.HTTPConnection("127.0.0.1", self.relay.port, timeout=60)
            try:
                gate.wait()
                conn.request("POST", "/" + path, body=json.dumps(body),
                             headers=dict(headers, **{"Content-Type": "application/json"}))
                response = conn.getresponse()
                results[index] = (response.status, json.loads(response.read()))
            except Exception as exc:  # noqa: BLE001 - reported below
                results[index] = (None, repr(exc))
            finally:
                conn.close()
        threads = [threading.Thread(target=send, args=(i,)) for i in range(PARALLEL)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(90)
        statuses = [status for status, _ in results]
        self.assertTrue(all(status in (200, refusal) for status in statuses), results)
        return results

    def spent_nanos(self, where, params):
        conn = sqlite3.connect(self.relay.db_path)
        try:
            return conn.execute("SELECT COALESCE(SUM(cost_nanos), 0), COUNT(*) FROM router_generations WHERE "
                                + where, params).fetchone()
        finally:
            conn.close()

    def recorded(self, where, params, rows):
        """spent_nanos() once `rows` rows match (they are written after their answers), or as it is
        after 20 s."""
        wait_until(lambda: self.spent_nanos(where, params)[1] >= rows, 20)
        return self.spent_nanos(where, params)

    def assert_admitted_only_what_fits(self, results, error_code, spent, overrun=0):
        """`overrun`: how far past the limit requests may be let in (a key's: one request's worst case)."""
        served = sum(1 for status, _ in results if status == 200)
        # At least what is let in at the worst case is served (a key: until what is held reaches the limit);
        # never more than what is let in at the real cost.
        fewest = -(-LIMIT_NANOS // WORST_CASE_NANOS) if overrun else LIMIT_NANOS // WORST_CASE_NANOS
        self.assertGreaterEqual(served, fewest, results)
        self.assertLessEqual(served, (LIMIT_NANOS + overrun) // REAL_NANOS, results)
        self.assertEqual(spent, served * REAL_NANOS)
        self.assertLessEqual(spent, LIMIT_NANOS + overrun)
        refused = [body for status, body in results if status == 402]
        self.assertEqual(len(refused), PARALLEL - served)
        status, rows, _ = self.relay.request("GET", "v1/router/generations?limit=100", token=self.token)
        self.assertEqual(status, 200, rows)
        self.assertEqual(sum(1 for r in rows if r["error_code"] == error_code), PARALLEL - served)
        return served

    def test_a_keys_spend_limit_holds_for_requests_sent_at_once(self):
        key = self.create_key(limit_usd=LIMIT_USD)
        results = self.send_at_once("v1/chat/completions", chat_body(), {"Authorization": "Bearer " + key["key"]})
        spent, _ = self.recorded("api_key_id = ?", (key["id"],), PARALLEL)
        self.assert_admitted_only_what_fits(results, "key_limit_exceeded", spent, overrun=WORST_CASE_NANOS)
        self.assertTrue(all(body["error"]["message"].startswith("this key's daily spend limit of $0.005 is reached: ")
                            for status, body in results if status == 402), results)
        # The key's record shows real spend only: no hold is left once everything has ended.
        status, keys, _ = self.relay.request("GET", "v1/router/api-keys", token=self.token)
        self.assertEqual(keys[0]["spent_usd"] * 1e9, spent)

    def test_an_account_budget_holds_for_requests_sent_at_once(self):
        status, body, _ = self.relay.request("POST", "v1/router/budgets", {"period": "daily", "limit_usd": LIMIT_USD},
                                             token=self.token)
        self.assertEqual(status, 200, body)
        key = self.create_key()
        results = self.send_at_once("v1/messages", chat_body(),
                                    {"x-api-key": key["key"], "anthropic-version": "2023-06-01"})
        spent, _ = self.recorded("1 = 1", (), PARALLEL)
        self.assert_admitted_only_what_fits(results, "budget_exceeded", spent)

    def test_a_project_budget_holds_for_the_desktops_own_completions(self):
        status, project, _ = self.relay.request("POST", "v1/projects", {"name": "p", "root_path": "/tmp/p"},
                                                token=self.token)
        self.assertIn(status, (200, 201), project)
        status, body, _ = self.relay.request("POST", "v1/router/budgets", {
            "period": "monthly", "limit_usd": LIMIT_USD, "project_id": project["id"]}, token=self.token)
        self.assertEqual(status, 200, body)
        results = self.send_at_once("v1/complete", {"task": "chat", "input": PROMPT, "max_output_tokens": 100,
                                                    "model": "paid", "project_id": project["id"]},
                                    {"Authorization": "Bearer " + self.token})
        spent, _ = self.recorded("project_id = ?", (project["id"],), PARALLEL)
        self.assert_admitted_only_what_fits(results, "budget_exceeded", spent)

    def test_a_request_that_ends_any_way_gives_its_hold_back(self):
        # Room for one request in flight at a time: one holding its worst case leaves nothing below the limit.
        key = self.create_key(limit_usd=WORST_CASE_NANOS / 1e9, reset_interval="lifetime")
        headers = {"Authorization": "Bearer " + key["key"], "Content-Type": "application/json"}

        def call():
            return self.relay.request("POST", "v1/chat/completions", chat_body(), headers=headers)

        # An upstream failure settles at nothing.
        self.upstream.script(self.path, Reply(status=400, error_message="bad request"),
                             Reply(usage=(10, 40), first_token_delay_s=0.0, chunks=20, chunk_delay_s=0.2))
        status, body, _ = call()
        self.assertEqual(status, 400, body)
        # A stream whose client goes away mid-way holds until the relay notices, then settles.
        conn = self.relay.connection(timeout=20)
        conn.request("POST", "/v1/chat/completions", body=json.dumps(chat_body(stream=True)), headers=headers)
        response = conn.getresponse()
        self.assertEqual(response.status, 200)
        self.assertTrue(response.readline())
        status, body, _ = call()
        self.assertEqual(status, 402, body)
        self.assertIn("held by requests in flight", body["error"]["message"])
        conn.sock.shutdown(2)
        conn.close()
        self.assertTrue(wait_until(lambda: self.spent_nanos("api_key_id = ? AND status = 'cancelled'",
                                                            (key["id"],))[1] == 1, 20))
        self.upstream.script(self.path, Reply(usage=(10, 40)))
        status, body, _ = call()
        self.assertEqual(status, 200, body)


    def test_a_request_answered_counts_at_its_cost_before_its_row_is_written(self):
        # A key lets a request in while what is spent and held is below its limit: below one served
        # request's cost and a half, so two are let in one after another and the third is refused,
        # unless the first still holds its worst case (past the limit) when the second comes.
        self.assertGreater(WORST_CASE_NANOS, 1.5 * REAL_NANOS)
        key = self.create_key(limit_usd=(REAL_NANOS * 1.5) / 1e9, reset_interval="lifetime")
        headers = {"Authorization": "Bearer " + key["key"], "Content-Type": "application/json"}
        self.upstream.script(self.path, Reply(usage=(10, 40)))
        # Each sent as soon as the one before is answered: its row may not be written yet.
        statuses = [self.relay.request("POST", "v1/chat/completions", chat_body(), headers=headers)[0]
                    for _ in range(3)]
        self.assertEqual(statuses, [200, 200, 402])
        self.assertEqual(self.recorded("api_key_id = ? AND status = 'succeeded'", (key["id"],), 2), (2 * REAL_NANOS, 2))

    def test_limits_hold_whatever_number_of_tokens_the_lane_reports(self):
        """The lane reports 8,000 prompt tokens for 8,000 characters, or 50,000 completion tokens
        against max_tokens 100 (past any worst case): spend stays within the limit (a key's: and one
        request's worst case) but for the overruns of the requests in flight."""
        cases = [
            ("key", (8000, 100)),
            ("budget", (8000, 100)),
            ("key", (8000, 50000)),
        ]
        for limited, usage in cases:
            with self.subTest(limited=limited, usage=usage):
                self.upstream.script(self.path, Reply(usage=usage, first_token_delay_s=0.3, chunks=2))
                conn = sqlite3.connect(self.relay.db_path)
                with conn:  # each case starts with nothing spent and no budget
                    conn.execute("DELETE FROM router_budgets")
                    conn.execute("DELETE FROM router_generations")
                    conn.execute("DELETE FROM router_usage_daily")
                conn.close()
                if limited == "budget":
                    status, body, _ = self.relay.request(
                        "POST", "v1/router/budgets", {"period": "daily", "limit_usd": CJK_LIMIT_USD}, token=self.token)
                    self.assertEqual(status, 200, body)
                key = self.create_key(limit_usd=CJK_LIMIT_USD if limited == "key" else None)
                body = {"model": "paid", "messages": [{"role": "user", "content": CJK_PROMPT}], "max_tokens": 100}
                results = self.send_at_once("v1/chat/completions", body, {"Authorization": "Bearer " + key["key"]})
                served = sum(1 for status, _ in results if status == 200)
                spent, rows = self.recorded("status = 'succeeded'", (), served)
                real_nanos = usage[0] * 3000 + usage[1] * 15000
                limit_nanos = int(CJK_LIMIT_USD * 1e9)
                self.assertGreaterEqual(served, 1, results)
                # Recorded as reported.
                self.assertEqual((spent, rows), (served * real_nanos, served))
                # A budget lets a request in only while its worst case fits, a key while what is spent and
                # held is below the limit.
                allowed = limit_nanos + (CJK_WORST_CASE_NANOS if limited == "key" else 0)
                if real_nanos <= CJK_WORST_CASE_NANOS:
                    self.assertLessEqual(spent, allowed)
                # Whatever was reported, each request was let in only while the limit had room for it.
                self.assertLessEqual(spent - served * max(0, real_nanos - CJK_WORST_CASE_NANOS), allowed)

    def test_tokens_per_minute_hold_requests_sent_at_once_at_their_worst_case(self):
        # 10,500 CJK characters: 31,500 bytes, so up to 31,616 tokens with the framing and 100 out, where
        # four characters a token would guess 2,625. The lane bills 11,340 tokens for each.
        limit, worst_case, billed = 40500, 31500 + 16 + 100, 10500 + 840
        self.upstream.script(self.path, Reply(usage=(10500, 840), first_token_delay_s=0.3, chunks=2))
        key = self.create_key(tokens_per_minute=limit)
        body = {"model": "paid", "messages": [{"role": "user", "content": "\u6f22" * 10500}], "max_tokens": 100}
        results = self.send_at_once("v1/chat/completions", body, {"Authorization": "Bearer " + key["key"]},
                                    refusal=429)
        served = sum(1 for status, _ in results if status == 200)
        self.assertGreaterEqual(served, 1, results)
        self.assertTrue(all("40500 tokens per minute" in answer["error"]["message"]
                            for status, answer in results if status == 429), results)
        conn = sqlite3.connect(self.relay.db_path)
        try:
            wait_until(lambda: conn.execute("SELECT COUNT(*) FROM router_generations WHERE api_key_id = ? AND "
                                            "status = 'succeeded'", (key["id"],)).fetchone()[0] >= served, 20)
            used = conn.execute("SELECT SUM(input_tokens + output_tokens) FROM router_generations WHERE "
                                "api_key_id = ?", (key["id"],)).fetchone()[0]
        finally:
            conn.close()
        # Let in only while the minute had room: at most the limit and one request's worst case.
        self.assertEqual(used, served * billed)
        self.assertLessEqual(used, limit + worst_case)

    def test_usage_reported_past_the_worst_case_counts_against_the_limit_at_once(self):
        # Room for three requests in flight at their worst case, not for one at what the lane reports.
        key = self.create_key(limit_usd=(WORST_CASE_NANOS * 2.5) / 1e9, reset_interval="lifetime")
        headers = {"Authorization": "Bearer " + key["key"], "Content-Type": "application/json"}
        # The lane reports 10,000 input tokens as its stream starts, then takes its time.
        self.upstream.script(self.stream_path, Reply(usage=(10000, 40), chunks=20, chunk_delay_s=0.1))
        conn = self.relay.connection(timeout=30)
        conn.request("POST", "/v1/chat/completions", body=json.dumps(chat_body(model="paid-stream", stream=True)),
                     headers=headers)
        response = conn.getresponse()
        self.assertEqual(response.status, 200)
        self.assertTrue(response.readline())
        status, body, _ = self.relay.request("POST", "v1/chat/completions", chat_body(), headers=headers)
        self.assertEqual(status, 402, body)
        self.assertIn("held by requests in flight", body["error"]["message"])
        response.read()
        conn.close()
        # Recorded as reported once the stream has ended.
        self.assertTrue(wait_until(lambda: self.spent_nanos("api_key_id = ? AND status = 'succeeded'",
                                                            (key["id"],))[1] == 1, 20))
        spent, _ = self.spent_nanos("api_key_id = ?", (key["id"],))
        self.assertEqual(spent, 10000 * 3000 + 40 * 15000)
        status, body, _ = self.relay.request("POST", "v1/chat/completions", chat_body(), headers=headers)
        self.assertEqual(status, 402, body)


if __name__ == "__main__":
    unittest.main()
