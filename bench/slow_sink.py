#!/usr/bin/python3
"""HTTP/1.1 keep-alive sink that answers every request with 204 after a delay.

Stands in for a slow webhook: each request is read in full, then answered
DELAY seconds later, and many connections are served at once so the delay,
not the sink, limits how fast posts can end.

Usage: slow_sink.py PORT [DELAY_SECONDS]
"""
import asyncio
import sys

REPLY = b"HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\n\r\n"


async def serve_connection(reader, writer, delay):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            if length:
                await reader.readexactly(length)
            await asyncio.sleep(delay)
            writer.write(REPLY)
            await writer.drain()
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError, ValueError):
        pass
    finally:
        writer.close()


async def main():
    port = int(sys.argv[1])
    delay = float(sys.argv[2]) if len(sys.argv) > 2 else 0.05
    server = await asyncio.start_server(
        lambda r, w: serve_connection(r, w, delay), "127.0.0.1", port, backlog=1024)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
