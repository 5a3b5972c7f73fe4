"""Usage classifiers: their checks, sampling after a completion at each classifier's rate,
deterministic offline tagging, activity and coverage, rows left pending by a restart, and the
sampling worker process: it ends with the relay, is replaced when it dies, and handing work to
it never waits."""

import io
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import unittest

sys.dont_write_bytecode = True

from relay_harness import RELAY_DIR, RelayTestCase, process_alive, processors, sampling_workers, wait_until
from test_routing import COMPLETION_INPUT, LANES

sys.path.insert(0, RELAY_DIR)
from relay.workers import classifier_worker  # noqa: E402
from relay import classifiers  # noqa: E402
from relay.storage.db import Database  # noqa: E402
from relay.gateway.routing.providers import parse_lanes  # noqa: E402

KEYS = {"FAST_API_KEY": "k1", "SMART_API_KEY": "k2"}
DIMENSIONS = [{"key": "difficulty_tier", "label": "Difficulty", "values": ["trivial", "standard", "expert"]},
              {"key": "task_family", "label": "Task family", "values": ["coding", "analysis, review"]}]


def classifier(**extra):
    body = {"name": "Agent complexity", "model": "fast", "sampling_rate": 1.0, "prompt": "Classify.",
            "dimensions": DIMENSIONS, "active": True}
    body.update(extra)
    return body


class ClassifierRelayCase(RelayTestCase):
    def relay(self, env_extra=None, **kwargs):
        env = dict(KEYS, ROUTER_MODELS_JSON=json.dumps(self.loopback_lanes(LANES)), **(env_extra or {}))
        relay = self.start_relay(env=env, **kwargs)
        return relay, relay.sign_in_locally()

    def call(self, relay, token, method, path, body=None, expected=200):
        status, answer, _ = relay.request(method, path, body, token=token)
        self.assertEqual(status, expected, answer)
        return answer

    def wait_for(self, predicate, timeout=60):
        # A deadline, not a wait: generous for a busy machine (ctest -j16), met at once otherwise.
        value = wait_until(predicate, timeout)
        if value is None:
            self.fail("condition not met in time")
        return value


class ClassifiersTest(ClassifierRelayCase):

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
        total = classifiers.ACTIVITY_CAP + 5
        for _ in range(total):
            self.call(relay, token, "POST", "v1/complete", COMPLETION_INPUT)
        self.wait_for(lambda: self.call(relay, token, "GET", "v1/classifiers")["data"][0]["coverage"]["succeeded"]
                      == total)
        rows = self.call(relay, token, "GET", "v1/classifiers/activity")
        self.assertEqual(len(rows), classifiers.ACTIVITY_CAP)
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


