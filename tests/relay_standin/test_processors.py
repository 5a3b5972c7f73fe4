"""The processors the relay's threads run on: while requests come one at a time, the event loop and
the store's writing thread keep to one processor; every other thread, and every program the relay
starts, keeps to all the processors the relay was given (a sampling worker started again by the
writing thread: test_classifiers); once requests overlap, the loop and the writing thread run on
all of them again, until requests come one at a time once more."""

import concurrent.futures
import json
import os
import sys
import unittest

from fake_upstream import FakeUpstream, Reply
from relay_harness import RELAY_DIR, RelayTestCase, processors, sampling_workers, wait_until
import test_gateway as gateway_tests

sys.path.insert(0, RELAY_DIR)
from relay.core.affinity import ALONE_BEFORE_TOGETHER  # noqa: E402

GIVEN = frozenset(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else frozenset()
CHAT_PATH = "/%s/v1/chat/completions" % gateway_tests.LANES[1]["id"]


def may_set_processors():
    """Whether this system lets a thread choose its processors (a sandbox may refuse it: the relay
    then leaves them as they are)."""
    try:
        os.sched_setaffinity(0, GIVEN)
    except (AttributeError, OSError):
        return False
    return True


def threads(pid):
    """{thread id: its processors} of a process's live threads."""
    found = {}
    for name in os.listdir("/proc/%d/task" % pid):
        kept = processors(pid, int(name))
        if kept is not None:
            found[int(name)] = kept
    return found


@unittest.skipUnless(len(GIVEN) >= 2 and os.path.isdir("/proc/self/task") and may_set_processors(),
                     "needs two processors or more, a system that lets a thread choose among them, and /proc")
class ProcessorsTest(RelayTestCase):
    def setUp(self):
        super().setUp()
        self.upstream = FakeUpstream()
        self.addCleanup(self.upstream.close)
        env = {"ROUTER_MODELS_JSON": json.dumps(gateway_tests.lanes_on(self.upstream)), "KEY_CLAUDE": "c",
               "KEY_GPT": "g"}
        self.relay = self.start_relay(env=env)
        self.pid = self.relay.proc.pid
        self.key = self.relay.gateway_key("processors")

    def chat(self):
        status, body, _ = self.relay.request(
            "POST", "v1/chat/completions", gateway_tests.chat("hello", model=gateway_tests.LANES[1]["id"]),
            headers={"Authorization": "Bearer " + self.key}, timeout=60)
        self.assertEqual(status, 200, body)

    def one_at_a_time(self, count=ALONE_BEFORE_TOGETHER + 4):
        for _ in range(count):
            self.chat()

    def kept_together(self):
        """The processor the loop and its followers keep to, once the writing thread keeps to it too
        (it moves when it takes its next write); None if that does not come."""
        def together():
            loop = processors(self.pid, self.pid)
            others = [kept for tid, kept in threads(self.pid).items() if tid != self.pid]
            return loop if loop is not None and len(loop) == 1 and loop in others else None
        return wait_until(together, 30)

    def assert_the_rest_keep_all(self, loop):
        """Besides the loop, only the writing thread keeps to its processor (the loop's other follower
        flushes uploads committed on the loop, and these tests upload nothing); every other thread
        keeps to all of them."""
        others = {tid: kept for tid, kept in threads(self.pid).items() if tid != self.pid}
        following = [tid for tid, kept in others.items() if kept == loop]
        self.assertEqual(len(following), 1, others)
        self.assertEqual({kept for tid, kept in others.items() if tid not in following}, {GIVEN}, others)

    def test_lone_requests_keep_the_loop_and_its_writes_on_one_processor_and_nothing_else(self):
        self.one_at_a_time()
        loop = self.kept_together()
        self.assertIsNotNone(loop, threads(self.pid))
        self.assertLessEqual(loop, GIVEN)
        # Threads the loop started (those that ran the key's creation among them) run anywhere.
        self.assert_the_rest_keep_all(loop)
        # So does the program it runs.
        workers = sampling_workers(self.pid)
        self.assertEqual(len(workers), 1)
        self.assertEqual(processors(workers[0]), GIVEN)

    def test_overlapping_requests_spread_out_until_requests_come_alone_again(self):
        self.one_at_a_time()
        self.assertIsNotNone(self.kept_together(), threads(self.pid))
        # Four requests whose lane answers late: the relay serves them together.
        # (The last reply scripted stands for those after it.)
        self.upstream.script(CHAT_PATH, *[Reply(first_token_delay_s=1.0)] * 4, Reply())
        before = len(self.upstream.requests_to(CHAT_PATH))
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            waiting = [pool.submit(self.chat) for _ in range(4)]
            self.assertTrue(wait_until(lambda: len(self.upstream.requests_to(CHAT_PATH)) >= before + 4, 30))
            self.assertEqual(processors(self.pid, self.pid), GIVEN)
            for each in waiting:
                each.result()
        self.one_at_a_time()
        loop = self.kept_together()
        self.assertIsNotNone(loop, threads(self.pid))
        self.assert_the_rest_keep_all(loop)


if __name__ == "__main__":
    unittest.main()
