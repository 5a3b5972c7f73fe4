"""The model gateway and router: lanes, routing, the upstream client, protocol translation, response cache and ledger."""
