"""Projects and their shared context: saved items and the context pack."""

import re
import time

from relay.core.errors import ApiError
from relay.core.fields import field
from relay.core.ids import new_id
from relay.core.times import utc_now_text

# The tables of this module.
SCHEMA = """
CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    name TEXT NOT NULL,
    root_path TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (user_id, root_path)
);
CREATE TABLE IF NOT EXISTS context_items (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id),
    title TEXT NOT NULL,
    content TEXT NOT NULL,
    source TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    updated_epoch REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS context_items_by_project ON context_items(project_id);
"""


# Separator between items in a pack.
PACK_SEPARATOR = "\n\n"


def _project_record(row):
    return {key: row[key] for key in ("id", "name", "root_path", "created_at", "updated_at")}


def _item_record(row):
    return {key: row[key] for key in ("id", "title", "content", "source", "updated_at")}


def words(text):
    return re.findall(r"\w+", text.lower())


def query_terms(query):
    """Lower-case words of three or more letters or digits, each once; shorter
    words ("do", "it") would match nearly everything."""
    seen = []
    for word in words(query):
        if len(word) >= 3 and word not in seen:
            seen.append(word)
    return seen


_WORD_CHAR = re.compile(r"\w")


def _word_starts(text, term):
    """How many words of the text start with the term (a run of word
    characters): the term is found by plain text search, which is far quicker
    than splitting every item into words, and kept where no word character
    comes before it."""
    count = 0
    at = text.find(term)
    while at >= 0:
        if at == 0 or not _WORD_CHAR.match(text, at - 1):
            count += 1
        at = text.find(term, at + len(term))
    return count


def build_pack(items, query, budget):
    """Pick the items whose words start with the query's words ("build"
    finds "builds"), best first, and join them as "## title" sections within
    the character budget. The last item that does not fit whole is cut at
    the budget."""
    terms = query_terms(query)
    ranked = []
    for item in items:
        text = (item["title"] + "\n" + item["content"]).lower()
        counts = [_word_starts(text, term) for term in terms]
        matched = sum(1 for count in counts if count)
        if matched == 0:
            continue
        hits = sum(counts)
        ranked.append((-matched, -hits, -item["updated_epoch"], item["id"], item))
    ranked.sort(key=lambda entry: entry[:4])

    content = ""
    chosen = []
    for _, _, _, _, item in ranked:
        section = "## %s\n%s" % (item["title"], item["content"])
        joiner = PACK_SEPARATOR if content else ""
        room = budget - len(content) - len(joiner)
        if room <= 0:
            break
        if len(section) > room:
            content += joiner + section[:room]
            chosen.append(item)
            break
        content += joiner + section
        chosen.append(item)
    return {"items": [_item_record(item) for item in chosen], "content": content, "character_count": len(content)}


class Projects:
    def __init__(self, app):
        self.db = app.db

    def _own_project(self, request):
        row = self.db.query_one("SELECT * FROM projects WHERE id = ? AND user_id = ?",
                                (request.params["project_id"], request.user["id"]))
        if row is None:
            raise ApiError(404, "unknown project")
        return row

    def list_projects(self, request):
        rows = self.db.query("SELECT * FROM projects WHERE user_id = ? ORDER BY updated_at DESC, name, id",
                             (request.user["id"],))
        return [_project_record(row) for row in rows]

    def upsert_project(self, request):
        body = request.json()
        name = field(body, "name", str)
        root_path = field(body, "root_path", str)
        user_id = request.user["id"]
        now = utc_now_text()
        with self.db.transaction() as conn:
            # One project per folder: registering the same root path again
            # renames it and returns the same project.
            conn.execute(
                "INSERT INTO projects (id, user_id, name, root_path, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?) "
                "ON CONFLICT(user_id, root_path) DO UPDATE SET name = excluded.name, updated_at = excluded.updated_at",
                (new_id("prj_"), user_id, name, root_path, now, now))
            row = conn.execute("SELECT * FROM projects WHERE user_id = ? AND root_path = ?",
                               (user_id, root_path)).fetchone()
        return _project_record(row)

    def list_context(self, request):
        project = self._own_project(request)
        rows = self.db.query("SELECT * FROM context_items WHERE project_id = ? ORDER BY created_at, rowid",
                             (project["id"],))
        return [_item_record(row) for row in rows]

    def save_context(self, request):
        body = request.json()
        title = field(body, "title", str)
        content = field(body, "content", str)
        source = field(body, "source", str)
        project = self._own_project(request)
        now = time.time()
        stamp = utc_now_text(now)
        with self.db.transaction() as conn:
            existing = None
            if source:
                # A synced file is saved again when it changed: keep one item per file.
                existing = conn.execute("SELECT id FROM context_items WHERE project_id = ? AND source = ? "
                                        "ORDER BY rowid LIMIT 1", (project["id"], source)).fetchone()
            if existing is not None:
                item_id = existing["id"]
                conn.execute("UPDATE context_items SET title = ?, content = ?, updated_at = ?, updated_epoch = ? "
                             "WHERE id = ?", (title, content, stamp, now, item_id))
            else:
                item_id = new_id("ctx_")
                conn.execute("INSERT INTO context_items (id, project_id, title, content, source, created_at, "
                             "updated_at, updated_epoch) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                             (item_id, project["id"], title, content, source, stamp, stamp, now))
            conn.execute("UPDATE projects SET updated_at = ? WHERE id = ?", (stamp, project["id"]))
            row = conn.execute("SELECT * FROM context_items WHERE id = ?", (item_id,)).fetchone()
        return _item_record(row)

    def delete_context(self, request):
        project = self._own_project(request)
        with self.db.transaction() as conn:
            deleted = conn.execute("DELETE FROM context_items WHERE id = ? AND project_id = ?",
                                   (request.params["item_id"], project["id"])).rowcount
        if not deleted:
            raise ApiError(404, "unknown context item")
        return {"deleted": True}

    def context_pack(self, request):
        body = request.json()
        query = field(body, "query", str)
        budget = field(body, "character_budget", int)
        if budget < 0:
            raise ApiError(400, "field 'character_budget' must not be negative")
        project = self._own_project(request)
        items = self.db.query("SELECT * FROM context_items WHERE project_id = ?", (project["id"],))
        return build_pack(items, query, budget)


def register(router, projects):
    router.add("GET", "v1/projects", projects.list_projects)
    router.add("POST", "v1/projects", projects.upsert_project)
    router.add("GET", "v1/projects/{project_id}/context", projects.list_context)
    router.add("POST", "v1/projects/{project_id}/context", projects.save_context)
    router.add("POST", "v1/projects/{project_id}/context/pack", projects.context_pack)
    router.add("DELETE", "v1/projects/{project_id}/context/{item_id}", projects.delete_context)
