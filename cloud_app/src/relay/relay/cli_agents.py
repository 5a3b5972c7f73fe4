"""The command-line agents (Claude Code and Codex): where each keeps its sign-in, and whether it is
installed and signed in. Routing lists their subscription lanes with it, and the agent status
shows it."""

import json
import os
import shutil
import tomllib

# Command-line agents: the program's name, where it keeps its sign-in (the
# variable that moves its configuration folder, the folder under HOME
# otherwise, the credentials file in it and the fields that carry a token),
# the variables that sign it in from the environment, the file in which its
# own settings may name another way to its key (see _CONFIGURED_SIGN_IN), and
# the session source the orchestrator uses for its runs.
CLI_AGENTS = {
    "claude": {
        "program": "claude",
        "config_env": "CLAUDE_CONFIG_DIR",
        "config_dir": ".claude",
        "credentials_file": ".credentials.json",
        "credential_fields": (("claudeAiOauth", "accessToken"), ("claudeAiOauth", "refreshToken")),
        "key_variables": ("ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN"),
        "settings_file": "settings.json",
        "source": "orchestrator:claude",
    },
    "codex": {
        "program": "codex",
        "config_env": "CODEX_HOME",
        "config_dir": ".codex",
        "credentials_file": "auth.json",
        "credential_fields": (("OPENAI_API_KEY",), ("tokens", "access_token"), ("tokens", "refresh_token")),
        "key_variables": ("OPENAI_API_KEY", "CODEX_API_KEY"),
        "settings_file": "config.toml",
        "source": "orchestrator:codex",
    },
}

# Variable naming a file in which the desktop sums up the agents' environment
# (what the user's login shell sets up, merged over the desktop's own):
# {"variables": {NAME: value or true}}, with the value of the search path and
# of the agents' configuration folders, and true for every other variable that
# is set, whose value (a key, maybe) stays with the desktop. Read at every
# status, so an environment the desktop reads again is seen at once. Without
# it, our own environment alone.
AGENT_ENVIRONMENT_FILE_VARIABLE = "TESK_RELAY_AGENT_ENVIRONMENT_FILE"

_AGENT_ENVIRONMENT_MAX_BYTES = 1 << 20

# A credentials or settings file larger than this is not one.
_CREDENTIALS_MAX_BYTES = 1 << 20

# Codex's own provider, the one its stored sign-in and its key variables are for.
_CODEX_OPENAI_PROVIDER = "openai"
# Codex's built-in providers for a model server on this machine, which ask no key.
_CODEX_LOCAL_PROVIDERS = ("ollama", "lmstudio")
# Every provider Codex has built in: a `model_providers` table may not redefine one.
_CODEX_BUILT_IN_PROVIDERS = (_CODEX_OPENAI_PROVIDER,) + _CODEX_LOCAL_PROVIDERS
# Provider names earlier Codex versions took and the installed one refuses, with its words.
_CODEX_RETIRED_PROVIDERS = {
    "ollama-chat": "`ollama-chat` is no longer supported. How to fix: replace `ollama-chat` with "
                   "`ollama` in `model_provider`",
}


def handed_over_environment():
    """The variables the desktop handed over (name -> value, or True where
    only the name was), or {} when there is no readable summary."""
    path_file = os.environ.get(AGENT_ENVIRONMENT_FILE_VARIABLE)
    if not path_file:
        return {}
    try:
        with open(path_file, "rb") as handle:
            document = json.loads(handle.read(_AGENT_ENVIRONMENT_MAX_BYTES))
    except (OSError, ValueError):
        return {}
    variables = document.get("variables") if isinstance(document, dict) else None
    if not isinstance(variables, dict):
        return {}
    return {name: value for name, value in variables.items()
            if isinstance(name, str) and (value is True or isinstance(value, str))}


def _is_set(value):
    return value is True or (isinstance(value, str) and bool(value.strip()))


def agent_search_path(handed_over):
    handed = handed_over.get("PATH")
    if isinstance(handed, str) and handed.strip():
        return handed.strip()
    return os.environ.get("PATH", os.defpath)


def _holds_token(document, fields):
    """Whether the parsed credentials hold a non-empty text at one of the
    field paths. Only this answer leaves here; the values are never kept."""
    for path in fields:
        value = document
        for key in path:
            value = value.get(key) if isinstance(value, dict) else None
        if isinstance(value, str) and value.strip():
            return True
    return False


def _config_folder(agent, handed_over):
    handed = handed_over.get(agent["config_env"])
    return ((handed if isinstance(handed, str) else None) or os.environ.get(agent["config_env"])
            or os.path.join(os.path.expanduser("~"), agent["config_dir"]))


def _read_config_file(agent, handed_over, name, parse):
    """The parsed file `name` in the agent's configuration folder, or None when
    it is missing, too large or does not parse."""
    path = os.path.join(_config_folder(agent, handed_over), name)
    try:
        if not os.path.isfile(path) or os.path.getsize(path) > _CREDENTIALS_MAX_BYTES:
            return None
        with open(path, "rb") as handle:
            return parse(handle.read(_CREDENTIALS_MAX_BYTES))
    except (OSError, ValueError, RecursionError):
        # A file nested too deeply for the parser is no more a sign-in than one that does not parse.
        return None


def _stored_credentials(agent, handed_over):
    document = _read_config_file(agent, handed_over, agent["credentials_file"], json.loads)
    return document is not None and _holds_token(document, agent["credential_fields"])


def _variable_set(name, handed_over):
    """Whether `name` holds more than blanks in our environment or in the one
    the desktop hands its agents (where only its name is known)."""
    return _is_set(os.environ.get(name)) or _is_set(handed_over.get(name))


