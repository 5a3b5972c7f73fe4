"""Content filter patterns of gateway keys: the checks a pattern must pass, its compilation within
a bound, and matching that stops when its time is up.

Compiling a pattern can cost far more than its length suggests: python3-regex unrolls counted
repeats, so "x{65535}" written sixty times takes a gigabyte and seconds of processor time, during
which it holds the interpreter lock. A pattern is therefore first checked and compiled in a
process of its own (this file run as a program) under limits on its memory and processor time;
the relay compiles only patterns that passed there, so a refused one costs it neither time nor
memory. The relay keeps the patterns it compiled in a cache of bounded size.
"""

import collections
import json
import os
import re
import resource
import signal
import subprocess
import sys
import threading
import time

# Content filters match with python3-regex: it can release the interpreter lock while it matches
# (other requests go on) and it stops a match that runs out of time (catastrophic backtracking).
import regex

if __name__ == "__main__":  # started as a program by the relay: the package is imported from the folder above it
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from relay.interpreter import child_environment

try:  # the regular expression parser, to judge patterns before they are stored
    import re._parser as sre_parse
    import re._constants as sre_constants
except ImportError:  # Python before 3.11
    import sre_constants
    import sre_parse

MAX_PATTERN_LENGTH = 500
# Processor time all the content filters of a key may take over one request's texts. python3-regex
# counts the process's processor time, so on a loaded machine the wall-clock time is longer; a
# filter that runs out of it refuses the request.
FILTER_TIME_LIMIT_S = 0.25
# What compiling one pattern may take. Ordinary filters need well under a megabyte and a
# millisecond; the bounds leave room for large counted repeats ("x{65535}" alone needs 17 MiB).
COMPILE_MEMORY_BYTES = 32 << 20
COMPILE_TIME_S = 0.25
# What compiling all the filters of one key may take together: a request compiles at most this
# much when none of its key's patterns is kept (a key holds up to 100 filters).
KEY_COMPILE_MEMORY_BYTES = 64 << 20
KEY_COMPILE_TIME_S = 0.5
# The checking process is stopped by these limits; the wall-clock wait is only a backstop for a
# process that does not run at all (a stopped or starved machine), so it is generous.
CHECK_WAIT_S = 30.0
CHECK_WAIT_PER_PATTERN_S = 1.0
# Compiled patterns the relay keeps, by number and by the memory their compilation took.
CACHE_PATTERNS = 1000
CACHE_BYTES = 256 << 20
# What a compiled pattern is counted as at least, however little its compilation measured.
CACHE_MIN_COST = 64 << 10

CHECKER = os.path.abspath(__file__)
# What the checking process gets of the environment: only what an interpreter needs to start, and
# only names no lane may take for its credential.
CHECKER_VARIABLES = ("PATH", "LD_LIBRARY_PATH")
CHECKER_VARIABLE_PREFIX = "PYTHON"


class PatternRefused(Exception):
    """A pattern that cannot be a content filter; the message says why."""


# --- pattern checks ---------------------------------------------------------------

_REPEATS = {sre_constants.MAX_REPEAT, sre_constants.MIN_REPEAT}
if hasattr(sre_constants, "POSSESSIVE_REPEAT"):
    _REPEATS.add(sre_constants.POSSESSIVE_REPEAT)
_LOOKAROUND = {sre_constants.ASSERT, sre_constants.ASSERT_NOT}
_BACKREFERENCES = {sre_constants.GROUPREF, sre_constants.GROUPREF_EXISTS}
if hasattr(sre_constants, "GROUPREF_IGNORE"):
    _BACKREFERENCES.add(sre_constants.GROUPREF_IGNORE)
    _BACKREFERENCES.update(getattr(sre_constants, name) for name in ("GROUPREF_LOC_IGNORE", "GROUPREF_UNI_IGNORE")
                           if hasattr(sre_constants, name))


def _unsafe_construct(items, inside_repeat=False):
    """The first construct of a parsed pattern that can make matching take
    exponential time, described for the user, or None."""
    for op, arg in items:
        if op in _BACKREFERENCES:
            return "back-references"
        if op in _LOOKAROUND:
            return "look-around"
        if op in _REPEATS:
            low, high, body = arg
            if inside_repeat:
                return "nested quantifiers"
            unbounded = high == sre_constants.MAXREPEAT
            if unbounded and any(child_op == sre_constants.BRANCH for child_op, _ in _flatten(body)):
                return "a repeated alternation"
            found = _unsafe_construct(body, True)
            if found:
                return found
        elif op == sre_constants.SUBPATTERN:
            found = _unsafe_construct(arg[-1], inside_repeat)
            if found:
                return found
        elif op == sre_constants.BRANCH:
            for branch in arg[1]:
                found = _unsafe_construct(branch, inside_repeat)
                if found:
                    return found
        elif hasattr(sre_constants, "ATOMIC_GROUP") and op == sre_constants.ATOMIC_GROUP:
            found = _unsafe_construct(arg, inside_repeat)
            if found:
                return found
    return None


