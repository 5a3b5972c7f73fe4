"""The gateway's keys and the serving of a request with one: the endpoints (`gateway`), the keys
(`keys`), the lanes a key opens (`key_lanes`), its guardrails (`guardrails`), the serving of one
request (`serve`) and the response cache (`cache`)."""
