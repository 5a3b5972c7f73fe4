"""Connected apps: not configured by default; with TESK_RELAY_CONNECTED_APPS=1
a fixed toolkit list and connections completed on the relay's own page."""

import http.client
import sqlite3
import sys
import unittest
from urllib.parse import urlsplit

sys.dont_write_bytecode = True

from relay_harness import RelayTestCase, assert_shape

STATUS = {"configured": bool, "toolkits": [str], "?reason": str}
TOOLKIT = {"slug": str, "name": str, "description": str}
CONNECTION = {"id": str, "toolkit": str, "status": str, "?created_at": str}
LINK = {"redirect_url": str, "?connected_account_id": str}


def open_page(url):
    """GET the page as a browser would: no session. Returns (status, text, headers)."""
    parts = urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10)
    try:
        conn.request("GET", parts.path, headers={"Accept": "text/html"})
        resp = conn.getresponse()
        return resp.status, resp.read().decode("utf-8"), dict(resp.getheaders())
    finally:
        conn.close()


class NotConfiguredTest(RelayTestCase):
    def test_status_says_not_configured_and_the_other_calls_refuse(self):
        relay = self.start_relay()
        token = relay.sign_in_locally()
        # The status needs no session.
        status, body, _ = relay.request("GET", "v1/composio/status")
        self.assertEqual(status, 200, body)
        assert_shape(self, body, STATUS)
        self.assertEqual(body["configured"], False)
        self.assertEqual(body["toolkits"], [])
        # It says why, and what turns them on.
        self.assertIn("not configured on this relay", body["reason"])
        self.assertIn("TESK_RELAY_CONNECTED_APPS=1", body["reason"])
        for method, path, payload in (("GET", "v1/composio/toolkits", None),
                                      ("GET", "v1/composio/connections", None),
                                      ("POST", "v1/composio/connections", {"toolkit": "github"})):
            status, body, _ = relay.request(method, path, payload, token=token)
            self.assert_envelope(status, body, 503, "not configured")
        # A session is still required first.
        status, body, _ = relay.request("GET", "v1/composio/toolkits")
        self.assert_envelope(status, body, 401)