def _flatten(items):
    """The operations of a parsed pattern, groups opened, repeats not."""
    for op, arg in items:
        yield op, arg
        if op == sre_constants.SUBPATTERN:
            yield from _flatten(arg[-1])


def check_pattern(pattern):
    """The compiled pattern, or PatternRefused for one that does not compile, matches the empty
    text, is longer than the cap or uses a construct that backtracks catastrophically. Run it
    where its cost is bounded (the checker that `CompiledPatterns` runs)."""
    if len(pattern) > MAX_PATTERN_LENGTH:
        raise PatternRefused("the pattern is longer than %d characters" % MAX_PATTERN_LENGTH)
    try:
        re.compile(pattern)
        parsed = sre_parse.parse(pattern)
        compiled = regex.compile(pattern, cache_pattern=False)
    except (re.error, regex.error, RecursionError, OverflowError) as exc:
        raise PatternRefused("the pattern is not a valid regular expression (%s)"
                             % (getattr(exc, "msg", None) or "too complex"))
    unsafe = _unsafe_construct(list(parsed))
    if unsafe:
        raise PatternRefused("the pattern uses %s, which can make matching take exponential time" % unsafe)
    try:
        empty = FilterClock().search(compiled, "")
    except FilterTimedOut:
        empty = True
    if empty is not None:
        raise PatternRefused("the pattern matches the empty text")
    return compiled


# --- bounded checking -----------------------------------------------------------------

def _too_large():
    return "compiling the pattern takes more than %d MiB of memory" % (COMPILE_MEMORY_BYTES >> 20)


def _too_slow():
    return "compiling the pattern takes more than %g s of processor time" % COMPILE_TIME_S


class Cost(collections.namedtuple("Cost", "memory seconds")):
    """What compiling a pattern took: bytes of memory, seconds of processor time."""


def _within_key_bounds(answers):
    """The answers, with each pattern that would take the ones accepted before it past the bounds
    of one key's filters refused."""
    memory = seconds = 0
    bounded = []
    for answer in answers:
        if isinstance(answer, Cost):
            if memory + answer.memory > KEY_COMPILE_MEMORY_BYTES or seconds + answer.seconds > KEY_COMPILE_TIME_S:
                answer = PatternRefused("compiling the key's patterns together takes more than %d MiB of memory "
                                        "or %g s of processor time" % (KEY_COMPILE_MEMORY_BYTES >> 20,
                                                                      KEY_COMPILE_TIME_S))
            else:
                memory += answer.memory
                seconds += answer.seconds
        bounded.append(answer)
    return bounded


