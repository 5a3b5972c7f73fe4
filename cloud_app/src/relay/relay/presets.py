"""Agent presets: versioned settings behind one slug, and the lookup a completion makes.

A save ("capture") is a chat-completions request posted under the preset's path: its settings
become a new version, merged over the version the editor started from, and that version is
designated at once. Designating an older version rolls back."""

import json
import re

from relay.core.errors import ApiError
from relay.core.fields import MAX_TOKENS, field
from relay.core.ids import new_id
from relay.core.times import utc_now_text

# The tables of this module.
SCHEMA = """
CREATE TABLE IF NOT EXISTS presets (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    slug TEXT NOT NULL,
    designated_version_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (user_id, slug)
);
CREATE TABLE IF NOT EXISTS preset_versions (
    id TEXT PRIMARY KEY,
    preset_id TEXT NOT NULL REFERENCES presets(id) ON DELETE CASCADE,
    version INTEGER NOT NULL,
    system_prompt TEXT NOT NULL,
    config TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (preset_id, version)
);
"""

SLUG = re.compile(r"[a-z0-9][a-z0-9_-]{0,63}")

# The sampling settings a preset keeps, with their ranges.
SAMPLING_RANGES = {"temperature": (0, 2), "top_p": (0, 1)}
# A version number: at least 1, and an SQLite integer.
MAX_VERSION = 2 ** 63 - 1

# Settings a capture may clear, by their stored names.
CLEARABLE = ("model", "models", "service_tier", "max_output_tokens", "temperature", "top_p", "provider.sort",
             "plugins", "response_format")


def check_slug(slug):
    if not SLUG.fullmatch(slug):
        raise ApiError(400, "slug must be 1 to 64 lowercase letters, digits, '_' or '-', starting with a letter "
                            "or digit")
    return slug


def _capture_config(body):
    """The settings a capture names, under their stored names; absent keys are not in the result."""
    config = {}
    model = field(body, "model", str, required=False)
    if model is not None:
        if not model.strip():
            raise ApiError(400, "field 'model' must not be empty")
        config["model"] = model
    models = field(body, "models", "list_of_str", required=False)
    if models is not None:
        config["models"] = list(models)
    tier = field(body, "service_tier", str, required=False)
    if tier is not None:
        config["service_tier"] = tier
    tokens = field(body, "max_tokens", int, required=False, minimum=1, maximum=MAX_TOKENS)
    if tokens is not None:
        config["max_output_tokens"] = tokens
    for key, (low, high) in SAMPLING_RANGES.items():
        value = field(body, key, float, required=False, minimum=low, maximum=high)
        if value is not None:
            config[key] = value
    provider = field(body, "provider", dict, required=False)
    if provider is not None:
        sort = provider.get("sort")
        if sort is not None:
            if not isinstance(sort, str):
                raise ApiError(400, "field 'provider.sort' has the wrong type")
            config["provider"] = {"sort": sort}
    plugins = field(body, "plugins", list, required=False)
    if plugins is not None:
        checked = []
        for plugin in plugins:
            if not isinstance(plugin, dict) or not isinstance(plugin.get("id"), str) or not plugin["id"]:
                raise ApiError(400, "every plugin needs a non-empty 'id'")
            entry = {"id": plugin["id"]}
            if "enabled" in plugin and plugin["enabled"] is not None:
                if not isinstance(plugin["enabled"], bool):
                    raise ApiError(400, "plugin 'enabled' must be true or false")
                entry["enabled"] = plugin["enabled"]
            checked.append(entry)
        config["plugins"] = checked
    response_format = field(body, "response_format", dict, required=False)
    if response_format is not None:
        if not isinstance(response_format.get("type"), str) or not response_format["type"]:
            raise ApiError(400, "field 'response_format.type' must be a non-empty text")
        # The whole object is kept: a structured format carries its schema.
        config["response_format"] = response_format
    return config


def _system_prompt(body):
    messages = field(body, "messages", list, required=False) or []
    for message in messages:
        if isinstance(message, dict) and message.get("role") == "system":
            content = message.get("content")
            if not isinstance(content, str):
                raise ApiError(400, "the system message's 'content' must be a text")
            return content
    return None


def _version_record(row):
    config = json.loads(row["config"])
    return {"id": row["id"], "version": row["version"], "system_prompt": row["system_prompt"], "config": config,
            "created_at": row["created_at"], "updated_at": row["created_at"]}


