"""Sign-in: automatic local sign-in, e-mail codes, a TOTP second factor,
sessions and the one bearer check that every signed-in endpoint uses.

There is no mailer: a requested code is written to a file readable only by
the user, in login-codes/<sha256 of the e-mail>.txt next to the database.
Codes, tickets and session tokens are kept only as SHA-256 hashes.
"""

import base64
import binascii
import hashlib
import hmac
import os
import secrets
import struct
import time

from relay.core.errors import ApiError
from relay.core.fields import field
from relay.core.ids import new_id
from relay.core.times import utc_now_text
from relay.storage.db import KeptReads

# The tables of this module.
SCHEMA = """
CREATE TABLE IF NOT EXISTS users (
    id TEXT PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    totp_secret TEXT,
    totp_last_step INTEGER,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
    token_hash TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id),
    created_at TEXT NOT NULL,
    expires_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS login_codes (
    email TEXT PRIMARY KEY,
    code_hash TEXT NOT NULL,
    salt TEXT NOT NULL,
    expires_at REAL NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS mfa_tickets (
    ticket_hash TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id),
    expires_at REAL NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0
);
-- Per address: wrong codes counted until failure_window_ends (a code's lifetime after the
-- first failure) and the times of recent code requests. A new code does not reset them.
CREATE TABLE IF NOT EXISTS login_limits (
    email TEXT PRIMARY KEY,
    failures INTEGER NOT NULL DEFAULT 0,
    failure_window_ends REAL NOT NULL DEFAULT 0,
    recent_requests TEXT NOT NULL DEFAULT ''
);
"""


LOCAL_EMAIL = "local@orvanta.local"
SESSION_LIFETIME_S = 30 * 24 * 3600
CODE_LIFETIME_S = 10 * 60
MFA_TICKET_LIFETIME_S = 10 * 60
MAX_ATTEMPTS = 5
# Wrong codes allowed per address within one code lifetime, however many codes
# were requested meanwhile, and code requests allowed per address per minute.
MAX_CODE_FAILURES = MAX_ATTEMPTS
MAX_CODE_REQUESTS_PER_MINUTE = 3
CODE_REQUEST_WINDOW_S = 60
# Codes waiting to be used, for all addresses together: each is a file in the codes folder, and
# whoever can reach the relay can ask for codes for any number of addresses.
MAX_PENDING_CODES = 20
TOTP_STEP_S = 30
TOTP_DIGITS = 6


