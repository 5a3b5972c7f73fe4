"""The router: its endpoints (`router`), the lanes (`catalog`, `providers`, `demo_lane`), the
policies (`policy`), the providers' health (`health`), choosing lanes (`ranking`), token estimates
(`estimates`) and forwarding with fallback (`forwarding`)."""
