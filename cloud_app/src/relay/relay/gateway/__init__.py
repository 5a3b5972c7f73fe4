"""The model gateway and router: the gateway's keys and endpoints, the router's lanes, policy,
health, ranking, forwarding and settling, the upstream client, protocol translation, the response
cache and the ledger."""
