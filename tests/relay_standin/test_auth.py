"""Sign-in against the running relay: local sign-in, e-mail codes, the TOTP
second factor, sessions and sign-out."""

import json
import os
import sqlite3
import stat
import sys
import time
import unittest

sys.dont_write_bytecode = True

from relay_harness import AUTH_RESPONSE, RELAY_DIR, USER, RelayTestCase, assert_shape, totp

SECRET = "JBSWY3DPEHPK3PXP"


class LocalSignInTest(RelayTestCase):
    def test_local_sign_in_gives_a_token_that_me_accepts(self):
        relay = self.start_relay()
        status, body, _ = relay.request("POST", "v1/auth/local", {})
        self.assertEqual(status, 200, body)
        assert_shape(self, body, AUTH_RESPONSE)
        self.assertEqual(body["user"]["email"], "local@orvanta.local")

        status, me, _ = relay.request("GET", "v1/me", token=body["token"])
        self.assertEqual(status, 200)
        assert_shape(self, me, USER)
        self.assertEqual(me, body["user"])

        # A second local sign-in is the same user with a new session.
        again = relay.sign_in_locally()
        self.assertNotEqual(again, body["token"])
        self.assertEqual(relay.request("GET", "v1/me", token=again)[1], body["user"])

    def test_local_sign_in_is_refused_unless_switched_on(self):
        for value in (None, "0", "true", ""):
            with self.subTest(value=value):
                relay = self.start_relay(local_auth=False, env={"TESK_RELAY_LOCAL_AUTH": value})
                status, body, _ = relay.request("POST", "v1/auth/local", {})
                self.assert_envelope(status, body, 403, "local authentication is disabled")
                relay.stop()

    def test_logout_ends_the_session_only(self):
        relay = self.start_relay()
        first = relay.sign_in_locally()
        second = relay.sign_in_locally()
        status, _, _ = relay.request("POST", "v1/auth/logout", token=first)
        self.assertEqual(status, 200)
        status, body, _ = relay.request("GET", "v1/me", token=first)
        self.assert_envelope(status, body, 401)
        self.assertEqual(relay.request("GET", "v1/me", token=second)[0], 200)

    def test_a_session_ended_in_the_file_is_refused_from_the_next_request(self):
        # After the session served requests on a handler thread and on the loop (capture uploads),
        # another program ends it in the database file: nothing kept of it may let it in again.
        relay = self.start_relay()
        for sql in ("UPDATE sessions SET expires_at = 1000", "DELETE FROM sessions"):
            with self.subTest(sql):
                token = relay.sign_in_locally()
                status, created, _ = relay.request("POST", "v1/terminal/sessions", {"source": "zsh"}, token=token)
                self.assertEqual(status, 201, created)
                upload = "v1/terminal/sessions/%s/events" % created["id"]
                chunk = {"seq": 1, "stream": "output", "data": "ls\n", "ts": "2026-01-31T09:15:02Z"}
                self.assertEqual(relay.request("GET", "v1/me", token=token)[0], 200)
                self.assertEqual(relay.request("POST", upload, {"chunks": [chunk]}, token=token)[0], 200)
                conn = sqlite3.connect(relay.db_path)
                try:
                    with conn:
                        conn.execute(sql)
                finally:
                    conn.close()
                for method, path, body in (("GET", "v1/me", None), ("POST", upload, {"chunks": [chunk]})):
                    status, answer, _ = relay.request(method, path, body, token=token)
                    self.assert_envelope(status, answer, 401, "invalid or expired session token")

def count_rows(relay, table):
    conn = sqlite3.connect(relay.db_path)
    try:
        return conn.execute("SELECT COUNT(*) FROM %s" % table).fetchone()[0]
    finally:
        conn.close()


