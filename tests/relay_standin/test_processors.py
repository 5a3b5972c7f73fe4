"""The processors the relay's threads run on: every one the relay was given, whatever it serves.
On a desktop the application, the agents and builds share every processor; a thread kept to one of
them waits whenever that one is busy. So no thread of the relay (the event loop, the store's writing
and flushing threads, the handler threads) nor any program it starts is kept to fewer processors
than it was given: not while requests come one at a time, not while they overlap, not after."""

import concurrent.futures
import json
import os
import unittest

from fake_upstream import FakeUpstream, Reply
from relay_harness import RelayTestCase, processors, sampling_workers, wait_until
import test_gateway as gateway_tests

GIVEN = frozenset(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else frozenset()
CHAT_PATH = "/%s/v1/chat/completions" % gateway_tests.LANES[1]["id"]
# Enough requests one after another for any scheme that follows them to have kept to one processor.
LONE_REQUESTS = 40


def threads(pid):
    """{thread id: its processors} of a process's live threads."""
    found = {}
    for name in os.listdir("/proc/%d/task" % pid):
        kept = processors(pid, int(name))
        if kept is not None:
            found[int(name)] = kept
    return found


@unittest.skipUnless(len(GIVEN) >= 2 and os.path.isdir("/proc/self/task"), "needs two processors or more and /proc")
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

    def assert_all_keep_given(self):
        kept = threads(self.pid)
        self.assertEqual({each for each in kept.values()}, {GIVEN}, kept)

    def test_lone_requests_leave_every_thread_and_program_on_every_processor(self):
        for _ in range(LONE_REQUESTS):
            self.chat()
        self.assert_all_keep_given()
        workers = sampling_workers(self.pid)
        self.assertEqual(len(workers), 1)
        self.assertEqual(processors(workers[0]), GIVEN)

    def test_overlapping_requests_and_the_lone_ones_after_them_leave_every_thread_on_every_processor(self):
        self.upstream.script(CHAT_PATH, *[Reply(first_token_delay_s=1.0)] * 4, Reply())
        before = len(self.upstream.requests_to(CHAT_PATH))
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            waiting = [pool.submit(self.chat) for _ in range(4)]
            self.assertTrue(wait_until(lambda: len(self.upstream.requests_to(CHAT_PATH)) >= before + 4, 30))
            self.assert_all_keep_given()
            for each in waiting:
                each.result()
        for _ in range(LONE_REQUESTS):
            self.chat()
        self.assert_all_keep_given()


if __name__ == "__main__":
    unittest.main()
