"""The local relay's modules: `app` wires the endpoint families onto the API toolkit (`core`), and
`http` serves them. `gateway` forwards model requests to the provider lanes and keeps their
ledger; `capture` holds terminal capture and run activity with the insights and Improve read
from it; `accounts` signs users in and connects apps; `storage` holds the database and the
settings; `workers` are the programs the relay runs as child processes."""