class CrossSiteTest(RelayTestCase):
    """What a web page open in the browser can make the relay do: nothing."""

    def test_requests_from_other_sites_pages_are_refused_before_anything_is_stored(self):
        relay = self.start_relay()
        port = relay.port
        json_type = {"Content-Type": "application/json"}
        refused = [
            ("a page's origin", {"Origin": "http://evil.example", **json_type}, 403),
            ("another port of this machine", {"Origin": "http://127.0.0.1:%d" % (port + 1), **json_type}, 403),
            ("https on the relay's own address", {"Origin": "https://127.0.0.1:%d" % port, **json_type}, 403),
            ("an opaque origin", {"Origin": "null", **json_type}, 403),
            ("a cross-site fetch without Origin", {"Sec-Fetch-Site": "cross-site", **json_type}, 403),
            ("a simple form post", {"Content-Type": "text/plain"}, 415),
            ("a form post", {"Content-Type": "application/x-www-form-urlencoded"}, 415),
            ("no type", {"Content-Type": ""}, 415),
        ]
        for path, body in (("v1/auth/local", {}), ("v1/auth/request-code", {"email": "dev@example.com"})):
            for label, headers, expected in refused:
                with self.subTest(path=path, case=label):
                    status, answer, _ = relay.request("POST", path, body, headers=headers)
                    self.assert_envelope(status, answer, expected)
        self.assertEqual(count_rows(relay, "sessions"), 0)
        self.assertEqual(count_rows(relay, "login_codes"), 0)
        self.assertFalse(os.path.exists(os.path.dirname(relay.code_file("dev@example.com"))))

        # The relay's own origin, a same-origin fetch, a charset, and a body-less post as curl sends it.
        for label, headers, raw in [
            ("its own origin", {"Origin": "http://127.0.0.1:%d" % port, "Sec-Fetch-Site": "same-origin"}, b"{}"),
            ("localhost", {"Origin": "http://localhost:%d" % port}, b"{}"),
            ("a charset", {"Content-Type": "application/json; charset=utf-8"}, b"{}"),
            ("no body and no type", {"Content-Type": ""}, b""),
        ]:
            with self.subTest(case=label):
                status, answer, _ = relay.request("POST", "v1/auth/local", raw=raw, headers=headers)
                self.assertEqual(status, 200, answer)
        self.assertEqual(count_rows(relay, "sessions"), 4)

    def test_a_session_route_checks_the_session_before_the_body(self):
        relay = self.start_relay()
        conn = relay.connection()
        try:
            # A large body announced, none sent: the refusal comes from the head alone.
            conn.putrequest("POST", "/v1/projects")
            conn.putheader("Content-Type", "application/json")
            conn.putheader("Content-Length", str(32 * 1024 * 1024))
            conn.endheaders()
            response = conn.getresponse()
            self.assert_envelope(response.status, json.loads(response.read()), 401)
            self.assertEqual(response.getheader("Connection"), "close")
        finally:
            conn.close()

    def test_a_sign_in_body_is_bounded_to_a_few_kib(self):
        relay = self.start_relay()
        status, answer, _ = relay.request("POST", "v1/auth/local", raw=b"{" + b" " * 9000 + b"}")
        self.assert_envelope(status, answer, 413)
        status, answer, _ = relay.request("POST", "v1/auth/local", raw=b"{" + b" " * 4000 + b"}")
        self.assertEqual(status, 200, answer)