def sha256_hex(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


# --- TOTP (RFC 6238: HMAC-SHA-1, 6 digits, 30-second steps) ----------------

def decode_totp_secret(secret):
    """Base32 secret as authenticator apps show it (spaces and case ignored)."""
    text = "".join(secret.split()).replace("-", "").upper().rstrip("=")
    if not text:
        raise ValueError("empty secret")
    try:
        key = base64.b32decode(text + "=" * (-len(text) % 8))
    except (binascii.Error, ValueError):
        raise ValueError("secret is not valid base32")
    if not key:
        raise ValueError("empty secret")
    return key


def totp_at_step(key, step):
    digest = hmac.new(key, struct.pack(">Q", step), hashlib.sha1).digest()
    offset = digest[-1] & 0x0F
    value = int.from_bytes(digest[offset:offset + 4], "big") & 0x7FFFFFFF
    return "%0*d" % (TOTP_DIGITS, value % (10 ** TOTP_DIGITS))


def matching_totp_step(key, code, last_step, now=None):
    """The step (current one or one either side) whose code matches, or None.
    A step already used once is refused, so a seen code cannot be replayed."""
    now = time.time() if now is None else now
    current = int(now // TOTP_STEP_S)
    for step in (current - 1, current, current + 1):
        if last_step is not None and step <= last_step:
            continue
        if hmac.compare_digest(totp_at_step(key, step), code):
            return step
    return None


# --- helpers -----------------------------------------------------------------

def normalise_email(value):
    email = value.strip().lower()
    if (not email or len(email) > 254 or email.count("@") != 1
            or email.startswith("@") or email.endswith("@")
            or any(ch.isspace() or not ch.isprintable() for ch in email)):
        raise ApiError(400, "a valid e-mail address is required")
    return email


def _code_hash(salt, email, code):
    return sha256_hex("%s:%s:%s" % (salt, email, code))


class Auth:
    def __init__(self, app):
        self.app = app
        self.db = app.db
        self.codes_dir = os.path.join(os.path.dirname(self.db.path), "login-codes")
        self._remove_unfinished_code_files()
        # Every request presents its session: read again only once sessions or users change.
        self.db.watch("sessions")
        self.db.watch("users")
        self._sessions = KeptReads(self.db, ("sessions", "users"))

    def _remove_unfinished_code_files(self):
        # A relay stopped while it wrote a code leaves the temporary file behind.
        try:
            names = os.listdir(self.codes_dir)
        except OSError:
            return
        for name in names:
            if name.startswith(".") and name.endswith(".tmp"):
                try:
                    os.unlink(os.path.join(self.codes_dir, name))
                except OSError:
                    pass

    # -- the bearer check ----------------------------------------------------

    def authenticate(self, request):
        header = request.headers.get("Authorization", "")
        scheme, _, token = header.partition(" ")
        token = token.strip()
        if scheme.lower() != "bearer" or not token:
            raise ApiError(401, "missing bearer token")
        token_hash = sha256_hex(token)
        row = self._sessions.get(token_hash, lambda: self.db.query_one(
            "SELECT users.id AS id, users.email AS email, sessions.expires_at AS expires_at FROM sessions "
            "JOIN users ON users.id = sessions.user_id WHERE sessions.token_hash = ?", (token_hash,)))
        if row is None or not row["expires_at"] > time.time():
            raise ApiError(401, "invalid or expired session token")
        request.user = {"id": row["id"], "email": row["email"]}
        request.token_hash = token_hash
        request.credential = "session " + token_hash

    def session_alive(self, token_hash):
        return self.db.query_one("SELECT 1 FROM sessions WHERE token_hash = ? AND expires_at > ?",
                                 (token_hash, time.time())) is not None

    # -- users and sessions ----------------------------------------------------

    @staticmethod
    def _user_for_email(conn, email):
        row = conn.execute("SELECT id, email, totp_secret, totp_last_step FROM users WHERE email = ?",
                           (email,)).fetchone()
        if row is None:
            user_id = new_id("usr_")
            conn.execute("INSERT INTO users (id, email, created_at) VALUES (?, ?, ?)",
                         (user_id, email, utc_now_text()))
            row = conn.execute("SELECT id, email, totp_secret, totp_last_step FROM users WHERE id = ?",
                               (user_id,)).fetchone()
        return row

    @staticmethod
    def _new_session(conn, user_row):
        now = time.time()
        conn.execute("DELETE FROM sessions WHERE expires_at <= ?", (now,))
        token = secrets.token_hex(32)
        conn.execute("INSERT INTO sessions (token_hash, user_id, created_at, expires_at) VALUES (?, ?, ?, ?)",
                     (sha256_hex(token), user_row["id"], utc_now_text(now), now + SESSION_LIFETIME_S))
        return {"token": token, "user": {"id": user_row["id"], "email": user_row["email"]}}

    # -- code files ------------------------------------------------------------

    def code_file_path(self, email):
        return os.path.join(self.codes_dir, sha256_hex(email) + ".txt")

    def _write_code_file(self, email, code):
        os.makedirs(self.codes_dir, mode=0o700, exist_ok=True)
        os.chmod(self.codes_dir, 0o700)
        target = self.code_file_path(email)
        temp = os.path.join(self.codes_dir, ".%s.tmp" % secrets.token_hex(8))
        fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0), 0o600)
        try:
            os.write(fd, (code + "\n").encode("ascii"))
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(temp, target)

    def _remove_code_file(self, email):
        try:
            os.unlink(self.code_file_path(email))
        except FileNotFoundError:
            pass

    # -- endpoints -------------------------------------------------------------

    def local(self, request):
        request.json()
        if not self.app.config.local_auth:
            raise ApiError(403, "local authentication is disabled on this relay")
        with self.db.transaction() as conn:
            user = self._user_for_email(conn, LOCAL_EMAIL)
            return self._new_session(conn, user)

    @staticmethod
    def _limits(conn, email, now):
        """(failures within the current window, its end, request times of the last minute)."""
        row = conn.execute("SELECT failures, failure_window_ends, recent_requests FROM login_limits "
                           "WHERE email = ?", (email,)).fetchone()
        if row is None:
            return 0, 0.0, []
        failures, window_ends = row["failures"], row["failure_window_ends"]
        if window_ends <= now:
            failures, window_ends = 0, 0.0
        recent = [float(t) for t in row["recent_requests"].split(",") if t]
        recent = [t for t in recent if now - CODE_REQUEST_WINDOW_S < t <= now]
        return failures, window_ends, recent

    @staticmethod
    def _save_limits(conn, email, failures, window_ends, recent):
        conn.execute(
            "INSERT INTO login_limits (email, failures, failure_window_ends, recent_requests) VALUES (?, ?, ?, ?) "
            "ON CONFLICT(email) DO UPDATE SET failures = excluded.failures, "
            "failure_window_ends = excluded.failure_window_ends, recent_requests = excluded.recent_requests",
            (email, failures, window_ends, ",".join("%.3f" % t for t in recent)))

    def request_code(self, request):
        body = request.json()
        email = normalise_email(field(body, "email", str))
        code = "%0*d" % (TOTP_DIGITS, secrets.randbelow(10 ** TOTP_DIGITS))
        salt = secrets.token_hex(16)
        now = time.time()
        with self.db.transaction() as conn:
            expired = [row["email"] for row in conn.execute("SELECT email FROM login_codes WHERE expires_at <= ?",
                                                               (now,))]
            if expired:
                conn.execute("DELETE FROM login_codes WHERE expires_at <= ?", (now,))
            pending = conn.execute("SELECT COUNT(*) FROM login_codes WHERE email != ?", (email,)).fetchone()[0]
            failures, window_ends, recent = self._limits(conn, email, now)
            if pending >= MAX_PENDING_CODES:
                raise ApiError(429, "too many sign-in codes are waiting to be used; try again in a few minutes")
            if failures >= MAX_CODE_FAILURES:
                raise ApiError(429, "too many attempts for this address; try again in %d minutes"
                               % max(1, int((window_ends - now + 59) // 60)))
            if len(recent) >= MAX_CODE_REQUESTS_PER_MINUTE:
                raise ApiError(429, "too many code requests for this address; wait a minute and try again")
            self._save_limits(conn, email, failures, window_ends, recent + [now])
            # A new request replaces the previous code; wrong guesses keep counting in login_limits.
            conn.execute(
                "INSERT INTO login_codes (email, code_hash, salt, expires_at, attempts) VALUES (?, ?, ?, ?, 0) "
                "ON CONFLICT(email) DO UPDATE SET code_hash = excluded.code_hash, salt = excluded.salt, "
                "expires_at = excluded.expires_at, attempts = 0",
                (email, _code_hash(salt, email, code), salt, now + CODE_LIFETIME_S))
            self._write_code_file(email, code)
        # The files of codes that expired unused go with their rows.
        for gone in expired:
            if gone != email:
                self._remove_code_file(gone)
        return {"sent": True}

    def verify_code(self, request):
        body = request.json()
        email = normalise_email(field(body, "email", str))
        code = field(body, "code", str).strip()
        refusal = None
        result = None
        with self.db.transaction() as conn:
            now = time.time()
            row = conn.execute("SELECT code_hash, salt, expires_at, attempts FROM login_codes WHERE email = ?",
                               (email,)).fetchone()
            failures, window_ends, recent = self._limits(conn, email, now)
            if row is None or row["expires_at"] <= now:
                conn.execute("DELETE FROM login_codes WHERE email = ?", (email,))
                refusal = "invalid or expired code; request a new one"
            elif failures >= MAX_CODE_FAILURES:
                conn.execute("DELETE FROM login_codes WHERE email = ?", (email,))
                refusal = "too many attempts; request a new code later"
            elif not hmac.compare_digest(_code_hash(row["salt"], email, code), row["code_hash"]):
                # Counted per address, so requesting new codes gives no further guesses.
                failures += 1
                if window_ends <= now:
                    window_ends = now + CODE_LIFETIME_S
                self._save_limits(conn, email, failures, window_ends, recent)
                if failures >= MAX_CODE_FAILURES:
                    conn.execute("DELETE FROM login_codes WHERE email = ?", (email,))
                    refusal = "invalid code; too many attempts, request a new code later"
                else:
                    conn.execute("UPDATE login_codes SET attempts = ? WHERE email = ?", (failures, email))
                    refusal = "invalid code"
            else:
                conn.execute("DELETE FROM login_codes WHERE email = ?", (email,))
                self._save_limits(conn, email, 0, 0.0, recent)
                user = self._user_for_email(conn, email)
                if user["totp_secret"]:
                    ticket = secrets.token_hex(32)
                    conn.execute("DELETE FROM mfa_tickets WHERE expires_at <= ?", (time.time(),))
                    conn.execute(
                        "INSERT INTO mfa_tickets (ticket_hash, user_id, expires_at, attempts) VALUES (?, ?, ?, 0)",
                        (sha256_hex(ticket), user["id"], time.time() + MFA_TICKET_LIFETIME_S))
                    result = {"mfa_required": True, "mfa_ticket": ticket, "methods": ["totp"]}
                else:
                    result = dict(self._new_session(conn, user), mfa_required=False)
        # The attempt count above is committed before the refusal is sent.
        if refusal is not None:
            if "request a new" in refusal:
                self._remove_code_file(email)
            raise ApiError(401, refusal)
        self._remove_code_file(email)
        return result

    def verify_second_factor(self, request):
        body = request.json()
        ticket = field(body, "mfa_ticket", str)
        code = field(body, "code", str).strip()
        ticket_hash = sha256_hex(ticket)
        refusal = None
        result = None
        with self.db.transaction() as conn:
            row = conn.execute(
                "SELECT mfa_tickets.attempts AS attempts, mfa_tickets.expires_at AS expires_at, "
                "users.id AS id, users.email AS email, users.totp_secret AS totp_secret, "
                "users.totp_last_step AS totp_last_step "
                "FROM mfa_tickets JOIN users ON users.id = mfa_tickets.user_id WHERE ticket_hash = ?",
                (ticket_hash,)).fetchone()
            if row is None or row["expires_at"] <= time.time():
                conn.execute("DELETE FROM mfa_tickets WHERE ticket_hash = ?", (ticket_hash,))
                refusal = "invalid or expired second-factor ticket; sign in again"
            elif row["attempts"] >= MAX_ATTEMPTS:
                conn.execute("DELETE FROM mfa_tickets WHERE ticket_hash = ?", (ticket_hash,))
                refusal = "too many attempts; sign in again"
            else:
                step = None
                if row["totp_secret"]:
                    try:
                        key = decode_totp_secret(row["totp_secret"])
                    except ValueError:
                        key = None
                    if key is not None:
                        step = matching_totp_step(key, code, row["totp_last_step"])
                if step is None:
                    attempts = row["attempts"] + 1
                    if attempts >= MAX_ATTEMPTS:
                        conn.execute("DELETE FROM mfa_tickets WHERE ticket_hash = ?", (ticket_hash,))
                        refusal = "invalid authentication code; too many attempts, sign in again"
                    else:
                        # The ticket stays usable for another try.
                        conn.execute("UPDATE mfa_tickets SET attempts = ? WHERE ticket_hash = ?",
                                     (attempts, ticket_hash))
                        refusal = "invalid authentication code"
                else:
                    conn.execute("UPDATE users SET totp_last_step = ? WHERE id = ?", (step, row["id"]))
                    conn.execute("DELETE FROM mfa_tickets WHERE ticket_hash = ?", (ticket_hash,))
                    result = self._new_session(conn, row)
        if refusal is not None:
            raise ApiError(401, refusal)
        return result

    def logout(self, request):
        with self.db.transaction() as conn:
            conn.execute("DELETE FROM sessions WHERE token_hash = ?", (request.token_hash,))
        return {"signed_out": True}

    def me(self, request):
        return dict(request.user)


def set_totp(db, email, secret):
    """Configure (or replace) the TOTP secret of a user; used from the
    command line: python3 server.py set-totp EMAIL BASE32SECRET."""
    email = normalise_email(email)
    decode_totp_secret(secret)
    with db.transaction() as conn:
        user = Auth._user_for_email(conn, email)
        conn.execute("UPDATE users SET totp_secret = ?, totp_last_step = NULL WHERE id = ?", (secret, user["id"]))


def register(router, auth):
    router.add("POST", "v1/auth/local", auth.local, auth=False)
    router.add("POST", "v1/auth/request-code", auth.request_code, auth=False)
    router.add("POST", "v1/auth/verify-code", auth.verify_code, auth=False)
    router.add("POST", "v1/auth/mfa/verify", auth.verify_second_factor, auth=False)
    router.add("POST", "v1/auth/logout", auth.logout)
    router.add("GET", "v1/me", auth.me)
