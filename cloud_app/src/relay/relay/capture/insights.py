"""Project insights (GET v1/insights): what the relay has recorded for the
user, counted from the other families' tables, with a summary and advice.

Each count is an indexed lookup (sessions by user, chunks by session,
projects by user, context items by project), so the answer stays quick with
millions of captured chunks.

Figures of families that keep their own records (connected apps today;
gateway traffic, presets and classifiers once the relay records them) come
from the family's service: any installed service with a method
insight_figures(user_id) contributes the Insights fields it returns. A field
nobody contributes reads as zero or empty, so every field of the record is
always present.
"""

import math

# This family keeps no tables of its own.
SCHEMA = ""

# Every field of the record with its value when nothing contributes it.
DEFAULTS = {
    "terminal_sessions": 0,
    "terminal_events": 0,
    "connected_apps": [],
    "integration_activity": {},
    "recent_external_activity": 0,
    "project_count": 0,
    "context_items": 0,
    "preset_count": 0,
    "classifier_count": 0,
    "classification_status": {},
    "classification_tags": {},
    "gateway_requests": 0,
    "gateway_spend_usd": 0.0,
}

_COUNTS = ("terminal_sessions", "terminal_events", "recent_external_activity", "project_count", "context_items",
           "preset_count", "classifier_count", "gateway_requests")


# Each count takes the user's id. The capture's figures come from the activity module.
COUNT_QUERIES = (
    ("project_count", "SELECT COUNT(*) AS n FROM projects WHERE user_id = ?"),
    ("context_items", "SELECT COUNT(*) AS n FROM projects p JOIN context_items c ON c.project_id = p.id "
                      "WHERE p.user_id = ?"),
)
# Folders registered without any saved context.
EMPTY_PROJECTS_QUERY = ("SELECT COUNT(*) AS n FROM projects p WHERE p.user_id = ? AND p.root_path != '' "
                        "AND NOT EXISTS (SELECT 1 FROM context_items c WHERE c.project_id = p.id)")
OWN_FIGURES = tuple(key for key, _ in COUNT_QUERIES)


def _is_int(value):
    return isinstance(value, int) and not isinstance(value, bool) and -(2 ** 63) <= value < 2 ** 63


def _int_map(value):
    return isinstance(value, dict) and all(isinstance(k, str) and _is_int(v) for k, v in value.items())


def _valid(key, value):
    """A contributed value must have the record's type: the desktop reads the answer strictly."""
    if key in _COUNTS:
        return _is_int(value)
    if key == "gateway_spend_usd":
        return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)
    if key == "connected_apps":
        return isinstance(value, list) and all(isinstance(v, str) for v in value)
    if key in ("integration_activity", "classification_status"):
        return _int_map(value)
    if key == "classification_tags":
        return isinstance(value, dict) and all(isinstance(k, str) and _int_map(v) for k, v in value.items())
    return False


def _plural(count, word):
    return "%d %s" % (count, word if count == 1 else word + "s")


class Insights:
    def __init__(self, app):
        self.app = app
        self.db = app.db

    def _own_figures(self, user_id):
        figures = {key: self.db.query_one(sql, (user_id,))["n"] for key, sql in COUNT_QUERIES}
        return figures, self.db.query_one(EMPTY_PROJECTS_QUERY, (user_id,))["n"]

    def _contributed(self, user_id):
        figures = {}
        for service in list(vars(self.app).values()):
            contribute = getattr(service, "insight_figures", None)
            if service is self or not callable(contribute):
                continue
            for key, value in (contribute(user_id) or {}).items():
                if key in DEFAULTS and key not in OWN_FIGURES and _valid(key, value):
                    figures[key] = value
        return figures

    def insights(self, request):
        user_id = request.user["id"]
        record = {key: (list(value) if isinstance(value, list) else dict(value) if isinstance(value, dict) else value)
                  for key, value in DEFAULTS.items()}
        own, empty_projects = self._own_figures(user_id)
        record.update(own)
        record.update(self._contributed(user_id))
        record["gateway_spend_usd"] = float(record["gateway_spend_usd"])
        record["suggestions"] = self._advice(user_id, record, empty_projects)
        record["summary"] = self._summary(record)
        return record

    def _advice(self, user_id, figures, empty_projects):
        advice = []
        if figures["project_count"] == 0:
            advice.append({
                "id": "register-project", "priority": "info", "title": "No project registered",
                "detail": "Agents share context only inside a registered project folder.",
                "action": "Choose a folder in the project picker."})
        elif empty_projects:
            advice.append({
                "id": "empty-context", "priority": "warning", "title": "Shared context is empty",
                "detail": "%s without saved guides or memories: agents start there without project knowledge."
                          % _plural(empty_projects, "project"),
                "action": "Open project context and sync the project guides."})
        if figures["terminal_sessions"] == 0:
            advice.append({
                "id": "capture-sessions", "priority": "info", "title": "No captured sessions",
                "detail": "Sessions captured in the terminal drawer feed Improve and these insights.",
                "action": "Open the terminal drawer and run claude or codex."})
        apps = getattr(self.app, "connected_apps", None)
        if apps is not None and apps.configured:
            unfinished = apps.unfinished_toolkits(user_id)
            if unfinished:
                advice.append({
                    "id": "unfinished-connections", "priority": "warning", "title": "Connection not completed",
                    "detail": "Not connected yet: %s." % ", ".join(unfinished),
                    "action": "Press retry and finish in the page that opens."})
            elif not figures["connected_apps"]:
                advice.append({
                    "id": "connect-app", "priority": "info", "title": "No apps connected",
                    "detail": "Agents cannot act in outside tools until an app is connected.",
                    "action": "Connect an app from the list above."})
        return advice

    @staticmethod
    def _summary(figures):
        if not (figures["project_count"] or figures["terminal_sessions"] or figures["gateway_requests"]):
            return "Nothing recorded yet: pick a project folder and run an agent in the terminal."
        parts = [
            _plural(figures["project_count"], "project"),
            _plural(figures["context_items"], "shared context item"),
            "%s (%s)" % (_plural(figures["terminal_sessions"], "captured session"),
                         _plural(figures["terminal_events"], "event")),
        ]
        apps = len(figures["connected_apps"])
        if apps:
            parts.append(_plural(apps, "connected app"))
        if figures["gateway_requests"]:
            parts.append("%s through the gateway" % _plural(figures["gateway_requests"], "API run"))
        return ", ".join(parts[:-1]) + " and " + parts[-1] + "."


def register(router, insights):
    router.add("GET", "v1/insights", insights.insights)
