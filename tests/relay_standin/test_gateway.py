"""Gateway API keys (create, list, revoke) and the gateway they open: keys
used through the offline lanes until their limits and filters refuse them."""

import hashlib
import json
import os
import sqlite3
import sys
import threading
import time
import unittest

sys.dont_write_bytecode = True

from fake_upstream import FakeUpstream, Reply
from relay_harness import RelayTestCase, assert_shape, wait_until

GUARDRAIL_EVENTS = {"block": int, "redact": int}
CONTENT_FILTER = {"name": str, "pattern": str, "action": str}
GATEWAY_API_KEY = {
    "id": str, "name": str, "prefix": str, "?limit_usd": float, "reset_interval": str,
    "?requests_per_minute": int, "?tokens_per_minute": int, "spent_usd": float, "lifetime_spent_usd": float,
    "?remaining_usd": float, "allowed_models": [str], "allowed_providers": [str],
    "content_filters": [CONTENT_FILTER], "guardrail_events": GUARDRAIL_EVENTS,
    "enforce_zdr_anthropic": bool, "enforce_zdr_openai": bool, "enforce_zdr_google": bool,
    "enforce_zdr_xai": bool, "enforce_zdr_other": bool, "created_at": str, "?expires_at": float,
    "?last_used_at": float, "status": str,
}
GATEWAY_API_KEY_CREATED = dict(GATEWAY_API_KEY, key=str)

# A zero-data-retention lane of the "anthropic" group and a standard "openai"
# one, beside the offline demo lane ("other", zdr).
LANES = [
    {"id": "claude-lane", "provider": "anthropic", "display_name": "Claude lane", "capabilities": ["chat"],
     "context_window": 100000, "latency_ms": 100, "input_cost_per_million": 1.0, "output_cost_per_million": 2.0,
     "quality": 80, "protocol": "anthropic_messages", "endpoint": "https://anthropic.example/v1",
     "api_key_env": "KEY_CLAUDE", "upstream_model": "claude-up", "data_policy": "zdr",
     "supported_parameters": [], "available": True},
    {"id": "gpt-lane", "provider": "openai", "display_name": "GPT lane", "capabilities": ["chat"],
     "context_window": 100000, "latency_ms": 100, "input_cost_per_million": 1.0, "output_cost_per_million": 2.0,
     "quality": 85, "protocol": "openai_chat", "endpoint": "https://openai.example/v1",
     "api_key_env": "KEY_GPT", "upstream_model": "gpt-up", "data_policy": "standard",
     "supported_parameters": [], "available": True},
]


def key_body(**changes):
    body = {"name": "Local SDK", "reset_interval": "lifetime", "requests_per_minute": 60,
            "tokens_per_minute": 100000, "allowed_models": [], "allowed_providers": [], "content_filters": [],
            "enforce_zdr_anthropic": False, "enforce_zdr_openai": False, "enforce_zdr_google": False,
            "enforce_zdr_xai": False, "enforce_zdr_other": False, "expires_in_days": 90}
    body.update(changes)
    return body


def chat(text, model="auto", max_tokens=50):
    return {"model": model, "messages": [{"role": "user", "content": text}], "max_tokens": max_tokens}


# 489 characters, no nested quantifier: python3-regex unrolls the repeats when it compiles this, which
# would take about a gigabyte and seconds of processor time.
EXPANDING_PATTERN = "x{65535}" * 61 + "a"
# The largest single repeat a pattern may hold with one more character after it.
LARGEST_REPEAT = 24998


def relay_memory(pid):
    """(resident, peak resident) memory of a process in bytes."""
    with open("/proc/%d/status" % pid, encoding="ascii") as handle:
        fields = dict(line.split(":", 1) for line in handle)
    return tuple(int(fields[name].split()[0]) * 1024 for name in ("VmRSS", "VmHWM"))


def lanes_on(upstream):
    """LANES with their endpoints on a loopback upstream."""
    return [dict(lane, endpoint=upstream.endpoint(lane["protocol"], lane["id"])) for lane in LANES]


