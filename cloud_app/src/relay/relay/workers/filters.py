"""Content filter patterns of gateway keys: the checks a pattern must pass, its compilation within
a bound, and matching that stops when its time is up.

Compiling a pattern can cost far more than its length suggests: python3-regex unrolls counted
repeats, so "x{65535}" written sixty times takes a gigabyte and seconds of processor time, during
which it holds the interpreter lock. A pattern is therefore judged by its size once its counted
repeats are written out, counted from its parse before anything compiles it: a measure that gives
the same verdict on any machine at any load, and that keeps what the relay compiles small enough
not to hold the interpreter lock for long. A large pattern within that size is then compiled in a
process of its own (this file run as a program) under a limit on its memory; the relay compiles
only patterns that passed there, so a refused one costs it neither time nor memory. The relay keeps
the patterns it compiled in a cache of bounded size.
"""

import collections
import json
import os
import re
import resource
import subprocess
import sys
import threading
import time

# Content filters match with python3-regex: it can release the interpreter lock while it matches
# (other requests go on) and it stops a match that runs out of time (catastrophic backtracking).
import regex

if __name__ == "__main__":  # started as a program by the relay: the package is imported from the folder above it
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from relay.core.handler_threads import waiting_elsewhere
from relay.interpreter import child_environment
from relay.workers import pattern_shape

MAX_PATTERN_LENGTH = 500
# Processor time all the content filters of a key may take over one request's texts. python3-regex
# counts the process's processor time, so on a loaded machine the wall-clock time is longer; a
# filter that runs out of it refuses the request.
FILTER_TIME_LIMIT_S = 0.25
# The size of one pattern with its counted repeats written out (see `pattern_size`). Ordinary
# filters are well under a hundred; at the bound the relay compiles a pattern in some tens of
# milliseconds ("x{20000}b" takes 25 ms and 5 MiB), the time it holds the interpreter lock.
MAX_PATTERN_SIZE = 25000
# Patterns up to this size compile in well under a millisecond and a megabyte: the relay checks
# and compiles them itself, without starting a checking process (which takes longer than all of
# an ordinary key's filters together, and much longer on a busy machine).
SMALL_PATTERN_SIZE = 1000
# What compiling one pattern may take of memory, enforced as the checking process's own limit.
COMPILE_MEMORY_BYTES = 32 << 20
# What the filters of one key may take together: a request compiles at most this much when none
# of its key's patterns is kept (a key holds up to 100 filters).
KEY_MAX_SIZE = 200000
KEY_COMPILE_MEMORY_BYTES = 64 << 20
# The checking process is stopped by its memory limit; the wall-clock wait is only a backstop for
# a process that does not run at all (a stopped or starved machine), so it is generous.
CHECK_WAIT_S = 30.0
CHECK_WAIT_PER_PATTERN_S = 1.0
# Compiled patterns the relay keeps, by number and by the memory their compilation took.
CACHE_PATTERNS = 1000
CACHE_BYTES = 256 << 20
# What a compiled pattern is counted as at least, however little its compilation measured.
CACHE_MIN_COST = 64 << 10

# Checking processes run at once.
CHECKERS_AT_ONCE = 4

CHECKER = os.path.abspath(__file__)
# What the checking process gets of the environment: only what an interpreter needs to start, and
# only names no lane may take for its credential.
CHECKER_VARIABLES = ("PATH", "LD_LIBRARY_PATH")
CHECKER_VARIABLE_PREFIX = "PYTHON"


class PatternRefused(Exception):
    """A pattern that cannot be a content filter; the message says why."""


# --- pattern checks ---------------------------------------------------------------

def _unsafe_construct(items, inside_repeat=False):
    """The first construct of a pattern's items (`pattern_shape`) that can make matching take
    exponential time, described for the user, or None."""
    for item in items:
        if isinstance(item, pattern_shape.BackReference):
            return "back-references"
        if isinstance(item, pattern_shape.LookAround):
            return "look-around"
        if isinstance(item, pattern_shape.Repeat):
            if inside_repeat:
                return "nested quantifiers"
            if item.high is None and any(isinstance(child, pattern_shape.Branch) for child in _flatten(item.body)):
                return "a repeated alternation"
            found = _unsafe_construct(item.body, True)
        elif isinstance(item, (pattern_shape.Group, pattern_shape.Atomic)):
            found = _unsafe_construct(item.body, inside_repeat)
        elif isinstance(item, pattern_shape.Branch):
            found = next(filter(None, (_unsafe_construct(alternative, inside_repeat)
                                       for alternative in item.alternatives)), None)
        else:
            found = None
        if found:
            return found
    return None


