"""The README's relay examples, run as written: every indented block that calls the relay on its
usual address is run by bash against a relay on a free port, one block after another in one shell
(a later block uses what an earlier one set), and what they asked for is checked on the relay."""

import os
import re
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True

from relay_harness import RelayTestCase, StreamReader

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
USUAL_ADDRESS = "http://127.0.0.1:8787/"


def relay_blocks(text):
    """The indented code blocks of the README that call the relay with curl, in order (other
    blocks, such as a client's configuration naming the relay, are not commands)."""
    blocks, current = [], []
    for line in text.splitlines() + [""]:
        if line.startswith("    "):
            current.append(line[4:])
            continue
        if current and any("curl " in block_line and USUAL_ADDRESS in block_line for block_line in current):
            blocks.append("\n".join(current))
        current = []
    return blocks


class ReadmeExamplesTest(RelayTestCase):
    def setUp(self):
        super().setUp()
        self.relay = self.start_relay()

    def test_the_interrupt_examples_work_as_written(self):
        with open(README, encoding="utf-8") as handle:
            blocks = relay_blocks(handle.read())
        self.assertGreaterEqual(len(blocks), 2, "the README's interrupt examples are missing")
        address = "http://127.0.0.1:%d/" % self.relay.port
        script = "set -euo pipefail\n" + "\n".join(block.replace(USUAL_ADDRESS, address) for block in blocks)
        run = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, "a README example failed:\n%s\n%s" % (run.stdout, run.stderr))

        reader = StreamReader(self.relay, self.relay.sign_in_locally())
        self.addCleanup(reader.close)
        by_run = {item["run_name"]: item for item in reader.next_snapshot()["interrupts"]}
        # The approval waits in the queue; the question was answered by the verdict example.
        self.assertIn("demo-run", by_run)
        self.assertEqual(by_run["demo-run"]["options"], ["Approve", "Reject"])
        self.assertNotIn("triage", by_run)
        self.assertRegex(run.stdout, re.compile(r'"status":\s*"resolved"'))


if __name__ == "__main__":
    unittest.main()