class GatewayTestCase(RelayTestCase):
    def setUp(self):
        super().setUp()
        self.upstream = FakeUpstream()
        self.addCleanup(self.upstream.close)
        self.relay_env = {"TESK_RELAY_DEMO_LANE": "1", "ROUTER_MODELS_JSON": json.dumps(lanes_on(self.upstream)),
                          "KEY_CLAUDE": "c", "KEY_GPT": "g"}
        self.relay = self.start_relay(env=self.relay_env)
        self.token = self.relay.sign_in_locally()

    def create(self, expected=201, **changes):
        # A large filter is checked in a process of its own, which a busy machine starts slowly.
        status, body, _ = self.relay.request("POST", "v1/router/api-keys", key_body(**changes), token=self.token,
                                             timeout=60)
        self.assertEqual(status, expected, body)
        return body

    def keys(self):
        status, body, _ = self.relay.request("GET", "v1/router/api-keys", token=self.token)
        self.assertEqual(status, 200, body)
        for key in body:
            assert_shape(self, key, GATEWAY_API_KEY, "key")
        return body

    def key_record(self, key_id):
        return next(k for k in self.keys() if k["id"] == key_id)

    def use(self, secret, path="v1/chat/completions", body=None, headers=None):
        hdrs = {"Authorization": "Bearer " + secret} if headers is None else headers
        return self.relay.request("POST", path, body if body is not None else chat("hello"), headers=hdrs)

    def while_health_is_asked(self, action):
        """Runs action() while health is asked for again and again; returns (what action returned,
        health answers that came back while it ran)."""
        answered, done = [], threading.Event()

        def ask_health():
            while not done.is_set():
                status, _, _ = self.relay.request("GET", "v1/health")
                if not done.is_set():
                    answered.append(status)
        poller = threading.Thread(target=ask_health, daemon=True)
        poller.start()
        # Up to the health poller's first answer: the relay is taking requests.
        self.assertIsNotNone(wait_until(lambda: answered, 30))
        answered.clear()
        try:
            result = action()
        finally:
            during = list(answered)
            done.set()
        poller.join(30)
        return result, during

    def filtered_request(self, secret, body):
        """Sends one chat request while health is asked for; returns (status, body, health answers
        that came back while the request was under way)."""
        def send():
            conn = self.relay.connection(timeout=120)
            try:
                conn.request("POST", "/v1/chat/completions", json.dumps(body),
                             {"Authorization": "Bearer " + secret, "Content-Type": "application/json"})
                response = conn.getresponse()
                return response.status, json.loads(response.read())
            finally:
                conn.close()
        (status, answer), during = self.while_health_is_asked(send)
        return status, answer, during


