"""The ledger: its endpoints (`ledger`), its rows (`rows`), running totals and statistics
(`totals`), budgets and key limits (`limits`), amounts (`money`), and a request's spend from held
to recorded (`spend` tells it; `settling` writes a served or failed request's row)."""
