"""The relay's API toolkit, a module per job: the routing table (`routes`), what a handler sees of
a request (`requests`) and answers with (`answers`), the one error envelope (`errors`), body field
checks (`fields`), the reading of JSON bodies (`json_body`), times (`times`), ids (`ids`) and the
handing of work from the event loop to the handler threads (`handler_threads`).

Endpoint modules only register handlers here and answer with plain values or the answer objects;
they never touch sockets (relay.http serves them). Handlers are synchronous (SQLite) and run on the
server's handler threads; a handler that waits on the network (the gateway forwarding to a lane) is
a coroutine function instead: it runs on the event loop and hands its storage work to the threads
with `await off_loop(...)`.
"""