class KeyStoreTest(GatewayTestCase):
    def test_the_secret_is_returned_once_and_stored_only_as_its_hash(self):
        created = self.create()
        assert_shape(self, created, GATEWAY_API_KEY_CREATED, "created key")
        self.assertEqual(list(created)[3], "key")
        secret = created["key"]
        self.assertTrue(secret.startswith(created["prefix"]))
        self.assertLess(len(created["prefix"]), len(secret))
        self.assertEqual(created["status"], "active")
        self.assertAlmostEqual(created["expires_at"], time.time() + 90 * 86400, delta=120)
        listed = self.keys()
        self.assertEqual([k["id"] for k in listed], [created["id"]])
        self.assertNotIn("key", listed[0])
        # Nowhere in the database is the secret itself; its hash is.
        with open(self.relay.db_path, "rb") as handle:
            data = handle.read()
        for suffix in ("-wal",):
            if os.path.exists(self.relay.db_path + suffix):
                with open(self.relay.db_path + suffix, "rb") as handle:
                    data += handle.read()
        self.assertNotIn(secret.encode(), data)
        conn = sqlite3.connect(self.relay.db_path)
        try:
            stored = conn.execute("SELECT key_hash, prefix FROM gateway_api_keys").fetchall()
        finally:
            conn.close()
        self.assertEqual(stored, [(hashlib.sha256(secret.encode()).hexdigest(), created["prefix"])])

    def test_the_record_keeps_what_was_asked(self):
        created = self.create(name="  CI  ", limit_usd=25, reset_interval="monthly", requests_per_minute=None,
                              tokens_per_minute=None, allowed_models=["b", "a"], allowed_providers=["openai"],
                              enforce_zdr_anthropic=True, enforce_zdr_xai=True, expires_in_days=None,
                              content_filters=[{"name": "PII", "pattern": "secret_[A-Za-z0-9]+",
                                                "action": "redact"}])
        self.assertEqual(created["name"], "CI")
        self.assertEqual(created["limit_usd"], 25)
        self.assertEqual(created["reset_interval"], "monthly")
        self.assertIsNone(created["requests_per_minute"])
        self.assertIsNone(created["tokens_per_minute"])
        self.assertEqual(created["allowed_models"], ["a", "b"])
        self.assertEqual(created["allowed_providers"], ["openai"])
        self.assertEqual([created["enforce_zdr_" + g] for g in ("anthropic", "openai", "google", "xai", "other")],
                         [True, False, False, True, False])
        self.assertIsNone(created["expires_at"])
        self.assertIsNone(created["last_used_at"])
        self.assertEqual(created["spent_usd"], 0)
        self.assertEqual(created["remaining_usd"], 25)
        self.assertEqual(created["guardrail_events"], {"block": 0, "redact": 0})

    def test_revoked_keys_stay_listed_and_revoking_twice_is_harmless(self):
        first = self.create(name="first")
        self.create(name="second")
        for _ in range(2):
            status, body, _ = self.relay.request("DELETE", "v1/router/api-keys/" + first["id"], token=self.token)
            self.assertEqual(status, 204, body)
        listed = {k["name"]: k["status"] for k in self.keys()}
        self.assertEqual(listed, {"first": "revoked", "second": "active"})
        status, body, _ = self.use(first["key"])
        self.assert_envelope(status, body, 401, "revoked")
        status, body, _ = self.relay.request("DELETE", "v1/router/api-keys/gk_unknown", token=self.token)
        self.assert_envelope(status, body, 404)

    def test_an_expired_key_is_listed_as_expired_and_refused(self):
        created = self.create()
        conn = sqlite3.connect(self.relay.db_path)
        try:
            conn.execute("UPDATE gateway_api_keys SET expires_at = 1000")
            conn.commit()
        finally:
            conn.close()
        self.assertEqual(self.key_record(created["id"])["status"], "expired")
        status, body, _ = self.use(created["key"])
        self.assert_envelope(status, body, 401, "expired")

    def test_a_key_or_budget_changed_after_use_holds_from_the_next_request(self):
        # Each change comes after the key served a request: nothing the relay read for that one may
        # stand in for the changed key. Changes made in the file by another program count too.
        def revoke(created):
            status, body, _ = self.relay.request("DELETE", "v1/router/api-keys/" + created["id"], token=self.token)
            self.assertEqual(status, 204, body)

        def in_file(sql):
            def change(created):
                conn = sqlite3.connect(self.relay.db_path)
                try:
                    with conn:
                        conn.execute(sql, (created["id"],))
                finally:
                    conn.close()
            return change

        def policy(providers):
            def change(_):
                status, body, _ = self.relay.request("POST", "v1/router/policy", {
                    "strategy": "quality", "fallback_enabled": True, "max_fallbacks": 2,
                    "allowed_providers": providers}, token=self.token)
                self.assertEqual(status, 200, body)
            return change

        def budget(_):
            status, body, _ = self.relay.request("POST", "v1/router/budgets", {"period": "daily",
                                                                               "limit_usd": 0.00001}, token=self.token)
            self.assertEqual(status, 200, body)
        cases = [
            ("revoked", revoke, 401, "revoked", None),
            ("expired in the file", in_file("UPDATE gateway_api_keys SET expires_at = 1000 WHERE id = ?"), 401,
             "expired", None),
            ("models narrowed in the file",
             in_file("UPDATE gateway_api_keys SET allowed_models = '[\"claude-lane\"]' WHERE id = ?"), 403,
             "model allowlist", None),
            ("a filter added in the file", in_file(
                "UPDATE gateway_api_keys SET content_filters = "
                "'[{\"name\": \"No hello\", \"pattern\": \"hello\", \"action\": \"block\"}]' WHERE id = ?"),
             403, "content filter 'No hello'", None),
            ("a policy without the lane's provider", policy(["anthropic"]), 503,
             "not in the policy's allowed providers", policy([])),
            ("an account budget", budget, 402, "hard spend budget", None),  # last: it holds for the account
        ]
        request = chat("hello " + "x" * 400, model="gpt-lane", max_tokens=100)
        for name, change, status_expected, message, undo in cases:
            with self.subTest(name):
                # Without rate limits: the checks of such a key run on the relay's loop.
                created = self.create(name=name, requests_per_minute=None, tokens_per_minute=None)
                for _ in range(2):
                    status, body, _ = self.use(created["key"], body=request)
                    self.assertEqual(status, 200, body)
                change(created)
                status, body, _ = self.use(created["key"], body=request)
                self.assert_envelope(status, body, status_expected, message)
                if undo is not None:
                    undo(created)

    def test_another_users_keys_are_neither_listed_nor_revoked(self):
        created = self.create()
        status, body, _ = self.relay.request("POST", "v1/auth/request-code", {"email": "other@example.com"})
        self.assertEqual(status, 200, body)
        code = self.relay.read_code("other@example.com")
        status, body, _ = self.relay.request("POST", "v1/auth/verify-code", {"email": "other@example.com", "code": code})
        self.assertEqual(status, 200, body)
        other = body["token"]
        status, body, _ = self.relay.request("GET", "v1/router/api-keys", token=other)
        self.assertEqual((status, body), (200, []))
        status, body, _ = self.relay.request("DELETE", "v1/router/api-keys/" + created["id"], token=other)
        self.assert_envelope(status, body, 404)
        self.assertEqual(self.key_record(created["id"])["status"], "active")


