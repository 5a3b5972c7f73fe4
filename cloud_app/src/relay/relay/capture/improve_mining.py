"""Improve's reading of captured terminal input: the lines the user typed
(turns) rebuilt from raw keystrokes, secrets masked, signals of correction,
steering and frustration, and the words an instruction is recognised by.
Pure functions; `improve` keeps the tables and the endpoints."""

import hashlib
import re

EXCERPT_CHARS = 240

# --- rebuilding what was typed ----------------------------------------------

# One token of terminal input: an escape sequence (CSI, SS3, OSC and DCS
# strings, or a two-character escape), one control character, or a run of
# printable text. Escape sequences are keys (arrows, function keys) or the
# emulator's own answers (cursor reports, colour queries, focus events); none
# of them is typing.
_TOKEN = re.compile(
    r"\x1b\[[0-?]*[ -/]*[@-~]"
    r"|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)"
    r"|\x1b[PX^_][^\x1b]*\x1b\\"
    r"|\x1bO."
    r"|\x1b[\s\S]"
    r"|[\x00-\x1f\x7f\x80-\x9f]"
    r"|[^\x00-\x1f\x7f-\x9f]+")
# An escape sequence cut off at the end of what has arrived so far.
_INCOMPLETE_ESCAPE = re.compile(r"\x1b(?:\[[0-?]*[ -/]*|\][^\x07\x1b]*|[PX^_][^\x1b]*|O)?\Z")

PASTE_START = "\x1b[200~"
PASTE_END = "\x1b[201~"
_LEFT = ("\x1b[D", "\x1bOD")
_RIGHT = ("\x1b[C", "\x1bOC")
_HOME = ("\x1b[H", "\x1bOH", "\x1b[1~", "\x1b[7~", "\x01")
_END = ("\x1b[F", "\x1bOF", "\x1b[4~", "\x1b[8~", "\x05")
_DELETE = ("\x1b[3~", "\x04")


def _printable(token):
    first = token[0]
    return first >= " " and first != "\x7f" and not "\x80" <= first <= "\x9f"


class LineEditor:
    """The line being typed: Enter ends a turn, Backspace and Delete edit at
    the cursor, Ctrl-C and Ctrl-U discard the line, a bracketed paste is
    inserted as it is (its line breaks do not end the turn)."""

    def __init__(self):
        self.text = ""
        self.cursor = 0
        self.pasting = False

    def insert(self, piece):
        if self.cursor == len(self.text):
            self.text += piece
        else:
            self.text = self.text[:self.cursor] + piece + self.text[self.cursor:]
        self.cursor += len(piece)

    def feed(self, token):
        """Apply one token; answer the finished line when it ends a turn."""
        if self.pasting:
            if token == PASTE_END:
                self.pasting = False
            elif token in ("\r", "\n"):
                self.insert("\n")
            elif token == "\t" or _printable(token):
                self.insert(token)
            return None
        if _printable(token):
            self.insert(token)
        elif token in ("\r", "\n"):
            line = self.text
            self.text, self.cursor = "", 0
            return line
        elif token in ("\x7f", "\x08"):
            if self.cursor > 0:
                self.text = self.text[:self.cursor - 1] + self.text[self.cursor:]
                self.cursor -= 1
        elif token in ("\x03", "\x15"):
            self.text, self.cursor = "", 0
        elif token == "\x17":  # Ctrl-W: the word before the cursor
            before = self.text[:self.cursor].rstrip(" ")
            start = before.rfind(" ") + 1
            self.text = self.text[:start] + self.text[self.cursor:]
            self.cursor = start
        elif token == "\t":
            self.insert(" ")
        elif token == PASTE_START:
            self.pasting = True
        elif token in _LEFT:
            self.cursor = max(0, self.cursor - 1)
        elif token in _RIGHT:
            self.cursor = min(len(self.text), self.cursor + 1)
        elif token in _HOME:
            self.cursor = 0
        elif token in _END:
            self.cursor = len(self.text)
        elif token in _DELETE:
            self.text = self.text[:self.cursor] + self.text[self.cursor + 1:]
        return None


# Escape sequences that change nothing in the line: the emulator's replies (cursor reports,
# colours, focus), function keys. Cursor keys, Delete and the paste brackets are not among them.
_INERT_ESCAPE = (r"\x1b\[[0-?]*[ -/]*[@ABEGI-Z\[\\\]^_`a-z{|}]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)"
                 r"|\x1b[PX^_][^\x1b]*\x1b\\|\x1bO[^CDFH]")
_INERT = re.compile(_INERT_ESCAPE)
# A line typed with no other key than Backspace (and inert sequences): it is taken whole,
# without the editor.
_PLAIN_LINE = re.compile(r"[^\x00-\x07\x09-\x1f\x80-\x9f]*(?:(?:%s)[^\x00-\x07\x09-\x1f\x80-\x9f]*)*[\r\n]"
                         % _INERT_ESCAPE)
_ERASED = re.compile(r"[^\x7f\x08][\x7f\x08]")


