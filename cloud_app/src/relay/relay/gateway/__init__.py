"""The model gateway and router, a sub-package per job:

- `serving`: the gateway's keys and the serving of a request with one (`gateway`: its endpoints,
  put together from its parts: the keys `keys`, the lanes a key opens with the model list and token
  counts `key_lanes`, a key's rate limits and content filters `guardrails`, the serving of one
  request `serve`) and the response cache (`cache`).
- `routing`: the router (`router`: its endpoints and the relay's own completion), its lanes
  (`catalog`, `providers`, `demo_lane`), policy, health, ranking, token estimates (`estimates`) and
  forwarding with fallback (`forwarding`).
- `ledger`: the ledger (`ledger`: its endpoints), its rows (`rows`), running totals and statistics
  (`totals`), spend limits (`limits`) and amounts (`money`), how a request's spend moves from held
  to recorded (`spend`) and the settling of a request into its row (`settling`).
- `protocols`: the translation between the clients' protocols and the lanes' (`translate` for
  requests, `translate_answers` for answers and streams).
- `upstream`: the client that calls the lanes (`client`: HTTP, `upstream`: one call to a lane).

Each part is handed what it uses through its constructor; `serving.gateway` and `routing.router`
put their parts together."""