class ConfiguredTest(RelayTestCase):
    def setUp(self):
        super().setUp()
        self.relay = self.start_relay(env={"TESK_RELAY_CONNECTED_APPS": "1"})
        self.token = self.relay.sign_in_locally()

    def call(self, method, path, body=None):
        return self.relay.request(method, path, body, token=self.token)

    def connect(self, slug):
        status, body, _ = self.call("POST", "v1/composio/connections", {"toolkit": slug})
        self.assertEqual(status, 200, body)
        assert_shape(self, body, LINK)
        return body

    def connections(self):
        status, body, _ = self.call("GET", "v1/composio/connections")
        self.assertEqual(status, 200, body)
        assert_shape(self, body, [CONNECTION])
        return body

    def test_status_and_toolkits(self):
        status, body, _ = self.relay.request("GET", "v1/composio/status")
        self.assertEqual(status, 200, body)
        self.assertTrue(body["configured"])
        status, toolkits, _ = self.call("GET", "v1/composio/toolkits")
        self.assertEqual(status, 200, toolkits)
        assert_shape(self, toolkits, [TOOLKIT])
        self.assertEqual([t["slug"] for t in toolkits], body["toolkits"])
        self.assertIn("github", body["toolkits"])
        self.assertEqual(self.connections(), [])

    def test_connect_flow_through_the_relays_own_page(self):
        link = self.connect("github")
        url = urlsplit(link["redirect_url"])
        self.assertEqual(url.scheme, "http")
        self.assertEqual((url.hostname, url.port), ("127.0.0.1", self.relay.port))
        listed = self.connections()
        self.assertEqual([(c["toolkit"], c["status"]) for c in listed], [("github", "INITIATED")])
        self.assertEqual(listed[0]["id"], link["connected_account_id"])

        status, text, headers = open_page(link["redirect_url"])
        self.assertEqual(status, 200, text)
        self.assertTrue(headers["Content-Type"].startswith("text/html"))
        self.assertIn("GitHub is connected", text)
        self.assertEqual([(c["toolkit"], c["status"]) for c in self.connections()], [("github", "ACTIVE")])

        # Single use: opened again it changes nothing.
        status, text, _ = open_page(link["redirect_url"])
        self.assertEqual(status, 404)
        self.assertIn("expired or was already used", text)
        self.assertEqual([c["status"] for c in self.connections()], ["ACTIVE"])

    def test_a_guessed_or_altered_token_activates_nothing(self):
        link = self.connect("slack")
        base, token = link["redirect_url"].rsplit("/", 1)
        for wrong in ("x", token[:-1], token + "a", token.upper() if token.upper() != token else token.lower()):
            status, _, _ = open_page(base + "/" + wrong)
            self.assertEqual(status, 404, wrong)
        self.assertEqual([c["status"] for c in self.connections()], ["INITIATED"])
        # The token itself is not kept, only its hash.
        db = sqlite3.connect(self.relay.db_path)
        try:
            dump = "\n".join(db.iterdump())
        finally:
            db.close()
        self.assertNotIn(token, dump)

    def test_newest_or_active_connection_of_a_toolkit_is_listed_first(self):
        first = self.connect("linear")
        self.assertEqual(open_page(first["redirect_url"])[0], 200)
        self.connect("linear")  # a later attempt that is never completed
        listed = [(c["toolkit"], c["status"]) for c in self.connections()]
        self.assertEqual(listed[0], ("linear", "ACTIVE"))
        self.assertEqual(sorted(listed), [("linear", "ACTIVE"), ("linear", "INITIATED")])

        # Without an active one the newest attempt comes first, and it retires the older link.
        old = self.connect("notion")
        new = self.connect("notion")
        notion = [c for c in self.connections() if c["toolkit"] == "notion"]
        self.assertEqual([(c["id"], c["status"]) for c in notion],
                         [(new["connected_account_id"], "INITIATED"), (old["connected_account_id"], "EXPIRED")])
        self.assertEqual(open_page(old["redirect_url"])[0], 404)
        self.assertEqual(open_page(new["redirect_url"])[0], 200)
        self.assertEqual([c["status"] for c in self.connections() if c["toolkit"] == "notion"][0], "ACTIVE")

    def test_an_expired_link_shows_expired_and_cannot_activate(self):
        link = self.connect("github")
        db = sqlite3.connect(self.relay.db_path)
        try:
            with db:
                db.execute("UPDATE connected_apps SET link_expires_epoch = 0")
        finally:
            db.close()
        self.assertEqual([c["status"] for c in self.connections()], ["EXPIRED"])
        self.assertEqual(open_page(link["redirect_url"])[0], 404)
        self.assertEqual([c["status"] for c in self.connections()], ["EXPIRED"])

    def test_unknown_toolkit_and_bad_body(self):
        status, body, _ = self.call("POST", "v1/composio/connections", {"toolkit": "nope"})
        self.assert_envelope(status, body, 404, "unknown toolkit")
        status, body, _ = self.call("POST", "v1/composio/connections", {"toolkit": 3})
        self.assert_envelope(status, body, 400)
        status, body, _ = self.call("POST", "v1/composio/connections", {})
        self.assert_envelope(status, body, 400)

    def test_connections_belong_to_their_user(self):
        self.connect("github")
        relay = self.relay
        email = "other@example.com"
        status, body, _ = relay.request("POST", "v1/auth/request-code", {"email": email})
        self.assertEqual(status, 200, body)
        status, body, _ = relay.request("POST", "v1/auth/verify-code", {"email": email, "code": relay.read_code(email)})
        self.assertEqual(status, 200, body)
        status, listed, _ = relay.request("GET", "v1/composio/connections", token=body["token"])
        self.assertEqual((status, listed), (200, []))


if __name__ == "__main__":
    unittest.main()
