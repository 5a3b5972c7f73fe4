"""Project insights: counted from what the relay recorded for the caller,
every field always present, with a summary and advice."""

import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True

from relay_harness import RELAY_DIR, RelayTestCase, assert_shape

sys.path.insert(0, RELAY_DIR)
from relay.capture import activity  # noqa: E402
from relay.capture import insights  # noqa: E402
from relay import projects  # noqa: E402
from relay.storage.db import Database  # noqa: E402

from test_connected_apps import open_page  # noqa: E402

SUGGESTION = {"id": str, "priority": str, "title": str, "detail": str, "action": str}
INSIGHTS = {
    "terminal_sessions": int, "terminal_events": int, "connected_apps": [str],
    "integration_activity": ("map", int), "recent_external_activity": int, "project_count": int,
    "context_items": int, "preset_count": int, "classifier_count": int,
    "classification_status": ("map", int), "classification_tags": ("map", ("map", int)),
    "gateway_requests": int, "gateway_spend_usd": float, "suggestions": [SUGGESTION], "summary": str,
}


class InsightsTest(RelayTestCase):
    def start(self, **kwargs):
        self.relay = self.start_relay(**kwargs)
        self.token = self.relay.sign_in_locally()

    def call(self, method, path, body=None, token=None):
        status, answer, _ = self.relay.request(method, path, body, token=token or self.token)
        self.assertLess(status, 300, answer)
        return answer

    def insights(self, token=None):
        body = self.call("GET", "v1/insights", token=token)
        assert_shape(self, body, INSIGHTS)
        self.assertEqual(set(body), set(INSIGHTS), "every field, and nothing else")
        return body

    def capture(self, chunks, token=None):
        session = self.call("POST", "v1/terminal/sessions", {"source": "drawer:claude"}, token=token)
        self.call("POST", "v1/terminal/sessions/%s/events" % session["id"],
                  {"chunks": [{"seq": i + 1, "stream": "output", "data": "x", "ts": "2026-01-01T00:00:00Z"}
                              for i in range(chunks)]}, token=token)

    def test_a_new_user_reads_zero_everywhere_with_advice(self):
        self.start()
        body = self.insights()
        for key in ("terminal_sessions", "terminal_events", "recent_external_activity", "project_count",
                    "context_items", "preset_count", "classifier_count", "gateway_requests"):
            self.assertEqual(body[key], 0, key)
        self.assertEqual(body["gateway_spend_usd"], 0.0)
        self.assertEqual((body["connected_apps"], body["integration_activity"], body["classification_status"],
                          body["classification_tags"]), ([], {}, {}, {}))
        self.assertEqual([s["id"] for s in body["suggestions"]], ["register-project", "capture-sessions"])
        self.assertTrue(body["summary"])

    def test_counts_follow_the_callers_records_only(self):
        self.start()
        app = self.call("POST", "v1/projects", {"name": "app", "root_path": "/src/app"})
        self.call("POST", "v1/projects", {"name": "lib", "root_path": "/src/lib"})
        for title in ("A", "B"):
            self.call("POST", "v1/projects/%s/context" % app["id"], {"title": title, "content": "c", "source": ""})
        self.capture(3)
        self.capture(4)

        # Another user's records count for that user only.
        email = "someone@example.com"
        self.relay.request("POST", "v1/auth/request-code", {"email": email})
        _, signed, _ = self.relay.request("POST", "v1/auth/verify-code",
                                          {"email": email, "code": self.relay.read_code(email)})
        other = signed["token"]
        self.capture(5, token=other)
        self.call("POST", "v1/projects", {"name": "x", "root_path": "/x"}, token=other)

        body = self.insights()
        self.assertEqual((body["project_count"], body["context_items"], body["terminal_sessions"],
                          body["terminal_events"]), (2, 2, 2, 7))
        # One registered folder has nothing saved.
        self.assertEqual([s["id"] for s in body["suggestions"]], ["empty-context"])
        self.assertEqual(body["suggestions"][0]["priority"], "warning")
        self.assertIn("2 projects", body["summary"])
        self.assertIn("7 events", body["summary"])

        theirs = self.insights(token=other)
        self.assertEqual((theirs["project_count"], theirs["context_items"], theirs["terminal_sessions"],
                          theirs["terminal_events"]), (1, 0, 1, 5))

    def test_connected_apps_feed_the_integration_figures(self):
        self.start(env={"TESK_RELAY_CONNECTED_APPS": "1"})
        self.assertIn("connect-app", [s["id"] for s in self.insights()["suggestions"]])
        link = self.call("POST", "v1/composio/connections", {"toolkit": "github"})
        self.call("POST", "v1/composio/connections", {"toolkit": "slack"})
        body = self.insights()
        self.assertEqual(body["connected_apps"], [])
        unfinished = [s for s in body["suggestions"] if s["id"] == "unfinished-connections"]
        self.assertEqual(len(unfinished), 1)
        self.assertIn("github, slack", unfinished[0]["detail"])

        self.assertEqual(open_page(link["redirect_url"])[0], 200)
        body = self.insights()
        self.assertEqual(body["connected_apps"], ["github"])
        self.assertEqual(body["integration_activity"], {"github": 2, "slack": 1})
        self.assertEqual(body["recent_external_activity"], 3)
        self.assertIn("slack", [s for s in body["suggestions"] if s["id"] == "unfinished-connections"][0]["detail"])

    def test_needs_a_session(self):
        self.start()
        status, body, _ = self.relay.request("GET", "v1/insights")
        self.assert_envelope(status, body, 401)


class InsightQueriesUseIndexesTest(unittest.TestCase):
    """With a million captured chunks the answer must not read every row."""

    def test_every_count_searches_an_index(self):
        folder = tempfile.mkdtemp(prefix="insights-plan-")
        self.addCleanup(__import__("shutil").rmtree, folder, True)
        db = Database(os.path.join(folder, "relay.db"))
        for module in (activity, projects):
            db.apply_schema(module.SCHEMA)
        queries = [sql for _, sql in insights.COUNT_QUERIES] + [insights.EMPTY_PROJECTS_QUERY]
        for sql in queries:
            plan = [row[3] for row in db.query("EXPLAIN QUERY PLAN " + sql, ("u",))]
            for step in plan:
                if step.startswith("SCAN"):
                    self.fail("%s\nscans a table: %s" % (sql, plan))
        db.release_thread()

    def test_the_capture_counts_search_an_index(self):
        folder = tempfile.mkdtemp(prefix="insights-plan-")
        self.addCleanup(__import__("shutil").rmtree, folder, True)
        db = Database(os.path.join(folder, "relay.db"))
        db.apply_schema(activity.SCHEMA)
        for sql in (activity.SESSION_COUNT_QUERY, activity.CHUNK_COUNT_QUERY):
            plan = [row[3] for row in db.query("EXPLAIN QUERY PLAN " + sql, ("u",))]
            self.assertFalse([step for step in plan if step.startswith("SCAN")], "%s\nscans a table" % sql)
        db.release_thread()


if __name__ == "__main__":
    unittest.main()