class CreationChecksTest(GatewayTestCase):
    def test_the_forms_checks_and_the_relays_own(self):
        filters = lambda *rows: [{"name": n, "pattern": p, "action": a} for n, p, a in rows]  # noqa: E731
        cases = [
            ({"name": "   "}, "A key needs a name."),
            ({"limit_usd": 0}, "Spend limit must be a positive number or left blank."),
            ({"limit_usd": -3}, "Spend limit must be a positive number or left blank."),
            ({"requests_per_minute": 0},
             "Requests per minute must be a positive integer up to 1,000,000 or left blank."),
            ({"requests_per_minute": 1000001},
             "Requests per minute must be a positive integer up to 1,000,000 or left blank."),
            ({"tokens_per_minute": 1000000001},
             "Tokens per minute must be a positive integer up to 1,000,000,000 or left blank."),
            ({"content_filters": filters(("", "x", "block"))}, "Every content filter needs a name and regex pattern."),
            ({"content_filters": filters(("PII", "", "block"))}, "Every content filter needs a name and regex pattern."),
            ({"content_filters": filters(("PII", "a", "block"), ("PII ", "b", "redact"))},
             "Content filter names must be unique."),
            ({"content_filters": filters(("Caf\u00e9", "a", "block"), ("Cafe\u0301", "b", "block"))},
             "Content filter names must be unique."),
            ({"content_filters": filters(("PII", "a", "hide"))}, "the action must be block or redact"),
            ({"content_filters": filters(("PII", "a(", "block"))}, "not a valid regular expression"),
            ({"content_filters": filters(("PII", "a*", "block"))}, "matches the empty text"),
            ({"content_filters": filters(("PII", "x|", "block"))}, "matches the empty text"),
            ({"content_filters": filters(("PII", "(a+)+$", "block"))}, "nested quantifiers"),
            ({"content_filters": filters(("PII", "(?:\\d{2})*x", "block"))}, "nested quantifiers"),
            ({"content_filters": filters(("PII", "(a|aa)+b", "block"))}, "repeated alternation"),
            ({"content_filters": filters(("PII", "(a)\\1", "block"))}, "back-references"),
            ({"content_filters": filters(("PII", "(?=a)a", "block"))}, "look-around"),
            ({"content_filters": filters(("PII", "(?<!a)b", "block"))}, "look-around"),
            ({"content_filters": filters(("PII", "a" * 501, "block"))}, "longer than 500 characters"),
            ({"content_filters": filters(("Big", EXPANDING_PATTERN, "block"))},
             "content filter 'Big': the pattern is too large"),
            ({"content_filters": filters(("Big", "x{%d}ab" % LARGEST_REPEAT, "block"))},
             "content filter 'Big': the pattern is too large"),
            ({"content_filters": filters(("Big", "(?i)x{15000}", "block"))}, "the pattern is too large"),
            # Each within the bound of one pattern, nine of them past the key's.
            ({"content_filters": filters(*(("Big %d" % n, "x{%d}%s" % (LARGEST_REPEAT, "abcdefghi"[n]), "block")
                                           for n in range(9)))},
             "content filter 'Big 8': the key's patterns together are too large"),
            ({"content_filters": filters(*(("f%d" % i, "x", "block") for i in range(101)))},
             "at most 100 content filters"),
            ({"reset_interval": "hourly"}, "reset_interval"),
            ({"expires_in_days": 0}, "expires_in_days"),
            ({"allowed_models": [" "]}, "allowlists"),
            # The form's order: a bad limit is reported before a bad rate.
            ({"limit_usd": 0, "requests_per_minute": 0}, "Spend limit must be a positive number or left blank."),
        ]
        for changes, message in cases:
            with self.subTest(changes=str(changes)[:80]):
                status, body, _ = self.relay.request("POST", "v1/router/api-keys", key_body(**changes),
                                                     token=self.token, timeout=60)
                self.assert_envelope(status, body, 400, message)
        self.assertEqual(self.keys(), [])

    def test_patterns_that_pass(self):
        for pattern in ("secret_[A-Za-z0-9]+", "\\b\\d{3}-\\d{2}-\\d{4}\\b", "(sk|pk)_[a-z]+", " ", "a{2,5}b",
                        "x{20000}b", "x{%d}b" % LARGEST_REPEAT, "x{1,65535}b"):
            with self.subTest(pattern=pattern):
                self.create(content_filters=[{"name": "f", "pattern": pattern, "action": "block"}])


