"""The translation between the clients' protocols (chat completions, messages, responses, complete)
and the lanes' own: requests (`translate`), answers and streams (`translate_answers`)."""
