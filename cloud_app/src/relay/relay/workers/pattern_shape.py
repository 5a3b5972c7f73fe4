"""The shape of a regular expression, read as Python's `re` reads it: the tree that the content
filters' checks judge a pattern by (its size with the counted repeats written out, and the
constructs that can make matching take exponential time).

Only patterns `re.compile` accepted are read here: the reader relies on that and reports nothing
about a malformed one. It forms the tree the way `re` does, since the verdicts depend on it:
non-capturing groups without flags are opened into what holds them, a repeated one loses its
group, alternatives that share their first items have them moved out in front, and alternatives
of one character or class each become one class.

Items are tuples where `re` compares them by value (characters, classes, anchors) and objects of
the classes below where it does not (two groups or repeats are never the same item).
"""

import unicodedata

# Flags a pattern can set inline; only ignoring case and verbose mode shape the tree.
FLAG_LETTERS = frozenset("iLmsxatu")
_WHITESPACE = frozenset(" \t\n\r\v\f")
_DIGITS = frozenset("0123456789")
_OCTAL = frozenset("01234567")
_HEX = frozenset("0123456789abcdefABCDEF")
_SPECIAL = frozenset(".\\[{()*+?^$|")

_ESCAPED = {"\\a": 7, "\\b": 8, "\\f": 12, "\\n": 10, "\\r": 13, "\\t": 9, "\\v": 11, "\\\\": 92}
_ANCHORS = {"\\A": "start of text", "\\b": "word boundary", "\\B": "not a word boundary", "\\Z": "end of text"}
_GLOBAL_FLAGS = object()
_CATEGORIES = {"\\d": "digit", "\\D": "not digit", "\\s": "space", "\\S": "not space", "\\w": "word",
               "\\W": "not word"}


class Repeat:
    """`body` between `low` and `high` times (`high` None: without bound); `kind` is "greedy",
    "lazy" or "possessive"."""
    __slots__ = ("low", "high", "kind", "body")

    def __init__(self, low, high, kind, body):
        self.low, self.high, self.kind, self.body = low, high, kind, body


class Group:
    """A capturing group, or a non-capturing one that turns ignoring case on or off."""
    __slots__ = ("capturing", "ignore_case_on", "ignore_case_off", "body")

    def __init__(self, capturing, ignore_case_on, ignore_case_off, body):
        self.capturing, self.ignore_case_on, self.ignore_case_off, self.body = \
            capturing, ignore_case_on, ignore_case_off, body


class Branch:
    """Alternatives, each a list of items."""
    __slots__ = ("alternatives",)

    def __init__(self, alternatives):
        self.alternatives = alternatives


class Atomic:
    __slots__ = ("body",)

    def __init__(self, body):
        self.body = body


class LookAround:
    __slots__ = ("body",)

    def __init__(self, body):
        self.body = body


class BackReference:
    """A reference to a group's match, or a choice by whether a group matched."""
    __slots__ = ("body",)

    def __init__(self, body=()):
        self.body = body


class Shape:
    """A pattern's items and whether the whole pattern ignores case."""
    __slots__ = ("items", "ignore_case")

    def __init__(self, items, ignore_case):
        self.items, self.ignore_case = items, ignore_case


class _Source:
    """The pattern as tokens: one character, or a backslash with the character after it."""

    def __init__(self, text):
        self.text = text
        self.index = 0
        self.next = None
        self._advance()

    def _advance(self):
        if self.index >= len(self.text):
            self.next = None
            return
        char = self.text[self.index]
        self.index += 1
        if char == "\\":
            char += self.text[self.index]
            self.index += 1
        self.next = char

    def get(self):
        token = self.next
        self._advance()
        return token

    def match(self, token):
        if self.next == token:
            self._advance()
            return True
        return False

    def take_while(self, most, chars):
        taken = ""
        while len(taken) < most and self.next is not None and self.next in chars:
            taken += self.get()
        return taken

    def take_until(self, end):
        taken = ""
        while True:
            token = self.get()
            if token == end:
                return taken
            taken += token

    def tell(self):
        return self.index - len(self.next or "")

    def seek(self, index):
        self.index = index
        self._advance()