@unittest.skipUnless(os.path.isdir("/proc/self"), "finds the worker process through /proc")
class SamplingWorkerTest(ClassifierRelayCase):
    """The sampling worker is a child process of the relay."""

    def tagged(self, relay, token):
        return self.call(relay, token, "GET", "v1/classifiers")["data"][0]["coverage"]["succeeded"]

    def sampled_once_more(self, relay, token):
        """Completes once, waits for the tag and returns the relay's one sampling worker."""
        before = self.tagged(relay, token)
        self.call(relay, token, "POST", "v1/complete", COMPLETION_INPUT)
        self.wait_for(lambda: self.tagged(relay, token) == before + 1)
        workers = sampling_workers(relay.proc.pid)
        self.assertEqual(len(workers), 1, workers)
        return workers[0]

    def relay_sampling(self, **kwargs):
        """A relay with one classifier that has tagged one completion; (relay, token, worker pid)."""
        relay, token = self.relay(**kwargs)
        self.call(relay, token, "POST", "v1/classifiers", classifier())
        return relay, token, self.sampled_once_more(relay, token)

    def test_the_worker_ends_with_the_relay_and_leaves_the_database_usable(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                relay, token, worker = self.relay_sampling(db_path=os.path.join(self.workdir, sig.name, "relay.db"))
                # Work in flight when the relay goes.
                for _ in range(20):
                    self.call(relay, token, "POST", "v1/complete", COMPLETION_INPUT)
                relay.stop(sig)
                # The worker sees its input close and exits by itself.
                self.wait_for(lambda: not process_alive(worker))
                conn = sqlite3.connect(relay.db_path, timeout=0, isolation_level=None)
                conn.execute("BEGIN IMMEDIATE")  # nobody holds the write lock
                conn.execute("ROLLBACK")
                conn.close()
                # The next relay on the same database samples again, with a worker of its own.
                relay.start()
                token = relay.sign_in_locally()
                self.assertNotEqual(self.sampled_once_more(relay, token), worker)
                relay.stop()

    def test_a_worker_that_starts_after_its_relay_and_data_are_gone_makes_nothing(self):
        # The relay handed it its lanes and was killed, and its folder removed, before the worker
        # had started: the worker must not make the database (and its folder) again.
        folder = os.path.join(self.workdir, "gone")
        db_path = os.path.join(folder, "relay.db")
        worker = subprocess.run([sys.executable, classifiers.WORKER, db_path],
                                input=json.dumps({"lanes": []}).encode() + b"\n", capture_output=True, timeout=60)
        self.assertEqual((worker.returncode, worker.stderr), (0, b""))
        self.assertFalse(os.path.exists(folder))

    def test_the_worker_gets_no_credential_from_the_relays_environment(self):
        relay, token, worker = self.relay_sampling(env_extra={"UNRELATED_SETTING": "x", "LC_ALL": "C.UTF-8"})
        with open("/proc/%d/environ" % worker, "rb") as handle:
            names = {entry.split(b"=", 1)[0].decode() for entry in handle.read().split(b"\0") if entry}
        for name in list(KEYS) + ["ROUTER_MODELS_JSON", "UNRELATED_SETTING", "TESK_RELAY_DB_PATH"]:
            self.assertNotIn(name, names)
        self.assertTrue({"PATH", "HOME", "LC_ALL"} <= names, names)
        # The relay itself has them: they were there to be passed on.
        with open("/proc/%d/environ" % relay.proc.pid, "rb") as handle:
            self.assertIn(b"FAST_API_KEY=k1", handle.read().split(b"\0"))

    def test_a_worker_that_died_is_replaced(self):
        relay, token, worker = self.relay_sampling()
        # A row the dead worker would have left half done.
        conn = sqlite3.connect(relay.db_path, timeout=10)
        conn.execute("INSERT INTO classifier_activity (id, user_id, classifier_id, classifier_name, generation_id, "
                     "status, tags, created_at) SELECT 'cla_left', user_id, id, name, 'gen_left', 'pending', '{}', "
                     "'2026-01-01T00:00:00Z' FROM classifiers")
        conn.commit()
        conn.close()
        before = self.tagged(relay, token)
        os.kill(worker, signal.SIGKILL)
        self.wait_for(lambda: not process_alive(worker))

        # Completions go on being answered; one of them finds the worker gone and a new one starts.
        made = []

        def replaced():
            made.append(self.call(relay, token, "POST", "v1/complete", COMPLETION_INPUT)["id"])
            workers = sampling_workers(relay.proc.pid)
            return workers if workers and worker not in workers else None
        replacement = self.wait_for(replaced, timeout=30)[0]
        # Started from the store's writing thread, which may keep to the loop's processor: the worker
        # runs on all the processors the relay was given.
        self.assertEqual(processors(replacement), processors(os.getpid()))
        generation = self.call(relay, token, "POST", "v1/complete", COMPLETION_INPUT)["id"]
        made.append(generation)
        # Every one of them is tagged, those answered while the new worker was starting too.
        tagged = wait_until(lambda: self.tagged(relay, token) == before + len(made), 60)
        self.assertTrue(tagged, "%d of %d tagged; relay's errors: %s"
                        % (self.tagged(relay, token) - before, len(made), relay.stderr_text()))
        self.assertNotIn("not sampled", relay.stderr_text())
        rows = {r["generation_id"]: r for r in self.call(relay, token, "GET", "v1/classifiers/activity")}
        self.assertEqual(rows[generation]["status"], "succeeded")
        self.assertEqual((rows["gen_left"]["status"], rows["gen_left"]["error_code"]),
                         ("interrupted", "worker_restarted"))
        coverage = self.call(relay, token, "GET", "v1/classifiers")["data"][0]["coverage"]
        self.assertEqual((coverage["pending"], coverage["interrupted"]), (0, 1))


class SamplerTest(unittest.TestCase):
    """The relay's end of the worker, in this process against a real worker process."""

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="relay-test-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.db = Database(os.path.join(self.workdir, "relay.db"))
        self.db.apply_schema(classifiers.SCHEMA)
        self.addCleanup(self.db.release_thread)
        with self.db.transaction() as conn:
            conn.execute("INSERT INTO classifiers (id, user_id, name, model, sampling_rate, prompt, dimensions, "
                         "active, created_at, updated_at) VALUES ('cls_1', 'usr_1', 'All', 'fast', 1.0, '', ?, 1, "
                         "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')", (json.dumps(DIMENSIONS),))

    def totals(self):
        return tuple(self.db.query_one("SELECT succeeded_total, failed_total, interrupted_total FROM classifiers"))

    def test_handing_on_never_waits_for_a_stalled_worker(self):
        # A small pipe: the worker falls behind after a few hundred completions.
        sampler = classifiers.Sampler(self.db.path, parse_lanes(json.dumps(LANES), stderr=io.StringIO()),
                                      pipe_bytes=8192)
        self.addCleanup(sampler.close)
        os.kill(sampler.pid, signal.SIGSTOP)
        self.addCleanup(lambda: process_alive(sampler.pid) and os.kill(sampler.pid, signal.SIGCONT))
        # Twice what the pipe holds: a blocking hand-on would hang here for good.
        count = 2 * (sampler.pipe_bytes or 65536) // len(json.dumps(["usr_1", "gen_000000"]))
        done = threading.Event()

        def hand_on():
            for number in range(count):
                sampler.submit("usr_1", "gen_%06d" % number)
            done.set()
        threading.Thread(target=hand_on, daemon=True).start()
        self.assertTrue(done.wait(60), "handing on blocked on the stalled worker")
        self.assertGreater(sampler.dropped, 0)
        os.kill(sampler.pid, signal.SIGCONT)
        # Everything that was handed on is tagged once, nothing more.
        wait_until(lambda: self.totals()[0] >= count - sampler.dropped, 60)
        self.assertEqual(self.totals(), (count - sampler.dropped, 0, 0))
        self.assertEqual(self.db.query_one("SELECT COUNT(*) FROM classifier_activity")[0],
                         classifiers.ACTIVITY_CAP)
        pid = sampler.pid
        sampler.close(wait=30)
        self.assertFalse(process_alive(pid))

    def test_completions_handed_on_while_a_dead_worker_is_replaced_are_all_tagged(self):
        sampler = classifiers.Sampler(self.db.path, parse_lanes(json.dumps(LANES), stderr=io.StringIO()))
        self.addCleanup(sampler.close, 30)
        sampler.submit("usr_1", "gen_first")
        wait_until(lambda: self.totals()[0] == 1, 60)
        dead = sampler.pid
        os.kill(dead, signal.SIGKILL)
        wait_until(lambda: not process_alive(dead), 30)
        # The first of these finds the pipe closed; the others arrive while the next worker starts.
        for number in range(50):
            sampler.submit("usr_1", "gen_%03d" % number)
        self.assertTrue(wait_until(lambda: self.totals()[0] == 51, 60), self.totals())
        self.assertNotEqual(sampler.pid, dead)
        self.assertEqual(sampler.dropped, 0)

    def test_rows_interrupted_meanwhile_are_not_finished(self):
        # A relay started while a worker of the previous one still writes marks that worker's
        # pending rows interrupted; the worker must not then finish and count them as well.
        db = self.db

        class Source:
            closed = False

            def lines(self, timeout):
                return []

        class Interrupting(classifier_worker.Worker):
            def tagging_lane(self, model):
                classifiers.interrupt_pending(db, "relay_restarted")
                return super().tagging_lane(model)
        worker = Interrupting(db, Source(), parse_lanes(json.dumps(LANES), stderr=io.StringIO()))
        worker.sample([("usr_1", "gen_1")])
        self.assertEqual(self.totals(), (0, 0, 1))
        row = db.query_one("SELECT status, error_code, tags FROM classifier_activity")
        self.assertEqual(tuple(row), ("interrupted", "relay_restarted", "{}"))


if __name__ == "__main__":
    unittest.main()
