#!/usr/bin/python3
"""HTTP/1.1 keep-alive sink that answers every request with 204 after a delay.

Stands in for a slow webhook: each request is read in full, then answered
DELAY seconds later, and many connections are served at once so the delay,
not the sink, limits how fast posts can end.

With LOG it appends one line per answered request to that file, as the
benchmarks' nginx logs them (connection serial, protocol, status, seconds
from the request's head to its answer, body length), so that a figure can
count the connections a client opened and check that every post was
answered once.

Usage: slow_sink.py PORT [DELAY_SECONDS [LOG]]
"""
import asyncio
import itertools
import sys
import time

REPLY = b"HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\n\r\n"

serials = itertools.count(1)


async def serve_connection(reader, writer, delay, log):
    serial = next(serials)
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            started = time.monotonic()
            lines = head.split(b"\r\n")
            protocol = lines[0].rsplit(b" ", 1)[-1].decode(errors="replace")
            length = 0
            for line in lines[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            if length:
                await reader.readexactly(length)
            await asyncio.sleep(delay)
            # Logged just before the answer goes out, so that a client that
            # has its answer finds its request in the log.
            if log is not None:
                log.write(f"{serial} {protocol} 204 {time.monotonic() - started:.3f} "
                          f"{length if length else '-'}\n")
            writer.write(REPLY)
            await writer.drain()
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError, ValueError):
        pass
    finally:
        writer.close()


async def main():
    port = int(sys.argv[1])
    delay = float(sys.argv[2]) if len(sys.argv) > 2 else 0.05
    # Line-buffered: every line is in the file by the time its answer is sent.
    log = open(sys.argv[3], "a", buffering=1) if len(sys.argv) > 3 else None
    server = await asyncio.start_server(
        lambda r, w: serve_connection(r, w, delay, log), "127.0.0.1", port, backlog=1024)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
