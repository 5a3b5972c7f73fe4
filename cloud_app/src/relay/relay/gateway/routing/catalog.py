"""The router's lane catalog: the two command-line subscription lanes, the API lanes handed over
in ROUTER_MODELS_JSON and, when TESK_RELAY_DEMO_LANE is "1", the offline demo lane, each as the
catalog record that routing ranks and the catalog shows."""

import functools
from urllib.parse import urlsplit

from relay.cli_agents import cli_agent_state
from relay.core.errors import ApiError
from relay.gateway.routing import providers
from relay.gateway.routing.demo_lane import DEMO_LANE

# The two subscription lanes, run by the desktop in a terminal.
CLI_LANES = (
    {
        "agent": "claude",
        "model": {
            "id": "claude-subscription", "routing_model": "claude-code", "service_tier": "default",
            "endpoint_slug": "claude-cli", "provider": "anthropic-subscription", "display_name": "Claude Code",
            "capabilities": ["code", "reason", "tools"], "context_window": 200000, "latency_ms": 3000,
            "input_cost_per_million": 0.0, "output_cost_per_million": 0.0, "quality": 90, "channel": "cli",
        },
    },
    {
        "agent": "codex",
        "model": {
            "id": "codex-subscription", "routing_model": "codex", "service_tier": "default",
            "endpoint_slug": "codex-cli", "provider": "openai-subscription", "display_name": "Codex",
            "capabilities": ["code", "reason", "tools"], "context_window": 200000, "latency_ms": 3000,
            "input_cost_per_million": 0.0, "output_cost_per_million": 0.0, "quality": 90, "channel": "cli",
        },
    },
)


def endpoint_slug(lane):
    if lane.get("endpoint_slug"):
        return lane["endpoint_slug"]
    return _endpoint_host(lane["endpoint"]) or lane["provider"]


@functools.lru_cache(maxsize=256)
def _endpoint_host(endpoint):
    """An endpoint's host: every request lists the lanes, whose endpoints do not change."""
    return urlsplit(endpoint).hostname


def credential_present(lane):
    if lane.get("offline"):
        return True
    return providers.credential(lane) is not None


class Catalog:
    def __init__(self, config):
        self.lanes = list(config.api_lanes)
        if getattr(config, "demo_lane", False) and all(l["id"] != DEMO_LANE["id"] for l in self.lanes):
            self.lanes.append(dict(DEMO_LANE))
        # The lanes do not change while the relay runs: found by id, and the largest context window,
        # without going through them for every request.
        self._lanes_by_id = {lane["id"]: lane for lane in self.lanes}
        self._largest_window = max((lane["context_window"] for lane in self.lanes), default=None)
        self._api_records = None  # (each lane's readiness, the catalog records made with it)

    def lane(self, lane_id):
        return self._lanes_by_id[lane_id]

    def _api_lane_ready(self, lane):
        return lane["available"] and credential_present(lane)

    def models(self):
        """Every lane as a catalog record, command-line lanes first."""
        models = []
        for cli in CLI_LANES:
            installed, authenticated = cli_agent_state(cli["agent"])
            models.append(dict(cli["model"], available=installed and authenticated))
        return models + self.api_models()

    def api_models(self):
        """The API lanes as catalog records (without looking for the command-line agents). The records
        are made again only when a lane's readiness changes: every gateway request lists them, so they
        are shared between callers, read only."""
        ready = tuple(self._api_lane_ready(lane) for lane in self.lanes)
        kept = self._api_records
        if kept is None or kept[0] != ready:
            records = tuple({
                "id": lane["id"], "routing_model": lane["routing_model"], "service_tier": lane["service_tier"],
                "endpoint_slug": endpoint_slug(lane), "provider": lane["provider"],
                "display_name": lane["display_name"], "capabilities": list(lane["capabilities"]),
                "context_window": lane["context_window"], "latency_ms": lane["latency_ms"],
                "input_cost_per_million": lane["input_cost_per_million"],
                "output_cost_per_million": lane["output_cost_per_million"], "quality": lane["quality"],
                "channel": "api", "available": available,
            } for lane, available in zip(self.lanes, ready))
            self._api_records = kept = (ready, records)
        return list(kept[1])

    def adapters(self):
        """How each API lane is reached, as the catalog shows it."""
        return [{
            "model_id": lane["id"], "routing_model": lane["routing_model"], "service_tier": lane["service_tier"],
            "endpoint_slug": endpoint_slug(lane), "protocol": lane["protocol"], "data_policy": lane["data_policy"],
            "supported_parameters": list(lane["supported_parameters"]), "ready": credential_present(lane),
        } for lane in self.lanes]

    def check_input_fits(self, input_tokens):
        """Refuses an input larger than every lane's context window: no lane could ever take it,
        which is the client's error, not an outage."""
        largest = self._largest_window
        if largest is not None and input_tokens > largest:
            raise ApiError(413, "the input is too large: about %d tokens, and the largest context window of "
                                "this relay's lanes holds %d" % (input_tokens, largest))
