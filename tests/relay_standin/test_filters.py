"""Content filter patterns are judged by what they are, not by how long the machine took: the same
verdict on a quiet machine and with every core busy, and a memory bound kept as the checking
process's own limit."""

import multiprocessing
import os
import sys
import unittest

from relay_harness import RELAY_DIR

sys.path.insert(0, RELAY_DIR)
from relay.workers import filters  # noqa: E402

# (pattern, its size with the counted repeats written out, or None where it is refused before that)
SIZES = [
    ("forbidden", 9),
    # \d is a class of one category: two each time it is written out.
    ("\\b\\d{3}-\\d{2}-\\d{4}\\b", 1 + (1 + 3 * 2) + 1 + (1 + 2 * 2) + 1 + (1 + 4 * 2) + 1),
    ("x{20000}b", 20002),
    ("x{1,65535}b", 3),  # only the least count is unrolled
    ("(?i)x{100}", 201),
    ("(?:ab|cd){100}", 1 + 100 * (1 + 1 + 2 + 1 + 2)),
    ("(x){100}", 1 + 100 * 3),
    ("[a-z]{10}", 1 + 10 * 2),
]

# (pattern, what its verdict says): each judged the same wherever it is judged.
VERDICTS = [
    ("secret_[A-Za-z0-9]+", None),
    ("x{24998}b", None),
    ("x{24998}ab", "the pattern is too large"),
    ("x{30000}", "the pattern is too large"),
    ("x{25000,}", "the pattern is too large"),
    ("x{65535}" * 61 + "a", "the pattern is too large"),
    ("(?i)x{15000}", "the pattern is too large"),
    ("(a+)+$", "nested quantifiers"),
    ("a*", "matches the empty text"),
]


def _busy():
    while True:
        pass


def verdicts():
    answers = filters._run_checker([pattern for pattern, _ in VERDICTS])
    return [str(answer) if isinstance(answer, filters.PatternRefused) else None for answer in answers]


class PatternSizeTest(unittest.TestCase):
    def test_sizes(self):
        for pattern, size in SIZES:
            with self.subTest(pattern=pattern):
                self.assertEqual(filters.judge_pattern(pattern), size)

    def test_a_pattern_too_large_is_refused_before_anything_compiles_it(self):
        # Judging it compiles nothing with python3-regex: it is as quick as its parse.
        with self.assertRaisesRegex(filters.PatternRefused, "longer than 25,000 characters"):
            filters.judge_pattern("x{65535}" * 61 + "a")


class VerdictUnderLoadTest(unittest.TestCase):
    def assert_verdicts(self, got):
        for (pattern, expected), answer in zip(VERDICTS, got):
            with self.subTest(pattern=pattern[:40]):
                if expected is None:
                    self.assertIsNone(answer)
                else:
                    self.assertIsNotNone(answer)
                    self.assertIn(expected, answer)

    def test_the_same_verdicts_with_every_core_busy(self):
        quiet = verdicts()
        self.assert_verdicts(quiet)
        busy = [multiprocessing.Process(target=_busy, daemon=True) for _ in range(2 * (os.cpu_count() or 1))]
        for process in busy:
            process.start()
        try:
            loaded = verdicts()
        finally:
            for process in busy:
                process.kill()
            for process in busy:
                process.join()
        self.assertEqual(loaded, quiet)

    def test_the_memory_bound_is_the_checking_process_limit(self):
        # With a bound below what "x{20000}b" takes (about 5 MiB), the same pattern is refused for
        # its memory, whatever the machine's load.
        kept = filters.COMPILE_MEMORY_BYTES
        filters.COMPILE_MEMORY_BYTES = 1 << 20
        try:
            answer = filters._check_in_child("x{20000}b")
        finally:
            filters.COMPILE_MEMORY_BYTES = kept
        self.assertEqual(answer, {"refused": "compiling the pattern takes more than 1 MiB of memory"})
        answer = filters._check_in_child("x{20000}b")
        self.assertEqual(answer["size"], 20002)
        self.assertGreater(answer["memory"], 1 << 20)


class CompiledPatternsTest(unittest.TestCase):
    def test_only_large_patterns_go_to_the_checking_process(self):
        sent, real = [], filters._run_checker

        def run_checker(patterns):
            sent.append(list(patterns))
            return real(patterns)
        filters._run_checker = run_checker
        try:
            compiled = filters.CompiledPatterns().compile_all(
                ["secret_[a-z]+", "x{20000}b", "x{30000}", "a*", "x{20000}b"])
        finally:
            filters._run_checker = real
        self.assertEqual(sent, [["x{20000}b"]])
        self.assertTrue(compiled["secret_[a-z]+"].search("my secret_abc"))
        self.assertTrue(compiled["x{20000}b"].search("x" * 20000 + "b"))
        self.assertIn("too large", str(compiled["x{30000}"]))
        self.assertIn("empty text", str(compiled["a*"]))


if __name__ == "__main__":
    unittest.main()
