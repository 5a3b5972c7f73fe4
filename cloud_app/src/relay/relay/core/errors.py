"""The one way a handler fails a request: an ApiError, answered with the error envelope."""


class ApiError(Exception):
    """A failure that becomes a non-2xx answer with the error envelope."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def error_envelope(message, request_id):
    return {"error": {"message": message}, "request_id": request_id}
