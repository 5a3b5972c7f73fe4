"""Times as the relay writes and reads them: whole-second RFC 3339 text in UTC, and the checks of
the times clients give."""

import datetime
import re
import time

from relay.core.errors import ApiError
from relay.core.fields import field

# How far ahead of this machine's clock a client's clock may run.
MAX_CLOCK_AHEAD_S = 86_400


def utc_now_text(at=None):
    """Whole-second UTC time in the form 2026-01-31T09:15:02Z."""
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() if at is None else at))


# The desktop reads whole-second RFC 3339 times only.
_TIME_RE = re.compile(r"^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(Z|[+-]\d{2}:\d{2})$")


def parse_time_text(text):
    """Whole-second RFC 3339 text -> normalised UTC text ending in Z."""
    return _utc_text(_parse_moment(text))


def event_time_text(body, key):
    """body[key], the time a client gives for something that has happened (a chunk written, a
    verdict given), as normalised UTC text: a whole-second RFC 3339 time at most a day ahead of
    this machine's clock."""
    text = field(body, key, str)
    try:
        moment = _parse_moment(text)
    except ValueError:
        raise ApiError(400, "field '%s' must be an RFC 3339 time with whole seconds" % key)
    if moment.timestamp() > time.time() + MAX_CLOCK_AHEAD_S:
        raise ApiError(400, "field '%s' must not be more than a day in the future" % key)
    return _utc_text(moment)


def _utc_text(moment):
    """An aware UTC datetime as whole-second text, the year in four digits as the desktop reads it.
    Formatted here rather than by strftime, which leaves a few small objects alive per call
    (see the body decoder in json_body) and writes years before 1000 with fewer digits."""
    return "%04d-%02d-%02dT%02d:%02d:%02dZ" % (moment.year, moment.month, moment.day, moment.hour, moment.minute,
                                               moment.second)


def _parse_moment(text):
    """Whole-second RFC 3339 text -> an aware UTC datetime."""
    m = _TIME_RE.match(text)
    if not m:
        raise ValueError("not an RFC 3339 time with whole seconds")
    zone = m.group(7)
    offset = datetime.timedelta(0)
    if zone != "Z":
        sign = 1 if zone[0] == "+" else -1
        hours, minutes = int(zone[1:3]), int(zone[4:6])
        if hours > 23 or minutes > 59:
            raise ValueError("bad offset")
        offset = sign * datetime.timedelta(hours=hours, minutes=minutes)
    try:
        # The offset taken off by arithmetic: astimezone() leaves a few small objects alive per
        # call (see the body decoder in json_body).
        return datetime.datetime(*(int(m.group(i)) for i in range(1, 7)), tzinfo=datetime.timezone.utc) - offset
    except OverflowError:  # a year-1 time with an offset east of UTC, say
        raise ValueError("out of range")
