"""Content filter patterns are judged by what they are, not by how long the machine took: the same
verdict on a quiet machine and with every core busy, and a memory bound kept as the checking
process's own limit."""

import multiprocessing
import os
import random
import re
import sys
import unittest
import warnings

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


# The verdicts as Python's own parser of regular expressions gives them, where this interpreter
# still has it: the reference the filters' own reading of a pattern is held to.
try:
    import re._constants as sre_constants
    import re._parser as sre_parse
except ImportError:
    sre_parse = None

if sre_parse is not None:
    _REPEATS = {sre_constants.MAX_REPEAT, sre_constants.MIN_REPEAT, sre_constants.POSSESSIVE_REPEAT}
    _BACKREFERENCES = {sre_constants.GROUPREF, sre_constants.GROUPREF_EXISTS}

    def reference_unsafe(items, inside_repeat=False):
        for op, arg in items:
            if op in _BACKREFERENCES:
                return "back-references"
            if op in (sre_constants.ASSERT, sre_constants.ASSERT_NOT):
                return "look-around"
            found = None
            if op in _REPEATS:
                if inside_repeat:
                    return "nested quantifiers"
                if arg[1] == sre_constants.MAXREPEAT and any(child == sre_constants.BRANCH
                                                             for child, _ in reference_flatten(arg[2])):
                    return "a repeated alternation"
                found = reference_unsafe(arg[2], True)
            elif op == sre_constants.SUBPATTERN:
                found = reference_unsafe(arg[-1], inside_repeat)
            elif op == sre_constants.BRANCH:
                found = next(filter(None, (reference_unsafe(branch, inside_repeat) for branch in arg[1])), None)
            elif op == sre_constants.ATOMIC_GROUP:
                found = reference_unsafe(arg, inside_repeat)
            if found:
                return found
        return None

    def reference_flatten(items):
        for op, arg in items:
            yield op, arg
            if op == sre_constants.SUBPATTERN:
                yield from reference_flatten(arg[-1])

    def reference_size(items, ignore_case):
        total = 0
        for op, arg in items:
            if op in _REPEATS:
                total += 1 + reference_size(arg[2], ignore_case) * max(1, arg[0])
            elif op == sre_constants.SUBPATTERN:
                group, add_flags, del_flags, body = arg
                scoped = bool((ignore_case or add_flags & sre_constants.SRE_FLAG_IGNORECASE)
                              and not del_flags & sre_constants.SRE_FLAG_IGNORECASE)
                total += (2 if group else 1) + reference_size(body, scoped)
            elif op == sre_constants.BRANCH:
                total += 1 + sum(1 + reference_size(branch, ignore_case) for branch in arg[1])
            elif op == sre_constants.ATOMIC_GROUP:
                total += 1 + reference_size(arg, ignore_case)
            elif op == sre_constants.IN:
                total += (1 + len(arg)) * (2 if ignore_case else 1)
            else:
                total += 2 if ignore_case and op in (sre_constants.LITERAL, sre_constants.NOT_LITERAL) else 1
        return total

    def reference_verdict(pattern):
        parsed = sre_parse.parse(pattern)
        return (reference_unsafe(list(parsed)) or
                reference_size(list(parsed), bool(parsed.state.flags & sre_constants.SRE_FLAG_IGNORECASE)))


def own_verdict(pattern):
    shape = filters.pattern_shape.read(pattern)
    return filters._unsafe_construct(shape.items) or filters.pattern_size(shape)


# Pieces random patterns are made of: every construct the reading knows, and the ones that turn
# into something else (a brace that is a literal, alternatives that become a class, escapes).
PIECES = ["a", "b", "c", "A", "\\x61", "\\u0062", "\\N{LATIN SMALL LETTER A}", "\\0", "\\07", "\\141",
          "\\1", "\\12", "\\.", "\\-", "\\n", "\\b", "\\B", "\\A", "\\Z", "\\d", "\\w", "\\S", ".", "^", "$",
          "[", "]", "[a-c]", "[^a]", "[ab]", "[aa]", "[\\d_]", "[]a]", "[a-]", "[^\\s\\w]", "[\\b]", "[\\x41-\\x5a]",
          "[\\141]", "-", "(", ")", "(?:", "(?i:", "(?-i:", "(?x:", "(?m:", "(?i)", "(?x)", "(?s)", "(?P<n>",
          "(?P=n)", "(?=", "(?!", "(?<=", "(?<!", "(?>", "(?#note)", "(?(1)", "|", "*", "+", "?", "*?", "+?",
          "??", "*+", "{2}", "{0}", "{1,3}", "{,2}", "{2,}", "{,}", "{", "}", "{a}", "{1,x}", "{}", "{3}?",
          "{2}+", " ", "#", "\\n", "\\#", "\\ ", "\n", "\t"]