class CredentialsTest(GatewayTestCase):
    def test_a_key_is_never_a_session_and_a_session_never_a_key(self):
        secret = self.create()["key"]
        for method, path in (("GET", "v1/me"), ("GET", "v1/router/api-keys"), ("GET", "v1/router/catalog")):
            with self.subTest(path=path):
                status, body, _ = self.relay.request(method, path, token=secret)
                self.assert_envelope(status, body, 401)
        status, body, _ = self.relay.request("POST", "v1/router/api-keys", key_body(), token=secret)
        self.assert_envelope(status, body, 401)
        gateway = [("GET", "v1/models", None), ("POST", "v1/chat/completions", chat("hi")),
                   ("POST", "v1/messages", chat("hi")), ("POST", "v1/responses", {"model": "auto", "input": "hi"})]
        for method, path, body in gateway:
            for headers in ({"Authorization": "Bearer " + self.token}, {"x-api-key": self.token}, {},
                            {"Authorization": "Bearer ovk_" + "0" * 48}):
                with self.subTest(path=path, headers=list(headers)):
                    status, answer, _ = self.relay.request(method, path, body, headers=headers)
                    self.assert_envelope(status, answer, 401)
        # v1/complete takes either: the session goes to the router, the key to the gateway.
        completion = {"task": "chat", "input": "hi", "model": "auto", "max_output_tokens": 20}
        for token in (self.token, secret):
            status, answer, _ = self.relay.request("POST", "v1/complete", completion, token=token)
            self.assertEqual(status, 200, answer)
        for token in (None, "", "0" * 64, "ovk_" + "0" * 48):
            headers = {} if token is None else {"Authorization": "Bearer " + token}
            status, answer, _ = self.relay.request("POST", "v1/complete", completion, headers=headers)
            self.assert_envelope(status, answer, 401)

    def test_the_key_works_as_an_anthropic_api_key(self):
        secret = self.create()["key"]
        status, body, _ = self.use(secret, "v1/messages", chat("hello"), headers={"x-api-key": secret,
                                                                               "anthropic-version": "2023-06-01"})
        self.assertEqual(status, 200, body)
        self.assertEqual(body["type"], "message")
        self.assertIn("hello", body["content"][0]["text"])


