"""The model gateway and router. The gateway (`gateway`: its endpoints) is made of its keys
(`keys`), the lanes a key opens with the model list and token counts (`key_lanes`), a key's rate
limits and content filters (`guardrails`) and the serving of one request (`serving`). The
router's lanes (`catalog`, `providers`, `demo_lane`), policy, health, ranking, routing,
forwarding and settling, the upstream client (`client`, `upstream`), protocol translation
(`translate`, `translate_answers`), token estimates (`estimates`) and the response cache
(`cache`). The ledger (`ledger`: its endpoints) keeps its rows (`ledger_rows`), running totals
and statistics (`ledger_totals`), spend limits (`limits`) and amounts (`money`); how a request's
spend moves from held to recorded is `spend`."""
