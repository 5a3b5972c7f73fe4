"""Agent presets: the list the desktop shows and the lookup a completion makes.

Presets cannot be saved on this relay yet, so the list is empty and no slug is known."""

from relay_core import ApiError

# The tables of this module.
SCHEMA = ""


class Presets:
    def __init__(self, app):
        self.app = app
        self.db = app.db

    def list(self, request):
        return {"data": []}

    def resolve(self, slug):
        """The preset a completion names; an unknown slug is the caller's error."""
        raise ApiError(404, "unknown preset '%s'" % slug)


def register(router, presets):
    router.add("GET", "v1/presets", presets.list)
