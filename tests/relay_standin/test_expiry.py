"""Sign-in secrets at the stand-in relay expire: e-mail codes and second-factor
tickets after ten minutes, sessions after thirty days. Each is checked twice:
the lifetime the relay stores when it hands the secret out, and that a secret
whose time is up is refused while a fresh one of the same kind still works."""

import hashlib
import sqlite3
import sys
import time
import unittest

sys.dont_write_bytecode = True

from relay_harness import RelayTestCase, totp

SECRET = "JBSWY3DPEHPK3PXP"
MINUTE = 60
DAY = 24 * 3600


def sha256_hex(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


class ExpiryTest(RelayTestCase):
    def setUp(self):
        super().setUp()
        self.relay = self.start_relay(local_auth=True)

    # -- the database behind the relay -----------------------------------------

    def db(self):
        conn = sqlite3.connect(self.relay.db_path, timeout=10, isolation_level=None)
        conn.execute("PRAGMA busy_timeout=10000")
        return conn

    def remaining(self, table, key_column, key):
        """Seconds the stored row has left."""
        conn = self.db()
        try:
            row = conn.execute("SELECT expires_at FROM %s WHERE %s = ?" % (table, key_column), (key,)).fetchone()
        finally:
            conn.close()
        self.assertIsNotNone(row, "%s has no row for %s" % (table, key))
        return row[0] - time.time()

    def expire(self, table, key_column, key):
        """Moves the row's end one second into the past."""
        conn = self.db()
        try:
            cursor = conn.execute("UPDATE %s SET expires_at = ? WHERE %s = ?" % (table, key_column),
                                  (time.time() - 1, key))
            self.assertEqual(cursor.rowcount, 1)
        finally:
            conn.close()

    # -- each kind of secret: hand one out, and try it -------------------------

    def new_code(self, email):
        status, body, _ = self.relay.request("POST", "v1/auth/request-code", {"email": email})
        self.assertEqual(status, 200, body)
        return ("login_codes", "email", email), self.relay.read_code(email)

    def use_code(self, email, code):
        return self.relay.request("POST", "v1/auth/verify-code", {"email": email, "code": code})

    def new_ticket(self, email):
        result = self.relay.set_totp(email, SECRET)
        self.assertEqual(result.returncode, 0, result.stderr)
        _, code = self.new_code(email)
        status, body, _ = self.use_code(email, code)
        self.assertEqual(status, 200, body)
        self.assertIs(body.get("mfa_required"), True, body)
        ticket = body["mfa_ticket"]
        return ("mfa_tickets", "ticket_hash", sha256_hex(ticket)), ticket

    def use_ticket(self, ticket):
        return self.relay.request("POST", "v1/auth/mfa/verify", {"mfa_ticket": ticket, "code": totp(SECRET)})

    def new_session(self):
        token = self.relay.sign_in_locally()
        return ("sessions", "token_hash", sha256_hex(token)), token

    def use_session(self, token):
        return self.relay.request("GET", "v1/me", token=token)

    # -- the cases ---------------------------------------------------------------

    def test_codes_tickets_and_sessions_end_when_their_time_is_up(self):
        cases = [
            ("e-mail code", 10 * MINUTE,
             lambda n: self.new_code("code%d@example.com" % n),
             lambda n, code: self.use_code("code%d@example.com" % n, code),
             "invalid or expired code"),
            ("second-factor ticket", 10 * MINUTE,
             lambda n: self.new_ticket("ticket%d@example.com" % n),
             lambda n, ticket: self.use_ticket(ticket),
             "expired"),
            ("session", 30 * DAY,
             lambda n: self.new_session(),
             lambda n, token: self.use_session(token),
             None),
        ]
        for name, lifetime, make, use, message in cases:
            with self.subTest(secret=name):
                # Stored with the shipped lifetime (give or take the time the request took).
                row, stale = make(1)
                self.assertAlmostEqual(self.remaining(*row), lifetime, delta=MINUTE)

                # Its time up: refused with the error envelope.
                self.expire(*row)
                status, body, _ = use(1, stale)
                self.assert_envelope(status, body, 401, message)

                # A fresh one of the same kind still works.
                _, fresh = make(2)
                status, body, _ = use(2, fresh)
                self.assertEqual(status, 200, body)


if __name__ == "__main__":
    unittest.main()