def _apply_backspaces(line):
    while "\x7f" in line or "\x08" in line:
        erased = _ERASED.sub("", line)
        if erased == line:
            # Only Backspaces at the start are left, with nothing before them to erase.
            return line.lstrip("\x7f\x08")
        line = erased
    return line
# An escape sequence still open after this many characters is not waited for any more.
MAX_OPEN_ESCAPE = 4096


def split_turns(text):
    """Turns typed in `text`: a list of (line, end offset) for every line
    ended by Enter, and the offset where the unfinished rest begins."""
    editor = LineEditor()
    turns = []
    rest = 0
    end = len(text)
    tail = _INCOMPLETE_ESCAPE.search(text, max(0, end - MAX_OPEN_ESCAPE))
    if tail is not None:
        end = tail.start()
    pos = 0
    while pos < end:
        if not editor.text and not editor.pasting:
            plain = _PLAIN_LINE.match(text, pos, end)
            if plain is not None:
                pos = plain.end()
                line = plain.group()[:-1]
                if "\x1b" in line:
                    line = _INERT.sub("", line)
                turns.append((_apply_backspaces(line), pos))
                rest = pos
                continue
        match = _TOKEN.match(text, pos, end)
        pos = match.end()
        line = editor.feed(match.group())
        if line is not None:
            turns.append((line, pos))
            rest = pos
    return turns, rest


def rebuild_turns(text):
    """The lines typed in `text`, each as Enter left it (tests and tools)."""
    return [line for line, _ in split_turns(text)[0]]


# --- secrets ----------------------------------------------------------------

_SECRET_PATTERNS = [
    re.compile(r"-----BEGIN [A-Z ]*PRIVATE KEY-----[\s\S]*?(?:-----END [A-Z ]*PRIVATE KEY-----|\Z)"),
    re.compile(r"\b(?:sk|pk|rk)-[A-Za-z0-9_\-]{16,}"),
    re.compile(r"\b(?:ghp|gho|ghu|ghs|ghr|github_pat)_[A-Za-z0-9_]{16,}"),
    re.compile(r"\bxox[abprs]-[A-Za-z0-9\-]{10,}"),
    re.compile(r"\b(?:AKIA|ASIA)[0-9A-Z]{16}\b"),
    re.compile(r"\bAIza[0-9A-Za-z_\-]{30,}"),
    re.compile(r"\beyJ[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8,}"),
    re.compile(r"(?i)\b(bearer|basic)\s+[A-Za-z0-9._~+/=\-]{12,}"),
    re.compile(r"(?i)\b([A-Za-z0-9_]*(?:api[_-]?key|token|secret|passw(?:or)?d|pwd)[A-Za-z0-9_]*)(\s*[:=]\s*)(\S+)"),
    re.compile(r"(?i)(://[^/\s:@]+:)[^@\s/]+(@)"),
    # Long runs of hexadecimal or base64 look like keys whatever their name.
    re.compile(r"\b[A-Fa-f0-9]{32,}\b"),
    re.compile(r"(?<![A-Za-z0-9+/])(?=[A-Za-z0-9+/_\-]*[0-9])(?=[A-Za-z0-9+/_\-]*[A-Z])"
               r"(?=[A-Za-z0-9+/_\-]*[a-z])[A-Za-z0-9+/_\-]{32,}={0,2}"),
]
REDACTED = "[redacted]"


def mask_secrets(text):
    """The text with whatever looks like a key, token or password replaced."""
    for index, pattern in enumerate(_SECRET_PATTERNS):
        if index == 7:
            text = pattern.sub(lambda m: m.group(1) + " " + REDACTED, text)
        elif index == 8:
            text = pattern.sub(lambda m: m.group(1) + m.group(2) + REDACTED, text)
        elif index == 9:
            text = pattern.sub(lambda m: m.group(1) + REDACTED + m.group(2), text)
        else:
            text = pattern.sub(REDACTED, text)
    return text


# --- signals ----------------------------------------------------------------

SIGNAL_PATTERNS = {
    "correction": [
        (r"^(?:no|nope|nah|wrong|incorrect)\b", "no"),
        (r"\b(?:don'?t|do not|never|stop)\b", "don't"),
        (r"\b(?:that'?s|that is|this is|it'?s) (?:not|wrong)\b", "that's not"),
        (r"\bnot what i\b", "not what i"),
        (r"\bi (?:said|told you|asked|meant)\b", "i said"),
        (r"\binstead\b", "instead"),
        (r"\byou (?:forgot|missed|broke|ignored)\b", "you forgot"),
        (r"\b(?:revert|undo) (?:that|this|it)\b", "revert"),
        (r"\bshould (?:be|have)\b", "should be"),
    ],
    "steering": [
        (r"\balways\b", "always"),
        (r"\bmake sure\b", "make sure"),
        (r"\b(?:remember|keep in mind)\b", "remember"),
        (r"\bfrom now on\b", "from now on"),
        (r"\b(?:going forward|next time|in future|in the future)\b", "next time"),
        (r"\bprefer\b", "prefer"),
        (r"^(?:please )?(?:use|run|keep|put|write|add|avoid|only)\b", "use"),
        (r"\b(?:must|need to|have to)\b", "must"),
    ],
    "frustration": [
        (r"\bagain\b", "again"),
        (r"!{2,}", "!!"),
        (r"\b(?:ugh|argh|wtf|seriously|come on|for god'?s sake)\b", "ugh"),
        (r"\bhow many times\b", "how many times"),
        (r"\b(?:still|already) (?:not|broken|wrong|told)\b", "still"),
        (r"\bwhy (?:did|do|would) you\b", "why did you"),
    ],
}
_COMPILED_SIGNALS = {kind: [(re.compile(p), name) for p, name in pats] for kind, pats in SIGNAL_PATTERNS.items()}
_SHOUT = re.compile(r"\b[A-Z]{4,}\b")