def random_patterns(rng, count):
    """Patterns re accepts, made of random pieces or by mutating patterns before them."""
    made = []
    seeds = [pattern for pattern, _ in SIZES + VERDICTS if len(pattern) < 100] + ["ab|ac", "(ab|cd)+", "(a|b)*"]
    while len(made) < count:
        if made and rng.random() < 0.4:
            text = list(rng.choice(made + seeds))
            for _ in range(rng.randint(1, 3)):
                at = rng.randint(0, len(text))
                choice = rng.random()
                if choice < 0.4 or not text:
                    text.insert(at, rng.choice(PIECES))
                elif choice < 0.7:
                    del text[min(at, len(text) - 1)]
                else:
                    text[min(at, len(text) - 1)] = rng.choice(PIECES)
            pattern = "".join(text)
        else:
            pattern = "".join(rng.choice(PIECES) for _ in range(rng.randint(1, 12)))
        try:
            re.compile(pattern)
        except (re.error, RecursionError, OverflowError):
            continue
        made.append(pattern)
    return made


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


class PatternShapeTest(unittest.TestCase):
    """The filters read a pattern with their own reader; its verdicts are those of re's parser."""

    @unittest.skipIf(sre_parse is None, "this interpreter has no parser of its own to compare with")
    def test_random_and_mutated_patterns_get_the_reference_verdict(self):
        seed = int(os.environ.get("PATTERN_SEED") or random.randrange(1 << 32))
        rng = random.Random(seed)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # re's warnings about nested sets
            for pattern in random_patterns(rng, 4000):
                with self.subTest(pattern=pattern, seed=seed):
                    self.assertEqual(own_verdict(pattern), reference_verdict(pattern))

    def test_verdicts_of_the_constructs_that_change_shape(self):
        cases = [
            ("(ab|cd)*", "a repeated alternation"),
            ("(ab|ac)*", 1 + 2 + (1 + 3)),           # the common "a" moves out: no alternation left
            ("(?:a|b|[cd])+", 1 + 5),                 # alternatives of one character are one class
            ("(?:a|b)(?:c)", 3 + 1),                  # groups without flags are opened
            ("(?i:ab)c", 1 + 4 + 1),
            ("(?i)(?-i:ab)c", 1 + 2 + 2),
            ("(?x) a b # comment\n c", 3),
            ("x{,3}", 2), ("x{a}", 4), ("x{}", 3),   # a brace that is no repeat is a literal
            ("\\141\\12", "back-references"), ("\\141", 1), ("[\\141]a", 2),
            ("a(?=b)", "look-around"), ("(a)(?(1)a|b)", "back-references"),
            ("(?P<n>a)(?P=n)", "back-references"),
            ("(?>a+)+", "nested quantifiers"), ("[^a]{3}", 4), ("[^ab]{2}", 1 + 2 * 4),
        ]
        for pattern, verdict in cases:
            with self.subTest(pattern=pattern):
                self.assertEqual(own_verdict(pattern), verdict)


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

    def test_a_new_key_s_large_patterns_are_checked_but_compiled_only_at_its_first_request(self):
        sent, real_checker = [], filters._run_checker
        compiled_here, real_compile = [], filters.regex.compile

        def run_checker(patterns):
            sent.append(list(patterns))
            return real_checker(patterns)

        def compile_here(pattern, *args, **kwargs):
            compiled_here.append(pattern)
            return real_compile(pattern, *args, **kwargs)
        filters._run_checker, filters.regex.compile = run_checker, compile_here
        try:
            patterns = filters.CompiledPatterns()
            checked = patterns.check_all(["x{20000}b", "x{30000}", "x{20000}b"])
            self.assertEqual(compiled_here, [])
            self.assertIsInstance(checked["x{20000}b"], filters.Cost)
            self.assertIn("too large", str(checked["x{30000}"]))
            compiled = patterns.compile_all(["x{20000}b"])
        finally:
            filters._run_checker, filters.regex.compile = real_checker, real_compile
        # Checked once, at the key's making; compiled once, at its first request.
        self.assertEqual(sent, [["x{20000}b"]])
        self.assertEqual(compiled_here, ["x{20000}b"])
        self.assertTrue(compiled["x{20000}b"].search("x" * 20000 + "b"))

    def test_the_patterns_of_a_key_are_held_to_the_key_s_bounds_when_only_checked(self):
        checked = filters.CompiledPatterns().check_all(["x{24990}%s" % chr(97 + n) for n in range(9)])
        answers = list(checked.values())
        self.assertTrue(all(isinstance(answer, filters.Cost) for answer in answers[:8]), answers)
        self.assertIn("together are too large", str(answers[8]))


if __name__ == "__main__":
    unittest.main()