class GatewayUseTest(GatewayTestCase):
    def test_every_shape_is_served_and_written_to_the_ledger_with_the_key(self):
        created = self.create()
        secret = created["key"]
        status, body, _ = self.relay.request("GET", "v1/models", headers={"Authorization": "Bearer " + secret})
        self.assertEqual(status, 200, body)
        self.assertEqual(sorted(m["id"] for m in body["data"]), ["claude-lane", "gpt-lane", "offline-demo"])
        shapes = [("v1/chat/completions", chat("one"), lambda b: b["choices"][0]["message"]["content"]),
                  ("v1/messages", chat("two"), lambda b: b["content"][0]["text"]),
                  ("v1/responses", {"model": "auto", "input": "three"}, lambda b: b["output_text"]),
                  ("v1/complete", {"task": "chat", "input": "four", "max_output_tokens": 50}, lambda b: b["output"])]
        for path, body, text in shapes:
            with self.subTest(path=path):
                status, answer, _ = self.use(secret, path, body)
                self.assertEqual(status, 200, answer)
                # The answer of the lane the router chose (by measured latency too) to the request's text.
                said = body.get("input") or body["messages"][0]["content"]
                self.assertIn(text(answer), ("Answer from gpt-up: " + said, "Answer from claude-up: " + said))
        record = self.key_record(created["id"])
        self.assertGreater(record["spent_usd"], 0)
        self.assertEqual(record["spent_usd"], record["lifetime_spent_usd"])
        self.assertIsInstance(record["last_used_at"], float)
        status, generations, _ = self.relay.request("GET", "v1/router/generations", token=self.token)
        self.assertEqual(len(generations), 4)
        conn = sqlite3.connect(self.relay.db_path)
        try:
            keyed = conn.execute("SELECT COUNT(*), SUM(cost_nanos) FROM router_generations WHERE api_key_id = ?",
                                 (created["id"],)).fetchone()
        finally:
            conn.close()
        self.assertEqual(keyed[0], 4)
        self.assertAlmostEqual(keyed[1] / 1e9, record["lifetime_spent_usd"])

    def test_a_key_is_used_until_its_spend_limit_refuses_it(self):
        created = self.create(limit_usd=0.0005, reset_interval="daily")
        served = 0
        for _ in range(200):
            status, body, _ = self.use(created["key"], body=chat("spend " * 40, model="gpt-lane", max_tokens=40))
            if status != 200:
                break
            served += 1
        self.assert_envelope(status, body, 402, "spend limit")
        # Let in while what is spent is below the limit, then refused naming the limit, to the digit.
        self.assertRegex(body["error"]["message"], r"^this key's daily spend limit of \$0\.0005 is reached: "
                         r"\$0\.\d+ spent or held by requests in flight$")
        self.assertGreater(served, 0)
        record = self.key_record(created["id"])
        # Every request costs the same: the last one let in went past the limit, the one before had not.
        each = record["spent_usd"] / served
        self.assertLess((served - 1) * each, 0.0005)
        self.assertGreaterEqual(record["spent_usd"], 0.0005)
        self.assertEqual(record["remaining_usd"], 0)
        status, generations, _ = self.relay.request("GET", "v1/router/generations?limit=1", token=self.token)
        self.assertEqual((generations[0]["status"], generations[0]["error_code"]), ("blocked", "key_limit_exceeded"))

    def test_a_spend_limit_that_is_used_up_says_so_with_its_amounts_to_the_digit(self):
        created = self.create(limit_usd=0.00005, reset_interval="lifetime")
        gpt = next(lane for lane in lanes_on(self.upstream) if lane["id"] == "gpt-lane")
        # Let in at its worst case ($0.000027), the request is billed more than the limit.
        self.upstream.script(gpt["endpoint"].split(str(self.upstream.port), 1)[1], Reply(usage=(1000, 1)))
        status, body, _ = self.use(created["key"], body=chat("x", model="gpt-lane", max_tokens=5))
        self.assertEqual(status, 200, body)
        status, body, _ = self.use(created["key"], body=chat("x", model="gpt-lane", max_tokens=5))
        self.assert_envelope(status, body, 402)
        self.assertEqual(body["error"]["message"], "this key's lifetime spend limit of $0.00005 is reached: "
                                                   "$0.001002 spent or held by requests in flight")

    def test_the_account_budget_also_holds_for_keys(self):
        status, body, _ = self.relay.request("POST", "v1/router/budgets", {"period": "daily", "limit_usd": 0.00001},
                                             token=self.token)
        self.assertEqual(status, 200, body)
        secret = self.create()["key"]
        status, body, _ = self.use(secret, body=chat("x" * 400, model="gpt-lane", max_tokens=100))
        self.assert_envelope(status, body, 402, "hard spend budget")

    def test_requests_per_minute_refuse_the_next_request(self):
        secret = self.create(requests_per_minute=2)["key"]
        for _ in range(2):
            status, body, _ = self.use(secret)
            self.assertEqual(status, 200, body)
        status, body, headers = self.use(secret)
        self.assert_envelope(status, body, 429, "2 requests per minute")
        self.assertEqual(body["error"]["type"], "rate_limit_error")
        self.assertTrue(1 <= int(headers["Retry-After"]) <= 60, headers)
        # Another key has its own window.
        status, body, _ = self.use(self.create()["key"])
        self.assertEqual(status, 200, body)

    def test_tokens_per_minute_count_the_window(self):
        secret = self.create(tokens_per_minute=300, requests_per_minute=None)["key"]
        # Each request is let in while the window has room and counts what its answer really used.
        used = []
        for _ in range(20):
            status, body, _ = self.use(secret, body=chat("a" * 20, max_tokens=200))
            if status != 200:
                break
            used.append(body["usage"]["total_tokens"])
        self.assert_envelope(status, body, 429, "300 tokens per minute")
        self.assertGreater(len(used), 1)
        # Within the limit but for the last request let in, which may use up to its worst case:
        # 20 bytes and 16 tokens of framing in, 200 out.
        self.assertLess(sum(used[:-1]), 300)
        self.assertLessEqual(sum(used), 300 + 20 + 16 + 200)
        self.assertGreaterEqual(sum(used), 300)

    def test_a_request_in_flight_counts_at_its_worst_case_until_it_ends(self):
        secret = self.create(tokens_per_minute=300, requests_per_minute=None)["key"]
        gpt = next(lane for lane in lanes_on(self.upstream) if lane["id"] == "gpt-lane")
        self.upstream.script(gpt["endpoint"].split(str(self.upstream.port), 1)[1], Reply(chunks=20, chunk_delay_s=0.1))
        conn = self.relay.connection(timeout=20)
        # 300 bytes of input (three bytes a character) and up to 50 output tokens: more than the limit,
        # which a request on its own may still use.
        conn.request("POST", "/v1/chat/completions",
                     body=json.dumps(dict(chat("\u6f22" * 100, model="gpt-lane"), stream=True)),
                     headers={"Authorization": "Bearer " + secret, "Content-Type": "application/json"})
        response = conn.getresponse()
        self.assertEqual(response.status, 200)
        # While it streams it holds its worst case, not the 25 tokens four characters a token would make.
        status, body, _ = self.use(secret, body=chat("a", model="gpt-lane", max_tokens=5))
        self.assert_envelope(status, body, 429, "300 tokens per minute")
        response.read()
        conn.close()
        generations = lambda: self.relay.request("GET", "v1/router/generations", token=self.token)[1]
        self.assertTrue(wait_until(lambda: len(generations()) == 1, 10))
        generation = generations()[0]
        self.assertLess(generation["input_tokens"] + generation["output_tokens"], 300)
        # Once it ended it counts what it used, and the next request is let in.
        status, body, _ = self.use(secret, body=chat("a", model="gpt-lane", max_tokens=5))
        self.assertEqual(status, 200, body)

    def test_a_block_filter_refuses_and_is_counted_without_the_matched_text(self):
        created = self.create(content_filters=[{"name": "Secrets", "pattern": "secret_[A-Za-z0-9]+",
                                                "action": "block"}])
        status, body, _ = self.use(created["key"], body=chat("nothing to hide"))
        self.assertEqual(status, 200, body)
        status, body, _ = self.use(created["key"], body=chat("my token is secret_ABC123xyz"))
        self.assert_envelope(status, body, 403, "Secrets")
        self.assertNotIn("ABC123xyz", json.dumps(body))
        self.assertEqual(self.key_record(created["id"])["guardrail_events"], {"block": 1, "redact": 0})
        self.assert_not_stored("secret_ABC123xyz")

    def test_a_redact_filter_rewrites_the_text(self):
        created = self.create(content_filters=[{"name": "PII", "pattern": "\\d{3}-\\d{2}-\\d{4}",
                                                "action": "redact"}])
        body = {"model": "auto", "max_tokens": 200, "system": "be brief",
                "messages": [{"role": "user", "content": [{"type": "text", "text": "SSN 123-45-6789 please"}]}]}
        status, answer, _ = self.use(created["key"], "v1/messages", body)
        self.assertEqual(status, 200, answer)
        text = answer["content"][0]["text"]
        self.assertIn("SSN [REDACTED:PII] please", text)
        self.assertNotIn("123-45-6789", text)
        self.assertEqual(self.key_record(created["id"])["guardrail_events"], {"block": 0, "redact": 1})
        self.assert_not_stored("123-45-6789")

    def assert_not_stored(self, text):
        data = b""
        for suffix in ("", "-wal"):
            if os.path.exists(self.relay.db_path + suffix):
                with open(self.relay.db_path + suffix, "rb") as handle:
                    data += handle.read()
        self.assertNotIn(text.encode(), data)

    def test_allowlists_and_zero_data_retention_narrow_the_lanes(self):
        def model_ids(secret):
            status, body, _ = self.relay.request("GET", "v1/models", headers={"Authorization": "Bearer " + secret})
            self.assertEqual(status, 200, body)
            return sorted(m["id"] for m in body["data"])

        by_model = self.create(allowed_models=["gpt-lane"])["key"]
        self.assertEqual(model_ids(by_model), ["gpt-lane"])
        status, body, _ = self.use(by_model, body=chat("hi", model="claude-lane"))
        self.assert_envelope(status, body, 403, "model allowlist")
        status, body, _ = self.use(by_model, body=chat("hi", model="auto"))
        self.assertEqual((status, body["model"]), (200, "gpt-lane"))

        by_provider = self.create(allowed_providers=["offline"])["key"]   # an endpoint slug
        self.assertEqual(model_ids(by_provider), ["offline-demo"])

        zdr = self.create(enforce_zdr_openai=True, enforce_zdr_anthropic=True)["key"]
        self.assertEqual(model_ids(zdr), ["claude-lane", "offline-demo"])
        status, body, _ = self.use(zdr, body=chat("hi", model="gpt-lane"))
        self.assert_envelope(status, body, 403, "zero data retention")

        status, body, _ = self.use(zdr, body=chat("hi", model="no-such-model"))
        self.assert_envelope(status, body, 404, "unknown model")