# Every pattern above needs one of these words (or "!!", or shouting): most turns hold none of
# them and are done with one pass over their words.
_TRIGGER_WORDS = frozenset("""
no nope nah wrong incorrect don't dont never stop not said told asked
meant instead forgot missed broke ignored revert undo should always sure remember mind now forward next
future prefer use run keep put write add avoid only must need have again ugh argh wtf seriously come sake
many still already why
""".split())
_LOWER_WORD = re.compile(r"[a-z']+")


def detect_signals(text):
    """(kinds, patterns) of one turn, in a fixed order; empty when none."""
    lower = text.lower()
    if (_TRIGGER_WORDS.isdisjoint(_LOWER_WORD.findall(lower)) and "!!" not in lower
            and (lower == text or len(_SHOUT.findall(text)) < 2)):
        return [], []
    kinds, patterns = [], []
    for kind in ("correction", "steering", "frustration"):
        hit = False
        for regex, name in _COMPILED_SIGNALS[kind]:
            if regex.search(lower):
                hit = True
                if name not in patterns:
                    patterns.append(name)
        if kind == "frustration" and len(_SHOUT.findall(text)) >= 2:
            hit = True
            patterns.append("CAPS")
        if hit:
            kinds.append(kind)
    return kinds, patterns


_STOPWORDS = frozenset("""
a an and are as at be but by for from had has have he her here him his how i if in into is it its just
like me my of on or our she so than that the their them then there these they this those to too us was
we were what when where which who why will with you your yours please can could would should did does
do done doing ok okay yes also again now really very much more some any all one ones thing things get
got make sure said told asked meant want need use using used time times here there instead actually
always never stop dont don't not no nope wrong remember going forward next future from let lets
""".split())
_WORD = re.compile(r"[a-z0-9][a-z0-9_.+#\-]*[a-z0-9+#]|[a-z0-9]")
_NEGATION = re.compile(r"\b(?:don'?t|do not|never|not|no longer|avoid|stop)\b")


def _stem(word):
    if len(word) > 4 and word.endswith("ies"):
        return word[:-3] + "y"
    if len(word) > 3 and word.endswith("s") and not word.endswith("ss"):
        return word[:-1]
    return word


def instruction_terms(text):
    """The words an instruction is recognised by: content words, lightly
    stemmed, plus "not" when it forbids something (so "use tabs" and "don't
    use tabs" differ)."""
    lower = text.lower()
    terms = {_stem(w) for w in _WORD.findall(lower) if len(w) >= 3 and w not in _STOPWORDS}
    terms.discard(REDACTED.strip("[]"))
    if _NEGATION.search(lower):
        terms.add("not")
    return terms


_FILLER = re.compile(
    r"^(?:(?:no|nope|nah|wrong|ugh|argh|come on|seriously|again|ok|okay|actually|please|hey|look|"
    r"i said|i told you|like i said|as i said|i already told you|how many times)\b[\s,.;:!\-]*)+",
    re.IGNORECASE)


def instruction_text(text):
    """The turn as an instruction sentence: filler at the start removed,
    first letter capitalised, one final full stop."""
    clean = " ".join(text.split())
    stripped = _FILLER.sub("", clean).strip()
    if stripped:
        clean = stripped
    clean = clean.rstrip(" .!?,;:")
    if not clean:
        return ""
    return clean[0].upper() + clean[1:] + "."


def slugify(text, limit=48):
    words = re.findall(r"[a-z0-9]+", text.lower())
    slug = ""
    for word in words:
        candidate = word if not slug else slug + "-" + word
        if len(candidate) > limit:
            break
        slug = candidate
    return slug or "instruction"


def jaccard(a, b):
    if not a or not b:
        return 0.0
    return len(a & b) / len(a | b)


def excerpt(text):
    flat = " ".join(text.split())
    return flat if len(flat) <= EXCERPT_CHARS else flat[:EXCERPT_CHARS - 1] + "\u2026"


def agent_of_source(source):
    if source.startswith("orchestrator:"):
        return source[len("orchestrator:"):] or "terminal"
    return "terminal"


AGENT_COMMAND = re.compile(r"^\s*(?:\S*/)?(claude|codex)(?:\s|$)")


def cluster_id(user_id, terms_key):
    # Derived from what the cluster is, so a suggestion keeps its id whenever it is found again.
    return "sug_" + hashlib.sha256(("%s\0%s" % (user_id, terms_key)).encode("utf-8")).hexdigest()[:24]