class CodeSignInTest(RelayTestCase):
    EMAIL = "dev@example.com"

    def request_code(self, relay, email=None):
        status, body, _ = relay.request("POST", "v1/auth/request-code", {"email": email or self.EMAIL})
        self.assertEqual(status, 200, body)
        self.assertEqual(body, {"sent": True})

    def test_code_sign_in_without_second_factor(self):
        relay = self.start_relay(local_auth=False)
        # Typed with spaces and capitals: the code belongs to the normalised address.
        self.request_code(relay, "  Dev@Example.COM\n")
        code = relay.read_code(self.EMAIL)
        self.assertRegex(code, r"^\d{6}$")

        status, body, _ = relay.request("POST", "v1/auth/verify-code", {"email": self.EMAIL, "code": code})
        self.assertEqual(status, 200, body)
        assert_shape(self, body, AUTH_RESPONSE)
        self.assertIs(body.get("mfa_required"), False)
        self.assertEqual(body["user"]["email"], self.EMAIL)
        self.assertEqual(relay.request("GET", "v1/me", token=body["token"])[1], body["user"])

        # The code is single-use and its file is gone.
        self.assertFalse(os.path.exists(relay.code_file(self.EMAIL)))
        status, body, _ = relay.request("POST", "v1/auth/verify-code", {"email": self.EMAIL, "code": code})
        self.assert_envelope(status, body, 401)

    def test_code_file_is_private(self):
        relay = self.start_relay(local_auth=False)
        self.request_code(relay)
        path = relay.code_file(self.EMAIL)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode), 0o700)

    def test_wrong_code_is_refused_and_the_right_one_still_works(self):
        relay = self.start_relay(local_auth=False)
        self.request_code(relay)
        code = relay.read_code(self.EMAIL)
        wrong = "%06d" % ((int(code) + 1) % 1000000)
        status, body, _ = relay.request("POST", "v1/auth/verify-code", {"email": self.EMAIL, "code": wrong})
        self.assert_envelope(status, body, 401, "invalid code")
        status, body, _ = relay.request("POST", "v1/auth/verify-code", {"email": self.EMAIL, "code": code})
        self.assertEqual(status, 200, body)

    def test_attempt_limit_burns_the_code(self):
        relay = self.start_relay(local_auth=False)
        self.request_code(relay)
        code = relay.read_code(self.EMAIL)
        wrong = "%06d" % ((int(code) + 1) % 1000000)
        messages = []
        for _ in range(5):
            status, body, _ = relay.request("POST", "v1/auth/verify-code", {"email": self.EMAIL, "code": wrong})
            self.assert_envelope(status, body, 401)
            messages.append(body["error"]["message"])
        self.assertIn("too many attempts", messages[-1])
        self.assertNotIn("too many attempts", messages[0])
        status, body, _ = relay.request("POST", "v1/auth/verify-code", {"email": self.EMAIL, "code": code})
        self.assert_envelope(status, body, 401)
        self.assertFalse(os.path.exists(relay.code_file(self.EMAIL)))

        # A new code gives no further guesses while the failures count (a code's lifetime).
        status, body, _ = relay.request("POST", "v1/auth/request-code", {"email": self.EMAIL})
        self.assert_envelope(status, body, 429, "too many attempts")
        self.assertFalse(os.path.exists(relay.code_file(self.EMAIL)))
        # Another address is not affected.
        self.request_code(relay, "other@example.com")
        status, body, _ = relay.request("POST", "v1/auth/verify-code",
                                        {"email": "other@example.com", "code": relay.read_code("other@example.com")})
        self.assertEqual(status, 200, body)

    def test_attempts_count_across_code_requests(self):
        relay = self.start_relay(local_auth=False)
        results = []
        # Two wrong guesses per code, a new code each time: the fifth wrong guess ends it.
        for _ in range(3):
            self.request_code(relay)
            code = relay.read_code(self.EMAIL)
            wrong = "%06d" % ((int(code) + 1) % 1000000)
            for _ in range(2):
                if len(results) == 5:
                    break
                status, body, _ = relay.request("POST", "v1/auth/verify-code", {"email": self.EMAIL, "code": wrong})
                self.assert_envelope(status, body, 401)
                results.append(body["error"]["message"])
        self.assertEqual(len(results), 5)
        self.assertIn("too many attempts", results[-1])
        self.assertNotIn("too many attempts", results[-2])
        # The right code of the last request no longer signs in.
        status, body, _ = relay.request("POST", "v1/auth/verify-code", {"email": self.EMAIL, "code": code})
        self.assert_envelope(status, body, 401)

    def test_a_successful_sign_in_clears_the_failures(self):
        relay = self.start_relay(local_auth=False)
        self.request_code(relay)
        code = relay.read_code(self.EMAIL)
        wrong = "%06d" % ((int(code) + 1) % 1000000)
        for _ in range(4):
            relay.request("POST", "v1/auth/verify-code", {"email": self.EMAIL, "code": wrong})
        self.assertEqual(relay.request("POST", "v1/auth/verify-code", {"email": self.EMAIL, "code": code})[0], 200)
        self.request_code(relay)
        code = relay.read_code(self.EMAIL)
        wrong = "%06d" % ((int(code) + 1) % 1000000)
        status, body, _ = relay.request("POST", "v1/auth/verify-code", {"email": self.EMAIL, "code": wrong})
        self.assert_envelope(status, body, 401)
        self.assertNotIn("too many", body["error"]["message"])
        self.assertEqual(relay.request("POST", "v1/auth/verify-code", {"email": self.EMAIL, "code": code})[0], 200)

    def test_code_requests_per_address_are_limited_per_minute(self):
        relay = self.start_relay(local_auth=False)
        for _ in range(3):
            self.request_code(relay)
        first_code = relay.read_code(self.EMAIL)
        status, body, _ = relay.request("POST", "v1/auth/request-code", {"email": "  DEV@example.com "})
        self.assert_envelope(status, body, 429, "too many code requests")
        # The refused request replaced nothing: the last code still signs in.
        self.assertEqual(relay.read_code(self.EMAIL), first_code)
        # Other addresses have their own allowance.
        self.request_code(relay, "other@example.com")
        status, body, _ = relay.request("POST", "v1/auth/verify-code", {"email": self.EMAIL, "code": first_code})
        self.assertEqual(status, 200, body)

    def test_codes_waiting_are_bounded_in_all_and_one_per_address(self):
        relay = self.start_relay(local_auth=False)
        folder = os.path.dirname(relay.code_file(self.EMAIL))
        # A new code for an address replaces its file.
        self.request_code(relay)
        first = relay.read_code(self.EMAIL)
        self.request_code(relay)
        self.assertEqual(os.listdir(folder), [os.path.basename(relay.code_file(self.EMAIL))])
        self.assertEqual(count_rows(relay, "login_codes"), 1)
        second = relay.read_code(self.EMAIL)
        if second != first:
            status, body, _ = relay.request("POST", "v1/auth/verify-code", {"email": self.EMAIL, "code": first})
            self.assert_envelope(status, body, 401)
        # Many addresses: codes stop at the bound, refused ones leave no file and no row.
        answers = [relay.request("POST", "v1/auth/request-code", {"email": "user%d@example.com" % n})
                   for n in range(40)]
        granted = [n for n, (status, _, _) in enumerate(answers) if status == 200]
        self.assertEqual(len(granted), 20 - 1)
        for status, body, _ in answers:
            if status != 200:
                self.assert_envelope(status, body, 429, "too many sign-in codes")
        self.assertEqual(len(os.listdir(folder)), 20)
        self.assertEqual(count_rows(relay, "login_codes"), 20)
        self.assertEqual(count_rows(relay, "login_limits"), 20)
        # Codes that expired unused make room, and their files go.
        conn = sqlite3.connect(relay.db_path)
        try:
            with conn:
                conn.execute("UPDATE login_codes SET expires_at = 1000 WHERE email != ?", (self.EMAIL,))
        finally:
            conn.close()
        self.request_code(relay, "late@example.com")
        self.assertEqual(sorted(os.listdir(folder)),
                         sorted(os.path.basename(relay.code_file(e)) for e in (self.EMAIL, "late@example.com")))
        status, body, _ = relay.request("POST", "v1/auth/verify-code", {"email": self.EMAIL, "code": second})
        self.assertEqual(status, 200, body)

    def test_code_for_another_address_is_refused(self):
        relay = self.start_relay(local_auth=False)
        self.request_code(relay)
        code = relay.read_code(self.EMAIL)
        status, body, _ = relay.request("POST", "v1/auth/verify-code", {"email": "other@example.com", "code": code})
        self.assert_envelope(status, body, 401)

    def test_malformed_requests_get_the_envelope(self):
        relay = self.start_relay(local_auth=False)
        cases = [
            ("v1/auth/request-code", {}),
            ("v1/auth/request-code", {"email": "not-an-address"}),
            ("v1/auth/request-code", {"email": 42}),
            ("v1/auth/verify-code", {"email": self.EMAIL}),
            ("v1/auth/mfa/verify", {"code": "123456"}),
        ]
        for path, body in cases:
            with self.subTest(path=path, body=body):
                status, answer, _ = relay.request("POST", path, body)
                self.assert_envelope(status, answer, 400)