def _claude_settings_sign_in(agent, handed_over):
    """Claude Code's settings sign it in with a key helper (a command that
    prints the key) or with a key variable in the environment they give its
    sessions. Only whether one is there is looked at."""
    settings = _read_config_file(agent, handed_over, agent["settings_file"], json.loads)
    if not isinstance(settings, dict):
        return None
    helper = settings.get("apiKeyHelper")
    if isinstance(helper, str) and helper.strip():
        return True
    given = settings.get("env")
    if isinstance(given, dict) and any(_is_set(given.get(variable)) for variable in agent["key_variables"]):
        return True
    return None


def _read_codex_config(agent, handed_over):
    """(configuration, refusal): Codex's parsed config.toml ({} when there is
    none), or None with the reason Codex gives for not loading it at all."""
    path = os.path.join(_config_folder(agent, handed_over), agent["settings_file"])
    try:
        if not os.path.isfile(path) or os.path.getsize(path) > _CREDENTIALS_MAX_BYTES:
            return {}, None
        with open(path, "rb") as handle:
            return tomllib.loads(handle.read(_CREDENTIALS_MAX_BYTES).decode()), None
    except OSError:
        return {}, None
    except UnicodeDecodeError:
        return None, "Error loading config.toml: the file is not UTF-8 text"
    except (ValueError, RecursionError) as error:
        # The parser's own words; they name a line and column, never the path.
        return None, "Error loading config.toml: " + (str(error) or "the file does not parse")


def _codex_config_refusal(config):
    """The reason Codex refuses to start with this configuration, in its own
    words, or None when it loads it."""
    providers = config.get("model_providers")
    if isinstance(providers, dict):
        reserved = sorted(name for name in providers if name in _CODEX_BUILT_IN_PROVIDERS)
        if reserved:
            return ("model_providers contains reserved built-in provider IDs: "
                    + ", ".join("`%s`" % name for name in reserved)
                    + ". Built-in providers cannot be overridden. Rename your custom provider "
                    "(for example, `openai-custom`).")
    else:
        providers = {}
    legacy = config.get("profile")
    if legacy is not None:
        name = legacy if isinstance(legacy, str) else "…"
        return ('legacy `profile = "%s"` config is no longer supported; use `--profile %s` with '
                "`%s.config.toml` instead" % (name, name, name))
    provider_id = config.get("model_provider")
    if provider_id is None:
        return None
    if not isinstance(provider_id, str):
        return "invalid type for `model_provider`: expected a string"
    if provider_id in _CODEX_RETIRED_PROVIDERS:
        return _CODEX_RETIRED_PROVIDERS[provider_id]
    if provider_id not in _CODEX_BUILT_IN_PROVIDERS and provider_id not in providers:
        return "Model provider `%s` not found" % provider_id
    return None


def _codex_provider_sign_in(agent, handed_over):
    """(signed in, reason). A configuration Codex refuses to load signs it in
    nowhere: False with Codex's reason. Otherwise its `model_provider` may
    send it to a provider of its own, signed in when the variable its
    `env_key` names is set; one without an `env_key` needs no key, unless it
    asks for Codex's own sign-in, and neither do Codex's built-in local
    providers. None: the provider is Codex's own (or not configured), whose
    sign-in counts as usual."""
    config, refusal = _read_codex_config(agent, handed_over)
    if refusal is None and isinstance(config, dict):
        refusal = _codex_config_refusal(config)
    if refusal is not None:
        return False, refusal
    provider_id = config.get("model_provider")
    if provider_id in _CODEX_LOCAL_PROVIDERS:
        return True, None
    providers = config.get("model_providers")
    provider = providers.get(provider_id) if isinstance(providers, dict) and isinstance(provider_id, str) else None
    if provider_id == _CODEX_OPENAI_PROVIDER or not isinstance(provider, dict):
        return None, None
    env_key = provider.get("env_key")
    if isinstance(env_key, str) and env_key.strip():
        return _variable_set(env_key.strip(), handed_over), None
    if provider.get("requires_openai_auth") is True:
        return None, None
    return True, None


def _claude_sign_in(agent, handed_over):
    return _claude_settings_sign_in(agent, handed_over), None


# Where an agent's own settings decide its sign-in: (True or False, reason or
# None) when they do, (None, None) when its key variables and stored
# credentials decide.
_CONFIGURED_SIGN_IN = {"claude": _claude_sign_in, "codex": _codex_provider_sign_in}


def cli_agent_state(name, handed_over=None):
    """(installed, authenticated) of one command-line agent; see cli_agent_status."""
    installed, authenticated, _ = cli_agent_status(name, handed_over)
    return installed, authenticated


def cli_agent_status(name, handed_over=None):
    """(installed, authenticated, reason) of one command-line agent. Installed:
    its program is found on the agents' search path. Authenticated: installed,
    its own configuration loads, and it is signed in by what its own settings
    name (a Codex model provider whose key variable is set, Claude Code's key
    helper or the key its settings give its sessions), else by a key in the
    agents' environment (ours, or one the desktop says is set in the one it
    hands its agents) or by its stored credentials holding a token. A
    configuration folder alone, or an empty or unreadable credentials file, is
    not a sign-in. Reason: why the agent refuses its configuration, in its own
    words, or None."""
    agent = CLI_AGENTS[name]
    if handed_over is None:
        handed_over = handed_over_environment()
    installed = shutil.which(agent["program"], path=agent_search_path(handed_over)) is not None
    if not installed:
        return False, False, None
    configured, reason = _CONFIGURED_SIGN_IN[name](agent, handed_over)
    if configured is not None:
        return True, configured, reason
    keyed = any(_variable_set(variable, handed_over) for variable in agent["key_variables"])
    return True, keyed or _stored_credentials(agent, handed_over), None