# Patterns that pass the creation checks yet backtrack badly, each with an input of about 60
# characters that makes a backtracking matcher try every way of splitting it.
BACKTRACKING_FILTERS = [
    ("a*a*a*a*a*a*a*a*a*a*b", "a" * 60),
    (".*.*.*.*.*.*.*.*=", "x" * 60),
    ("(?:a|aa){1,40}b", "a" * 60),
    ("a{0,1000}a{0,1000}a{0,1000}b", "a" * 60),
]
# Exponential on any backtracking matcher: it must run out of time.
CERTAIN_TIME_OUT = "(?:a|aa){1,40}b"


class FilterTimeLimitTest(GatewayTestCase):
    def test_a_backtracking_filter_ends_its_request_and_never_holds_the_others(self):
        for pattern, text in BACKTRACKING_FILTERS:
            for action in ("block", "redact"):
                with self.subTest(pattern=pattern, action=action):
                    created = self.create(content_filters=[{"name": "Slow", "pattern": pattern, "action": action}])
                    status, body, during = self.filtered_request(created["key"], chat(text))
                    events = self.key_record(created["id"])["guardrail_events"]
                    if status == 403:
                        # Out of time counts as a match, told and counted as a block.
                        self.assert_envelope(status, body, 403, "content filter 'Slow': it ran out of time")
                        self.assertEqual(events, {"block": 1, "redact": 0})
                    else:
                        self.assertEqual(status, 200, body)
                        self.assertEqual(events, {"block": 0, "redact": 0})
                    if pattern == CERTAIN_TIME_OUT:
                        self.assertEqual(status, 403, body)
                        # Health was answered while the filter was matching.
                        self.assertTrue(during, "no health answer while the filter matched")
                        self.assertEqual(set(during), {200})

    def test_a_filter_out_of_time_refuses_even_when_an_earlier_text_passed(self):
        created = self.create(content_filters=[
            {"name": "Plain", "pattern": "forbidden", "action": "block"},
            {"name": "Slow", "pattern": CERTAIN_TIME_OUT, "action": "redact"}])
        body = {"model": "auto", "max_tokens": 50, "messages": [{"role": "user", "content": "fine"},
                                                                {"role": "user", "content": "a" * 60}]}
        status, answer, _ = self.filtered_request(created["key"], body)
        self.assert_envelope(status, answer, 403, "content filter 'Slow'")
        self.assertEqual(self.key_record(created["id"])["guardrail_events"], {"block": 1, "redact": 0})
        # A request the slow filter finds nothing in goes through.
        status, answer, _ = self.filtered_request(created["key"], chat("b" * 60))
        self.assertEqual(status, 200, answer)



