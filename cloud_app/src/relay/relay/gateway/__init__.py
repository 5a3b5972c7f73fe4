"""The model gateway and router: the gateway's keys and endpoints, the router's lanes, policy,
health, ranking, forwarding and settling, the upstream client, protocol translation, the response
cache and the ledger. The ledger (`ledger`: its endpoints) keeps its rows and the marks of the
requests in flight (`ledger_rows`), its running totals and statistics (`ledger_totals`), the
spend limits and holds (`limits`) and its amounts (`money`)."""
