#!/usr/bin/env bash
# Start the local relay by hand (source checkouts): serves on 127.0.0.1:8787
# with its database and environment file in the user's data folder, the same
# folder the desktop application uses, and local sign-in (v1/auth/local) on, as
# when the application launches it. Any TESK_RELAY_* variable already set wins,
# e.g. TESK_RELAY_PORT=0 or TESK_RELAY_LOCAL_AUTH=0 (local sign-in off).
#
# Sign-in codes are not mailed: they are written to
# login-codes/<sha256 of the e-mail>.txt next to the database.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
data_dir="${XDG_DATA_HOME:-$HOME/.local/share}/Orvanta"

export TESK_RELAY_PORT="${TESK_RELAY_PORT:-8787}"
export TESK_RELAY_DB_PATH="${TESK_RELAY_DB_PATH:-$data_dir/relay.db}"
export TESK_RELAY_ENV_PATH="${TESK_RELAY_ENV_PATH:-$data_dir/relay.env}"
export TESK_RELAY_LOCAL_AUTH="${TESK_RELAY_LOCAL_AUTH:-1}"
export PYTHONDONTWRITEBYTECODE=1

cd "$here"
exec python3 "$here/server.py" "$@"