class Presets:
    def __init__(self, app):
        self.app = app
        self.db = app.db

    # --- records -----------------------------------------------------------

    def _record(self, preset):
        versions = [_version_record(row) for row in self.db.query(
            "SELECT * FROM preset_versions WHERE preset_id = ? ORDER BY version DESC", (preset["id"],))]
        designated = next(v for v in versions if v["id"] == preset["designated_version_id"])
        return {"id": preset["id"], "name": preset["slug"], "slug": preset["slug"], "status": "active",
                "designated_version_id": preset["designated_version_id"], "created_at": preset["created_at"],
                "updated_at": preset["updated_at"], "designated_version": designated, "versions": versions}

    def _preset_row(self, user_id, slug):
        return self.db.query_one("SELECT * FROM presets WHERE user_id = ? AND slug = ?", (user_id, slug))

    # --- endpoints ---------------------------------------------------------

    def list(self, request):
        rows = self.db.query("SELECT * FROM presets WHERE user_id = ? ORDER BY slug", (request.user["id"],))
        return {"data": [self._record(row) for row in rows]}

    def capture(self, request):
        slug = check_slug(request.params["slug"])
        body = request.json()
        settings = _capture_config(body)
        prompt = _system_prompt(body)
        base_version = field(body, "orvanta_base_version", int, required=False, minimum=1)
        cleared = field(body, "orvanta_clear_fields", "list_of_str", required=False) or []
        unknown = [name for name in cleared if name not in CLEARABLE]
        if unknown:
            raise ApiError(400, "cannot clear '%s'" % unknown[0])
        user_id = request.user["id"]
        now = utc_now_text()
        with self.db.transaction() as conn:
            preset = conn.execute("SELECT * FROM presets WHERE user_id = ? AND slug = ?",
                                  (user_id, slug)).fetchone()
            if preset is None:
                if "model" not in settings:
                    raise ApiError(400, "missing field 'model'")
                config, system_prompt, number = {}, "", 1
                preset_id = new_id("pre_")
            else:
                preset_id = preset["id"]
                if base_version is None:
                    base = conn.execute("SELECT * FROM preset_versions WHERE id = ?",
                                        (preset["designated_version_id"],)).fetchone()
                else:
                    base = conn.execute("SELECT * FROM preset_versions WHERE preset_id = ? AND version = ?",
                                        (preset_id, base_version)).fetchone()
                    if base is None:
                        raise ApiError(404, "preset '%s' has no version %d" % (slug, base_version))
                config, system_prompt = json.loads(base["config"]), base["system_prompt"]
                number = conn.execute("SELECT MAX(version) FROM preset_versions WHERE preset_id = ?",
                                      (preset_id,)).fetchone()[0] + 1
            for name in cleared:
                if name == "provider.sort":
                    provider = config.get("provider") or {}
                    provider.pop("sort", None)
                    if provider:
                        config["provider"] = provider
                    else:
                        config.pop("provider", None)
                else:
                    config.pop(name, None)
            config.update(settings)
            if prompt is not None:
                system_prompt = prompt
            version_id = new_id("pv_")
            if preset is None:
                conn.execute("INSERT INTO presets (id, user_id, slug, designated_version_id, created_at, updated_at)"
                             " VALUES (?, ?, ?, ?, ?, ?)", (preset_id, user_id, slug, version_id, now, now))
            conn.execute("INSERT INTO preset_versions (id, preset_id, version, system_prompt, config, created_at)"
                         " VALUES (?, ?, ?, ?, ?, ?)",
                         (version_id, preset_id, number, system_prompt, json.dumps(config), now))
            conn.execute("UPDATE presets SET designated_version_id = ?, updated_at = ? WHERE id = ?",
                         (version_id, now, preset_id))
        return {"data": self._record(self._preset_row(user_id, slug))}

    def designate(self, request):
        slug = check_slug(request.params["slug"])
        text = request.params["version"]
        # Digits only (int() would also take "+1", " 1" and "1_0"), and a number SQLite can hold.
        if not (text.isascii() and text.isdigit()) or len(text) > 19 or not 1 <= int(text) <= MAX_VERSION:
            raise ApiError(400, "version must be a whole number from 1 to %d" % MAX_VERSION)
        number = int(text)
        user_id = request.user["id"]
        with self.db.transaction() as conn:
            preset = conn.execute("SELECT * FROM presets WHERE user_id = ? AND slug = ?",
                                  (user_id, slug)).fetchone()
            if preset is None:
                raise ApiError(404, "unknown preset '%s'" % slug)
            version = conn.execute("SELECT id FROM preset_versions WHERE preset_id = ? AND version = ?",
                                   (preset["id"], number)).fetchone()
            if version is None:
                raise ApiError(404, "preset '%s' has no version %d" % (slug, number))
            conn.execute("UPDATE presets SET designated_version_id = ?, updated_at = ? WHERE id = ?",
                         (version["id"], utc_now_text(), preset["id"]))
        return {"data": self._record(self._preset_row(user_id, slug))}

    def delete(self, request):
        slug = check_slug(request.params["slug"])
        user_id = request.user["id"]
        with self.db.transaction() as conn:
            preset = conn.execute("SELECT id FROM presets WHERE user_id = ? AND slug = ?",
                                  (user_id, slug)).fetchone()
            if preset is None:
                raise ApiError(404, "unknown preset '%s'" % slug)
            conn.execute("DELETE FROM preset_versions WHERE preset_id = ?", (preset["id"],))
            conn.execute("DELETE FROM presets WHERE id = ?", (preset["id"],))
        return {"deleted": True}

    def resolve(self, slug, user_id=None):
        """The designated settings of the preset a completion names (its config plus its system
        prompt); an unknown slug is the caller's error."""
        if slug.startswith("@preset/"):
            slug = slug[len("@preset/"):]
        row = None
        if SLUG.fullmatch(slug):
            if user_id is None:
                row = self.db.query_one("SELECT * FROM presets WHERE slug = ?", (slug,))
            else:
                row = self._preset_row(user_id, slug)
        if row is None:
            raise ApiError(404, "unknown preset '%s'" % slug)
        version = _version_record(self.db.query_one("SELECT * FROM preset_versions WHERE id = ?",
                                                    (row["designated_version_id"],)))
        resolved = dict(version["config"])
        resolved["system_prompt"] = version["system_prompt"]
        resolved["version"] = version["version"]
        return resolved


def preset_models(resolved):
    """The models a resolved preset allows, primary first, each once."""
    ordered = []
    for name in ([resolved["model"]] if resolved.get("model") else []) + list(resolved.get("models") or []):
        if name not in ordered:
            ordered.append(name)
    return ordered


def register(router, presets):
    router.add("GET", "v1/presets", presets.list)
    router.add("POST", "v1/presets/{slug}/chat/completions", presets.capture)
    router.add("POST", "v1/presets/{slug}/versions/{version}/designate", presets.designate)
    router.add("DELETE", "v1/presets/{slug}", presets.delete)