class FilterCompileBoundTest(GatewayTestCase):
    def test_a_pattern_too_costly_to_compile_is_refused_without_stalling_or_growing_the_relay(self):
        _, peak_before = relay_memory(self.relay.proc.pid)
        filters = [{"name": "Plain", "pattern": "forbidden", "action": "block"}] + [
            {"name": "Big %d" % n, "pattern": EXPANDING_PATTERN, "action": "redact"} for n in range(1, 5)]
        (status, body, _), during = self.while_health_is_asked(
            lambda: self.relay.request("POST", "v1/router/api-keys", key_body(content_filters=filters),
                                       token=self.token))
        self.assert_envelope(status, body, 400, "content filter 'Big 1': the pattern is too large")
        # The size is read from the parse, so the refusal may come before a health answer does.
        self.assertLessEqual(set(during), {200})
        self.assertEqual(self.keys(), [])
        _, peak_after = relay_memory(self.relay.proc.pid)
        self.assertLess(peak_after - peak_before, 64 << 20)

    def test_a_stored_key_holding_such_a_pattern_blocks_its_requests_without_compiling_it(self):
        created = self.create(content_filters=[{"name": "Big", "pattern": "placeholder", "action": "block"}])
        # As a relay that let the pattern in would have stored it.
        conn = sqlite3.connect(self.relay.db_path)
        try:
            with conn:
                conn.execute("UPDATE gateway_api_keys SET content_filters = ? WHERE id = ?", (json.dumps(
                    [{"name": "Big", "pattern": EXPANDING_PATTERN, "action": "block"}]), created["id"]))
        finally:
            conn.close()
        _, peak_before = relay_memory(self.relay.proc.pid)
        for _ in range(2):  # the refusal is not remembered in the relay: the second request checks again
            status, body, during = self.filtered_request(created["key"], chat("hello"))
            self.assert_envelope(status, body, 403,
                                 "content filter 'Big': its pattern cannot be used, which counts as a match")
            self.assertTrue(during, "no health answer while the filter was checked")
        _, peak_after = relay_memory(self.relay.proc.pid)
        self.assertLess(peak_after - peak_before, 64 << 20)
        self.assertEqual(self.key_record(created["id"])["guardrail_events"], {"block": 2, "redact": 0})


    def test_requests_sent_together_compile_their_keys_patterns_once(self):
        # About 6 MiB each time it is compiled.
        created = self.create(content_filters=[{"name": "Wide", "pattern": "x{%d}b" % LARGEST_REPEAT,
                                                "action": "redact"}])
        _, peak_before = relay_memory(self.relay.proc.pid)
        statuses, gate = [], threading.Barrier(20)

        def send():
            gate.wait()
            statuses.append(self.use(created["key"], body=chat("hello"))[0])
        threads = [threading.Thread(target=send) for _ in range(20)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
        self.assertEqual(statuses, [200] * 20)
        _, peak_after = relay_memory(self.relay.proc.pid)
        self.assertLess(peak_after - peak_before, 48 << 20)


if __name__ == "__main__":
    unittest.main()