class SecondFactorTest(RelayTestCase):
    EMAIL = "mfa@example.com"

    def setUp(self):
        super().setUp()
        self.relay = self.start_relay(local_auth=False)
        result = self.relay.set_totp(self.EMAIL, SECRET)
        self.assertEqual(result.returncode, 0, result.stderr)

    def ticket(self):
        relay = self.relay
        relay.request("POST", "v1/auth/request-code", {"email": self.EMAIL})
        status, body, _ = relay.request("POST", "v1/auth/verify-code",
                                        {"email": self.EMAIL, "code": relay.read_code(self.EMAIL)})
        self.assertEqual(status, 200, body)
        self.assertIs(body["mfa_required"], True)
        self.assertEqual(body["methods"], ["totp"])
        self.assertIsInstance(body["mfa_ticket"], str)
        self.assertNotIn("token", body)
        return body["mfa_ticket"]

    def test_totp_completes_the_sign_in(self):
        ticket = self.ticket()
        status, body, _ = self.relay.request("POST", "v1/auth/mfa/verify", {"mfa_ticket": ticket, "code": totp(SECRET)})
        self.assertEqual(status, 200, body)
        assert_shape(self, body, AUTH_RESPONSE)
        self.assertEqual(body["user"]["email"], self.EMAIL)
        self.assertEqual(self.relay.request("GET", "v1/me", token=body["token"])[0], 200)
        # The ticket is used up.
        status, body, _ = self.relay.request("POST", "v1/auth/mfa/verify", {"mfa_ticket": ticket, "code": totp(SECRET)})
        self.assert_envelope(status, body, 401)

    def test_refused_code_leaves_the_ticket_usable(self):
        ticket = self.ticket()
        good = totp(SECRET)
        bad = "%06d" % ((int(good) + 500000) % 1000000)
        status, body, _ = self.relay.request("POST", "v1/auth/mfa/verify", {"mfa_ticket": ticket, "code": bad})
        self.assert_envelope(status, body, 401, "invalid authentication code")
        status, body, _ = self.relay.request("POST", "v1/auth/mfa/verify", {"mfa_ticket": ticket, "code": totp(SECRET)})
        self.assertEqual(status, 200, body)

    def test_ticket_dies_after_five_refusals(self):
        ticket = self.ticket()
        bad = "%06d" % ((int(totp(SECRET)) + 500000) % 1000000)
        for _ in range(5):
            status, body, _ = self.relay.request("POST", "v1/auth/mfa/verify", {"mfa_ticket": ticket, "code": bad})
            self.assert_envelope(status, body, 401)
        status, body, _ = self.relay.request("POST", "v1/auth/mfa/verify", {"mfa_ticket": ticket, "code": totp(SECRET)})
        self.assert_envelope(status, body, 401)

    def test_a_used_code_cannot_be_replayed(self):
        code = totp(SECRET)
        ticket = self.ticket()
        self.assertEqual(self.relay.request("POST", "v1/auth/mfa/verify", {"mfa_ticket": ticket, "code": code})[0], 200)
        ticket = self.ticket()
        status, body, _ = self.relay.request("POST", "v1/auth/mfa/verify", {"mfa_ticket": ticket, "code": code})
        self.assert_envelope(status, body, 401)

    def test_unknown_ticket_is_refused(self):
        status, body, _ = self.relay.request("POST", "v1/auth/mfa/verify", {"mfa_ticket": "0" * 64, "code": totp(SECRET)})
        self.assert_envelope(status, body, 401)

    def test_set_totp_rejects_a_bad_secret(self):
        result = self.relay.set_totp("x@example.com", "not base32 !")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("set-totp", result.stderr)


