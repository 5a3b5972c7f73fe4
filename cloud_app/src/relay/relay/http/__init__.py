"""The HTTP server that serves the API toolkit's routing table."""
