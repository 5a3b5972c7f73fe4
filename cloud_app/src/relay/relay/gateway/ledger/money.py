"""Amounts of money as the ledger keeps them: whole nano-dollars (10^-9 USD), so sums over any
number of rows are exact; dollars appear only at the edge, in the JSON answers and the texts a
user reads. And a request's price on a lane, from the lane's prices per million tokens."""

NANOS_PER_USD = 1_000_000_000


def usd_to_nanos(usd):
    return int(round(usd * NANOS_PER_USD))


def nanos_to_usd(nanos):
    return nanos / NANOS_PER_USD


def usd_text(nanos):
    """An amount as a user reads it: to its last significant digit (the ledger counts nano-dollars), with
    at least the cents: "$0.000001", "$0.40", "$12.00"."""
    whole, fraction = divmod(abs(int(nanos)), NANOS_PER_USD)
    digits = ("%09d" % fraction).rstrip("0").ljust(2, "0")
    return "%s$%d.%s" % ("-" if nanos < 0 else "", whole, digits)


def lane_cost_nanos(input_cost_per_million, output_cost_per_million, input_tokens, output_tokens):
    """Price of a request on a lane: per million tokens is one nano-dollar per
    token per thousandth of a dollar, so the product is exact for prices with
    up to three decimals."""
    return int(round(input_tokens * input_cost_per_million * 1000 + output_tokens * output_cost_per_million * 1000))