def pattern_size(shape):
    """The size of a pattern (`pattern_shape.read`) once its counted repeats are written out, as
    python3-regex unrolls them: one per character, class member, group and alternative, a repeat's
    body counted as often as its least count, and what is matched ignoring case counted twice."""
    return _size(shape.items, shape.ignore_case)


def _size(items, ignore_case):
    total = 0
    for item in items:
        if isinstance(item, pattern_shape.Repeat):
            total += 1 + _size(item.body, ignore_case) * max(1, item.low)
        elif isinstance(item, pattern_shape.Group):
            scoped = bool((ignore_case or item.ignore_case_on) and not item.ignore_case_off)
            total += (2 if item.capturing else 1) + _size(item.body, scoped)
        elif isinstance(item, pattern_shape.Branch):
            total += 1 + sum(1 + _size(alternative, ignore_case) for alternative in item.alternatives)
        elif isinstance(item, pattern_shape.Atomic):
            total += 1 + _size(item.body, ignore_case)
        elif item[0] == "in":
            total += (1 + len(item[1])) * (2 if ignore_case else 1)
        else:
            total += 2 if ignore_case and item[0] in ("literal", "not_literal") else 1
    return total


def _flatten(items):
    """The items of a pattern, groups opened, repeats not."""
    for item in items:
        yield item
        if isinstance(item, pattern_shape.Group):
            yield from _flatten(item.body)


def judge_pattern(pattern):
    """The size of a pattern (`pattern_size`), or PatternRefused for one that does not parse, is
    longer than the cap, is larger than MAX_PATTERN_SIZE or uses a construct that backtracks
    catastrophically. Nothing here compiles it with python3-regex, so it is cheap anywhere."""
    if len(pattern) > MAX_PATTERN_LENGTH:
        raise PatternRefused("the pattern is longer than %d characters" % MAX_PATTERN_LENGTH)
    try:
        re.compile(pattern)
        shape = pattern_shape.read(pattern)  # only what re accepted
    except (re.error, RecursionError, OverflowError) as exc:
        raise PatternRefused("the pattern is not a valid regular expression (%s)"
                             % (getattr(exc, "msg", None) or "too complex"))
    unsafe = _unsafe_construct(shape.items)
    if unsafe:
        raise PatternRefused("the pattern uses %s, which can make matching take exponential time" % unsafe)
    size = pattern_size(shape)
    if size > MAX_PATTERN_SIZE:
        raise PatternRefused("the pattern is too large: with its counted repeats written out it is longer than "
                             "%s characters" % format(MAX_PATTERN_SIZE, ","))
    return size


def check_pattern(pattern):
    """(compiled pattern, size), or PatternRefused for one `judge_pattern` refuses, that does not
    compile or that matches the empty text. Run it where its memory is bounded (the checker that
    `CompiledPatterns` runs)."""
    size = judge_pattern(pattern)
    try:
        compiled = regex.compile(pattern, cache_pattern=False)
    except (regex.error, RecursionError, OverflowError) as exc:
        raise PatternRefused("the pattern is not a valid regular expression (%s)"
                             % (getattr(exc, "msg", None) or "too complex"))
    try:
        empty = FilterClock().search(compiled, "")
    except FilterTimedOut:
        empty = True
    if empty is not None:
        raise PatternRefused("the pattern matches the empty text")
    return compiled, size


# --- bounded checking -----------------------------------------------------------------

def _too_large():
    return "compiling the pattern takes more than %d MiB of memory" % (COMPILE_MEMORY_BYTES >> 20)


class Cost(collections.namedtuple("Cost", "memory size")):
    """What a pattern takes: bytes of memory to compile it, its size (`pattern_size`)."""


def _within_key_bounds(answers):
    """The answers, with each pattern that would take the ones accepted before it past the bounds
    of one key's filters refused."""
    memory = size = 0
    bounded = []
    for answer in answers:
        if isinstance(answer, Cost):
            if memory + answer.memory > KEY_COMPILE_MEMORY_BYTES or size + answer.size > KEY_MAX_SIZE:
                answer = PatternRefused("the key's patterns together are too large: longer than %s characters "
                                        "with their counted repeats written out, or more than %d MiB of memory "
                                        "to compile" % (format(KEY_MAX_SIZE, ","), KEY_COMPILE_MEMORY_BYTES >> 20))
            else:
                memory += answer.memory
                size += answer.size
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
                           else Cost(int(answer["memory"]), int(answer["size"])))
        except (ValueError, KeyError, TypeError):
            break
    if len(answers) < len(patterns):
        # The checker stopped inside the pattern after the last answer (the wait ran out, or it
        # failed to start); the patterns after it were not looked at.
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
    return {"refused": "the pattern could not be checked"}