def _run_checker(patterns):
    patterns = list(patterns)
    if not patterns:
        return []
    try:
        environment = {name: value for name, value in child_environment().items()
                       if name in CHECKER_VARIABLES or name.startswith(CHECKER_VARIABLE_PREFIX)}
        proc = subprocess.Popen([sys.executable, CHECKER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, close_fds=True, env=environment)
    except OSError as exc:
        return [PatternRefused("the pattern could not be checked (%s)" % exc.strerror)] * len(patterns)
    try:
        out, _ = proc.communicate(json.dumps(patterns).encode("utf-8"),
                                  timeout=CHECK_WAIT_S + CHECK_WAIT_PER_PATTERN_S * len(patterns))
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
    answers = []
    for line in out.decode("utf-8", "replace").splitlines()[:len(patterns)]:
        try:
            answer = json.loads(line)
            answers.append(PatternRefused(answer["refused"]) if "refused" in answer
                           else Cost(int(answer["memory"]), float(answer["seconds"])))
        except (ValueError, KeyError, TypeError):
            break
    if len(answers) < len(patterns):
        # The checker stopped inside the pattern after the last answer, stopped by its limit on
        # processor time or by the wait running out; the patterns after it were not looked at.
        answers.append(PatternRefused(_too_slow() if proc.returncode in (-signal.SIGXCPU, -signal.SIGKILL)
                                      else "the pattern could not be checked"))
        answers += [PatternRefused("the pattern could not be checked")] * (len(patterns) - len(answers))
    return answers


def _address_space():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")


def _checker_main():
    """The checking process: a JSON list of patterns on standard input, one JSON line per pattern
    on standard output, written as each is done."""
    for pattern in json.loads(sys.stdin.buffer.read()):
        sys.stdout.write(json.dumps(_check_in_child(pattern)) + "\n")
        sys.stdout.flush()


def _check_in_child(pattern):
    """Checks one pattern in a fork of the checker, so that its limits and its measure of memory
    concern that pattern alone, and one stopped by its limits leaves the others to be checked."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            answer = _check_here(pattern)
        except BaseException:  # noqa: BLE001 - the parent reports a child that gives no answer
            os._exit(1)
        with os.fdopen(write_end, "w") as out:
            out.write(json.dumps(answer))
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as answer_in:
        data = answer_in.read()
    _, status = os.waitpid(pid, 0)
    if data:
        return json.loads(data)
    if os.WIFSIGNALED(status) and os.WTERMSIG(status) in (signal.SIGXCPU, signal.SIGKILL):
        return {"refused": _too_slow()}
    return {"refused": "the pattern could not be checked"}


def _check_here(pattern):
    before = _address_space()
    # The memory bound is the process's own limit: an allocation past it fails at once. The time
    # bound is measured; the processor-time limit (whole seconds) stops a compilation that would
    # not end.
    _, memory_hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (_limited(before + COMPILE_MEMORY_BYTES, memory_hard), memory_hard))
    _, cpu_hard = resource.getrlimit(resource.RLIMIT_CPU)
    started = time.process_time()
    resource.setrlimit(resource.RLIMIT_CPU, (_limited(int(started + COMPILE_TIME_S) + 1, cpu_hard), cpu_hard))
    try:
        compiled = check_pattern(pattern)  # kept until measured
    except MemoryError:
        return {"refused": _too_large()}
    except PatternRefused as refused:
        return {"refused": str(refused)}
    memory, seconds = max(0, _address_space() - before), time.process_time() - started
    del compiled
    return {"memory": memory, "seconds": seconds} if seconds <= COMPILE_TIME_S else {"refused": _too_slow()}


def _limited(value, hard):
    return value if hard == resource.RLIM_INFINITY else min(value, hard)


class CompiledPatterns:
    """The patterns the relay compiled for its filters, each checked first within the bounds,
    kept least recently used first up to CACHE_PATTERNS and CACHE_BYTES."""

    def __init__(self):
        self._lock = threading.Lock()
        self._compiling = threading.Lock()
        self._kept = collections.OrderedDict()  # pattern -> (compiled, Cost)
        self._bytes = 0

    def _take(self, pattern):
        with self._lock:
            entry = self._kept.get(pattern)
            if entry is not None:
                self._kept.move_to_end(pattern)
            return entry

    def _keep(self, pattern, compiled, cost):
        with self._lock:
            if pattern in self._kept:
                return
            self._kept[pattern] = (compiled, cost)
            self._bytes += max(cost.memory, CACHE_MIN_COST)
            while len(self._kept) > CACHE_PATTERNS or (self._bytes > CACHE_BYTES and len(self._kept) > 1):
                _, (_, dropped) = self._kept.popitem(last=False)
                self._bytes -= max(dropped.memory, CACHE_MIN_COST)

    def compile_all(self, patterns):
        """pattern -> compiled pattern, or PatternRefused, for the patterns of one key: the ones
        not kept are checked together in one checking process, and the key's patterns are held
        to their bounds together as at the key's creation."""
        patterns = list(dict.fromkeys(patterns))
        kept = {pattern: self._take(pattern) for pattern in patterns}
        if all(entry is not None for entry in kept.values()):
            return self._compile_missing(patterns, kept)
        # One compilation at a time: requests sent together with a key whose patterns are not
        # kept wait for the first to compile them, rather than each compiling them again.
        with self._compiling:
            return self._compile_missing(patterns, {pattern: self._take(pattern) for pattern in patterns})

    def _compile_missing(self, patterns, kept):
        missing = [pattern for pattern in patterns if kept[pattern] is None]
        checked = dict(zip(missing, _run_checker(missing)))
        answers = _within_key_bounds([checked[p] if kept[p] is None else kept[p][1] for p in patterns])
        compiled = {}
        for pattern, answer in zip(patterns, answers):
            if isinstance(answer, PatternRefused):
                compiled[pattern] = answer
            elif kept[pattern] is not None:
                compiled[pattern] = kept[pattern][0]
            else:
                compiled[pattern] = self._compile(pattern, answer)
        return compiled

    def _compile(self, pattern, cost):
        try:
            compiled = regex.compile(pattern, cache_pattern=False)
        except (regex.error, RecursionError, OverflowError, MemoryError):
            return PatternRefused("the pattern is not a valid regular expression")
        self._keep(pattern, compiled, cost)
        return compiled


# --- matching ----------------------------------------------------------------------

class FilterTimedOut(Exception):
    """A content filter ran out of time on a request."""


class FilterClock:
    """The processor time left to one request's content filters. Every match runs with the
    interpreter lock released and stops when the time is up."""

    def __init__(self, limit=FILTER_TIME_LIMIT_S):
        self.deadline = time.process_time() + limit

    def _left(self):
        left = self.deadline - time.process_time()
        if left <= 0:
            raise FilterTimedOut()
        return left

    def search(self, pattern, text, pos=0):
        try:
            return pattern.search(text, pos, timeout=self._left(), concurrent=True)
        except TimeoutError:
            raise FilterTimedOut()

    def sub(self, pattern, replacement, text):
        """pattern.sub with a fixed replacement, one time-limited search at a time (the
        library's own sub does not keep to its time limit)."""
        parts, at, pos = [], 0, 0
        while pos <= len(text):
            found = self.search(pattern, text, pos)
            if found is None:
                break
            start, end = found.span()
            parts.append(text[at:start])
            parts.append(replacement)
            at = end
            pos = end if end > start else end + 1  # after an empty match, search on from the next character
        parts.append(text[at:])
        return "".join(parts)


if __name__ == "__main__":
    _checker_main()
