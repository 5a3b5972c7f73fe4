"""Calling a lane: the hand-written HTTP client (`client`) and one call to a lane in its protocol,
with its credential, bounds and errors (`upstream`)."""