def _check_here(pattern):
    before = _address_space()
    # The memory bound is the process's own limit: an allocation past it fails at once.
    _, memory_hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (_limited(before + COMPILE_MEMORY_BYTES, memory_hard), memory_hard))
    try:
        compiled, size = check_pattern(pattern)  # kept until measured
    except MemoryError:
        return {"refused": _too_large()}
    except PatternRefused as refused:
        return {"refused": str(refused)}
    memory = max(0, _address_space() - before)
    del compiled
    return {"memory": memory, "size": size}


def _limited(value, hard):
    return value if hard == resource.RLIM_INFINITY else min(value, hard)


class CompiledPatterns:
    """The patterns the relay compiled for its filters, each checked first within the bounds,
    kept least recently used first up to CACHE_PATTERNS and CACHE_BYTES."""

    def __init__(self):
        self._lock = threading.Lock()
        self._compiling = threading.Lock()
        self._kept = collections.OrderedDict()  # pattern -> (compiled, Cost)
        self._checked = collections.OrderedDict()  # large pattern -> Cost, checked but not compiled
        self._checkers = threading.BoundedSemaphore(CHECKERS_AT_ONCE)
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
            self._checked.pop(pattern, None)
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

    def check_all(self, patterns):
        """pattern -> its Cost, or PatternRefused, for the patterns of a key being made: checked as
        compile_all checks them, but a large one is only checked (in the checking process), not
        compiled here. Making a key then costs the relay no compilation; a flood of keys with large
        filters takes the interpreter lock from nobody. What passed is remembered, so that the key's
        first request compiles it without checking it again."""
        patterns = list(dict.fromkeys(patterns))
        kept = {pattern: self._take(pattern) for pattern in patterns}
        checked = self._check_missing([p for p in patterns if kept[p] is None])
        answers = _within_key_bounds([checked[p] if kept[p] is None else kept[p][1] for p in patterns])
        for pattern, answer in zip(patterns, answers):
            if kept[pattern] is None and isinstance(answer, Cost) and answer.size > SMALL_PATTERN_SIZE:
                self._remember_checked(pattern, answer)
        return dict(zip(patterns, answers))

    def _remember_checked(self, pattern, cost):
        with self._lock:
            self._checked[pattern] = cost
            self._checked.move_to_end(pattern)
            while len(self._checked) > CACHE_PATTERNS:
                self._checked.popitem(last=False)

    def _check_missing(self, patterns, ready=None):
        """pattern -> Cost or PatternRefused of patterns not kept: small ones checked here (compiled
        into `ready`), large ones remembered as checked or else in a checking process."""
        checked, large = {}, []
        for pattern in patterns:
            try:
                if judge_pattern(pattern) > SMALL_PATTERN_SIZE:
                    with self._lock:
                        cost = self._checked.get(pattern)
                    if cost is not None:
                        checked[pattern] = cost
                    else:
                        large.append(pattern)
                    continue
                compiled, size = check_pattern(pattern)
                if ready is not None:
                    ready[pattern] = compiled
                checked[pattern] = Cost(CACHE_MIN_COST, size)
            except PatternRefused as refused:
                checked[pattern] = refused
        if large:
            # A few checking processes at a time: each is an interpreter starting on a processor
            # the relay shares.
            with waiting_elsewhere(), self._checkers:
                checked.update(zip(large, _run_checker(large)))
        return checked

    def _compile_missing(self, patterns, kept):
        ready = {}
        checked = self._check_missing([p for p in patterns if kept[p] is None], ready)
        answers = _within_key_bounds([checked[p] if kept[p] is None else kept[p][1] for p in patterns])
        compiled = {}
        for pattern, answer in zip(patterns, answers):
            if isinstance(answer, PatternRefused):
                compiled[pattern] = answer
            elif kept[pattern] is not None:
                compiled[pattern] = kept[pattern][0]
            else:
                compiled[pattern] = self._compile(pattern, answer, ready.get(pattern))
        return compiled

    def _compile(self, pattern, cost, compiled=None):
        if compiled is None:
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