class _State:
    def __init__(self):
        self.ignore_case = False
        self.verbose = False


def read(pattern):
    """The shape of `pattern`, a str pattern `re.compile` accepts."""
    source = _Source(pattern)
    state = _State()
    items = _alternatives(source, state, False, 0)
    return Shape(items, state.ignore_case)


def _alternatives(source, state, verbose, nested):
    choices = []
    while True:
        choices.append(_sequence(source, state, verbose, nested + 1))
        if not source.match("|"):
            break
        if not nested:
            verbose = state.verbose
    if len(choices) == 1:
        return choices[0]
    items = []
    # Items every alternative starts with go in front of the choice.
    while all(choices) and all(choice[0] == choices[0][0] for choice in choices):
        items.append(choices[0][0])
        for choice in choices:
            del choice[0]
    # Alternatives of one character or one class each are one class.
    members = []
    for choice in choices:
        if len(choice) != 1 or not isinstance(choice[0], tuple):
            break
        kind = choice[0][0]
        if kind == "literal":
            members.append(choice[0])
        elif kind == "in" and choice[0][1][0] != ("negate",):
            members.extend(choice[0][1])
        else:
            break
    else:
        items.append(("in", tuple(dict.fromkeys(members))))
        return items
    items.append(Branch(choices))
    return items


def _sequence(source, state, verbose, nested):
    items = []
    while True:
        token = source.next
        if token is None or token in "|)":
            break
        source.get()
        if verbose:
            if token in _WHITESPACE:
                continue
            if token == "#":
                while token is not None and token != "\n":
                    token = source.get()
                continue
        if token[0] == "\\":
            items.append(_escape(source, token))
        elif token not in _SPECIAL:
            items.append(("literal", ord(token)))
        elif token == "[":
            items.append(_class(source))
        elif token in "*+?{":
            if not _repeat(source, token, items):
                items.append(("literal", ord(token)))
        elif token == ".":
            items.append(("any",))
        elif token == "(":
            group = _group(source, state, verbose, nested)
            if group is _GLOBAL_FLAGS:
                verbose = state.verbose
            elif group is not None:
                items.append(group)
        elif token == "^":
            items.append(("at", "start"))
        elif token == "$":
            items.append(("at", "end"))
    # A non-capturing group without flags is opened into what holds it.
    opened = []
    for item in items:
        if isinstance(item, Group) and not item.capturing and item.ignore_case_on is None:
            opened.extend(item.body)
        else:
            opened.append(item)
    return opened


def _repeat(source, token, items):
    """Makes the last item a repeat; False where a brace turns out to be a literal one."""
    if token == "?":
        low, high = 0, 1
    elif token == "*":
        low, high = 0, None
    elif token == "+":
        low, high = 1, None
    else:
        here = source.tell()
        if source.next == "}":
            return False
        least = source.take_while(len(source.text), _DIGITS)
        if source.match(","):
            most = source.take_while(len(source.text), _DIGITS)
        else:
            most = least
        if not source.match("}"):
            source.seek(here)
            return False
        low = int(least) if least else 0
        high = int(most) if most else None
    body = items[-1]
    if isinstance(body, Group) and not body.capturing and body.ignore_case_on is None:
        body = body.body
    else:
        body = [body]
    kind = "lazy" if source.match("?") else "possessive" if source.match("+") else "greedy"
    items[-1] = Repeat(low, high, kind, body)
    return True


