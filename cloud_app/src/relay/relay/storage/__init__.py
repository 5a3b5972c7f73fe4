"""The database and the relay's settings."""