class TotpTest(unittest.TestCase):
    """The relay's TOTP against the published RFC 6238 SHA-1 vectors."""

    def test_rfc_6238_vectors(self):
        sys.path.insert(0, RELAY_DIR)
        try:
            from relay.accounts import auth
        finally:
            sys.path.remove(RELAY_DIR)
        key = b"12345678901234567890"
        for at, eight_digits in ((59, "94287082"), (1111111109, "07081804"), (1234567890, "89005924"),
                                 (2000000000, "69279037")):
            with self.subTest(at=at):
                self.assertEqual(auth.totp_at_step(key, at // 30), eight_digits[-6:])
                self.assertEqual(auth.matching_totp_step(key, eight_digits[-6:], None, now=at + 30), at // 30)
                self.assertIsNone(auth.matching_totp_step(key, eight_digits[-6:], None, now=at + 61))
                self.assertIsNone(auth.matching_totp_step(key, eight_digits[-6:], at // 30, now=at))

    def test_harness_totp_matches_the_relay(self):
        sys.path.insert(0, RELAY_DIR)
        try:
            from relay.accounts import auth
        finally:
            sys.path.remove(RELAY_DIR)
        now = time.time()
        key = auth.decode_totp_secret(SECRET.lower())
        self.assertEqual(auth.totp_at_step(key, int(now // 30)), totp(SECRET, at=now))


if __name__ == "__main__":
    unittest.main()
