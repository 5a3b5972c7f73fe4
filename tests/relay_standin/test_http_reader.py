"""What a client connection sent and the server has not yet taken: lines read across any split of
the bytes, the line limit, the client's end, and reading paused while too much waits."""

import asyncio
import random
import sys
import unittest

sys.dont_write_bytecode = True

from relay_harness import RELAY_DIR

sys.path.insert(0, RELAY_DIR)
from relay.http.reader import Reader  # noqa: E402


class _Transport:
    def __init__(self):
        self.paused = False
        self.pauses = 0

    def pause_reading(self):
        self.paused = True
        self.pauses += 1

    def resume_reading(self):
        self.paused = False


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 10))


async def read_lines(reader, count):
    return [await reader.readuntil(b"\n") for _ in range(count)]


class ReaderTest(unittest.TestCase):
    def reader(self, limit=64):
        reader = Reader(limit)
        transport = _Transport()
        reader.set_transport(transport)
        return reader, transport

    def test_lines_come_whole_however_the_bytes_are_split(self):
        text = b"GET / HTTP/1.1\r\nHost: a\r\n\r\nrest"
        for name, pieces in [
            ("at once", [text]),
            ("a byte at a time", [text[i:i + 1] for i in range(len(text))]),
            ("split inside a line end", [b"GET / HTTP/1.1\r", b"\nHost: a\r\n", b"\r", b"\nrest"]),
        ]:
            with self.subTest(name):
                async def feed_and_read():
                    reader, _ = self.reader()

                    async def feed():
                        for piece in pieces:
                            await asyncio.sleep(0)
                            reader.feed(piece)
                    feeding = asyncio.ensure_future(feed())
                    lines = await read_lines(reader, 3)
                    await feeding
                    return lines, bytes(reader.buffer)
                lines, left = run(feed_and_read())
                self.assertEqual(lines, [b"GET / HTTP/1.1\r\n", b"Host: a\r\n", b"\r\n"])
                self.assertEqual(left, b"rest")

    def test_a_line_longer_than_the_limit_is_refused_and_left_in_place(self):
        for name, data in [("its end beyond the limit", b"x" * 80 + b"\n"), ("no end within the limit", b"x" * 80)]:
            with self.subTest(name):
                reader, _ = self.reader(limit=64)
                reader.feed(data)
                with self.assertRaises(asyncio.LimitOverrunError):
                    run(reader.readuntil(b"\n"))
                self.assertEqual(bytes(reader.buffer), data)

    def test_the_clients_end_gives_what_came_and_a_lost_connection_its_error(self):
        reader, _ = self.reader()
        reader.feed(b"GET / HT")
        reader.feed_eof()
        with self.assertRaises(asyncio.IncompleteReadError) as caught:
            run(reader.readuntil(b"\n"))
        self.assertEqual(caught.exception.partial, b"GET / HT")
        self.assertTrue(reader.at_eof())

        reader, _ = self.reader()

        async def lost_while_waiting():
            waiting = asyncio.ensure_future(reader.readuntil(b"\n"))
            await asyncio.sleep(0)
            reader.set_exception(ConnectionResetError())
            return await waiting
        with self.assertRaises(ConnectionResetError):
            run(lost_while_waiting())

    def test_reading_pauses_while_too_much_waits_and_goes_on_when_it_is_taken(self):
        reader, transport = self.reader(limit=64)
        reader.feed(b"a" * 100)
        self.assertFalse(transport.paused)
        reader.feed(b"b" * 40)
        self.assertTrue(transport.paused)
        del reader.buffer[:60]
        reader.taken()
        self.assertTrue(transport.paused, "still more than the limit waits")
        del reader.buffer[:20]
        reader.taken()
        self.assertFalse(transport.paused)

    def test_waiting_for_a_line_end_while_paused_goes_on_reading(self):
        # A line end that has not come yet, behind less than the limit taken from a paused
        # reader: waiting must let the socket be read again or it waits forever.
        reader, transport = self.reader(limit=64)
        reader.feed(b"x" * 130)
        self.assertTrue(transport.paused)
        del reader.buffer[:100]

        async def wait_for_the_end():
            waiting = asyncio.ensure_future(reader.readuntil(b"\n"))
            await asyncio.sleep(0)
            self.assertFalse(transport.paused)
            reader.feed(b"\n")
            return await waiting
        self.assertEqual(run(wait_for_the_end()), b"x" * 30 + b"\n")

    def test_random_bytes_in_random_pieces_read_as_the_whole_would(self):
        rng = random.Random(20261216)
        for _ in range(300):
            data = bytes(rng.choice(b"ab\r\n") for _ in range(rng.randrange(0, 200)))
            cuts = sorted(rng.sample(range(len(data) + 1), min(len(data) + 1, rng.randrange(1, 8))))
            pieces = [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]
            expected = []
            rest = data
            while b"\n" in rest:
                line, rest = rest.split(b"\n", 1)
                expected.append(line + b"\n")

            async def read_all():
                reader, _ = self.reader(limit=1 << 20)
                for piece in pieces:
                    reader.feed(piece)
                reader.feed_eof()
                lines = []
                while True:
                    try:
                        lines.append(await reader.readuntil(b"\n"))
                    except asyncio.IncompleteReadError as end:
                        return lines, end.partial
            lines, partial = run(read_all())
            self.assertEqual(lines, expected)
            self.assertEqual(partial, rest)


if __name__ == "__main__":
    unittest.main()