def _group(source, state, verbose, nested):
    """The item a group makes; None for a comment, _GLOBAL_FLAGS for flags set for the whole
    pattern (which may turn verbose mode on)."""
    capturing = True
    flags = None  # (turns ignoring case on, turns it off) for a group that sets flags
    atomic = False
    sub_verbose = verbose
    if source.match("?"):
        char = source.get()
        if char == "P":
            if source.match("<"):
                source.take_until(">")
            else:  # (?P=name)
                source.get()
                source.take_until(")")
                return BackReference()
        elif char == ":":
            capturing = False
        elif char == "#":
            while source.get() != ")":
                pass
            return None
        elif char in "=!<":
            if char == "<":
                source.get()
            body = _alternatives(source, state, verbose, nested + 1)
            source.match(")")
            return LookAround(body)
        elif char == "(":
            source.take_until(")")
            yes = _sequence(source, state, verbose, nested + 1)
            no = _sequence(source, state, verbose, nested + 1) if source.match("|") else []
            source.match(")")
            return BackReference([yes, no])
        elif char == ">":
            capturing, atomic = False, True
        else:  # "(?aiLmsux)" for the whole pattern, "(?aiLmsux-imsx:...)" for a group
            on, off, char = _flags(source, char)
            if char == ")":
                state.ignore_case = state.ignore_case or "i" in on
                state.verbose = state.verbose or "x" in on
                return _GLOBAL_FLAGS
            capturing = False
            flags = ("i" in on, "i" in off)
            sub_verbose = (verbose or "x" in on) and "x" not in off
    body = _alternatives(source, state, sub_verbose, nested + 1)
    source.match(")")
    if atomic:
        return Atomic(body)
    return Group(capturing, *(flags or (None, None)), body)


def _flags(source, char):
    on = off = ""
    while char not in ")-:":
        on += char
        char = source.get()
    if char == "-":
        char = source.get()
        while char != ":":
            off += char
            char = source.get()
    return on, off, char


def _escape(source, token):
    if token in _CATEGORIES:
        return ("in", (("category", _CATEGORIES[token]),))
    if token in _ANCHORS:
        return ("at", _ANCHORS[token])
    if token in _ESCAPED:
        return ("literal", _ESCAPED[token])
    char = token[1]
    code = _code_escape(source, char)
    if code is not None:
        return ("literal", code)
    if char == "0":
        return ("literal", int(source.take_while(2, _OCTAL) or "0", 8))
    if char in _DIGITS:
        digits = char
        if source.next is not None and source.next in _DIGITS:
            digits += source.get()
            if digits[0] in _OCTAL and digits[1] in _OCTAL and source.next is not None and source.next in _OCTAL:
                return ("literal", int(digits + source.get(), 8))
        return BackReference()
    return ("literal", ord(char))


def _code_escape(source, char):
    """The character a hexadecimal, Unicode or named escape stands for, or None for another escape."""
    if char == "x":
        return int(source.take_while(2, _HEX), 16)
    if char == "u":
        return int(source.take_while(4, _HEX), 16)
    if char == "U":
        return int(source.take_while(8, _HEX), 16)
    if char == "N":
        source.get()  # "{"
        return ord(unicodedata.lookup(source.take_until("}")))
    return None


def _class_member(source, token):
    """A member of a class: ("literal", code) or ("category", name)."""
    if token[0] != "\\":
        return ("literal", ord(token))
    if token in _ESCAPED:
        return ("literal", _ESCAPED[token])
    if token in _CATEGORIES:
        return ("category", _CATEGORIES[token])
    char = token[1]
    code = _code_escape(source, char)
    if code is not None:
        return ("literal", code)
    if char in _OCTAL:
        return ("literal", int(char + source.take_while(2, _OCTAL), 8))
    return ("literal", ord(char))


def _class(source):
    members = []
    negate = source.match("^")
    while True:
        token = source.get()
        if token == "]" and members:
            break
        first = _class_member(source, token)
        if source.match("-"):
            token = source.get()
            if token == "]":
                members += [first, ("literal", ord("-"))]
                break
            last = _class_member(source, token)
            members.append(("range", first[1], last[1]))
        else:
            members.append(first)
    members = tuple(dict.fromkeys(members))
    if len(members) == 1 and members[0][0] == "literal":
        return ("not_literal", members[0][1]) if negate else members[0]
    return ("in", ((("negate",),) if negate else ()) + members)
