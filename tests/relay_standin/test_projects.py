"""Projects, saved context items and the context pack."""

import sys
import unittest

sys.dont_write_bytecode = True

from relay_harness import CONTEXT_ITEM, CONTEXT_PACK, PROJECT, RelayTestCase, assert_shape


class ProjectsTest(RelayTestCase):
    def setUp(self):
        super().setUp()
        self.relay = self.start_relay()
        self.token = self.relay.sign_in_locally()

    def call(self, method, path, body=None, token=None):
        return self.relay.request(method, path, body, token=token or self.token)

    def project(self, root="/home/dev/app", name="app"):
        status, body, _ = self.call("POST", "v1/projects", {"name": name, "root_path": root})
        self.assertEqual(status, 200, body)
        assert_shape(self, body, PROJECT)
        return body

    def save(self, project_id, title, content, source=""):
        status, body, _ = self.call("POST", "v1/projects/%s/context" % project_id,
                                    {"title": title, "content": content, "source": source})
        self.assertEqual(status, 200, body)
        assert_shape(self, body, CONTEXT_ITEM)
        return body

    def pack(self, project_id, query, budget=24000):
        status, body, _ = self.call("POST", "v1/projects/%s/context/pack" % project_id,
                                    {"query": query, "character_budget": budget})
        self.assertEqual(status, 200, body)
        assert_shape(self, body, CONTEXT_PACK)
        self.assertEqual(body["character_count"], len(body["content"]))
        return body

    def test_projects_are_upserted_by_root_path(self):
        first = self.project("/home/dev/app", "app")
        again = self.project("/home/dev/app", "renamed")
        other = self.project("/home/dev/lib", "lib")
        empty = self.project("", "")
        self.assertEqual(again["id"], first["id"])
        self.assertEqual(again["name"], "renamed")
        self.assertEqual(again["root_path"], "/home/dev/app")
        status, projects, _ = self.call("GET", "v1/projects")
        self.assertEqual(status, 200)
        assert_shape(self, projects, [PROJECT])
        self.assertEqual(sorted(p["id"] for p in projects), sorted({first["id"], other["id"], empty["id"]}))

    def test_context_items_save_list_delete(self):
        project = self.project()
        memory = self.save(project["id"], "Style", "Use tabs.")
        guide = self.save(project["id"], "AGENTS.md", "v1", "file:AGENTS.md")
        # Syncing a changed guide again keeps one item for that file.
        guide2 = self.save(project["id"], "AGENTS.md", "v2", "file:AGENTS.md")
        self.assertEqual(guide2["id"], guide["id"])
        self.save(project["id"], "Style", "Use tabs.")  # explicit memories are not merged
        status, items, _ = self.call("GET", "v1/projects/%s/context" % project["id"])
        assert_shape(self, items, [CONTEXT_ITEM])
        self.assertEqual(len(items), 3)
        self.assertEqual([i["content"] for i in items if i["source"] == "file:AGENTS.md"], ["v2"])

        status, _, _ = self.call("DELETE", "v1/projects/%s/context/%s" % (project["id"], memory["id"]))
        self.assertEqual(status, 200)
        status, body, _ = self.call("DELETE", "v1/projects/%s/context/%s" % (project["id"], memory["id"]))
        self.assert_envelope(status, body, 404)
        self.assertEqual(len(self.call("GET", "v1/projects/%s/context" % project["id"])[1]), 2)

    def test_pack_picks_matching_items_within_the_budget(self):
        project = self.project()
        self.save(project["id"], "Build", "Run cmake with Ninja to build the desktop app.")
        self.save(project["id"], "Deploy", "Releases are tagged by hand.")
        self.save(project["id"], "docs/architecture.md", "The relay client sends requests.", "file:docs/architecture.md")

        pack = self.pack(project["id"], "how do I build it")
        self.assertEqual([i["title"] for i in pack["items"]], ["Build"])
        self.assertIn("Run cmake with Ninja", pack["content"])
        self.assertNotIn("Releases", pack["content"])

        both = self.pack(project["id"], "build requests")
        self.assertEqual({i["title"] for i in both["items"]}, {"Build", "docs/architecture.md"})

        self.assertEqual(self.pack(project["id"], "kubernetes")["content"], "")
        self.assertEqual(self.pack(project["id"], "")["items"], [])

        small = self.pack(project["id"], "build requests", budget=20)
        self.assertLessEqual(small["character_count"], 20)
        self.assertEqual(len(small["items"]), 1)
        self.assertEqual(self.pack(project["id"], "build", budget=0)["content"], "")

    def test_unknown_and_foreign_projects(self):
        project = self.project()
        self.relay.request("POST", "v1/auth/request-code", {"email": "b@example.com"})
        other = self.relay.request("POST", "v1/auth/verify-code", {
            "email": "b@example.com", "code": self.relay.read_code("b@example.com")})[1]["token"]
        self.assertEqual(self.call("GET", "v1/projects", token=other)[1], [])
        for token, pid in ((self.token, "prj_missing"), (other, project["id"])):
            for method, suffix, body in (
                    ("GET", "/context", None),
                    ("POST", "/context", {"title": "t", "content": "c", "source": ""}),
                    ("POST", "/context/pack", {"query": "q", "character_budget": 10}),
                    ("DELETE", "/context/ctx_x", None)):
                with self.subTest(project=pid, method=method, suffix=suffix):
                    status, answer, _ = self.call(method, "v1/projects/%s%s" % (pid, suffix), body, token=token)
                    self.assert_envelope(status, answer, 404)

    def test_malformed_bodies(self):
        project = self.project()
        cases = [
            ("v1/projects", {"name": "x"}),
            ("v1/projects/%s/context" % project["id"], {"title": "t", "content": "c"}),
            ("v1/projects/%s/context/pack" % project["id"], {"query": "q", "character_budget": "24000"}),
            ("v1/projects/%s/context/pack" % project["id"], {"query": "q", "character_budget": -1}),
        ]
        for path, body in cases:
            with self.subTest(path=path, body=body):
                status, answer, _ = self.call("POST", path, body)
                self.assert_envelope(status, answer, 400)


if __name__ == "__main__":
    unittest.main()
