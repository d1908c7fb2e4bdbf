"""A TCP relay on 127.0.0.1 that puts a link with real latency in front of a
server: every chunk read from either side is written to the other half a
round trip later, in order, and a new connection's first bytes from its
client wait one more round trip, as the TCP handshake over such a link
takes. A TLS handshake through it costs its round trips as on such a link.

It records when each connection was accepted and when its first bytes went
each way, so that a test can tell how the connections of a burst grew, in
round trips.

Used by the end-to-end tests (LatencyRelay) and on its own by the
benchmarks:

    python3 latency_relay.py UPSTREAM_PORT RTT_MS

prints {"port": N} on one line and relays until it is killed.
"""

import asyncio
import collections
import json
import socket
import sys
import threading
import time


class _Link:
    """One direction of one relayed connection: what was read, with when it
    may be written."""

    def __init__(self, loop, writer, delay, first_delay):
        self.loop, self.writer = loop, writer
        self.delay, self.first_delay = delay, first_delay
        self.pending = collections.deque()
        self.ready = asyncio.Event()
        self.last_at = 0.0
        self.first_at = None  # monotonic time of the first chunk written

    def push(self, data):
        at = self.loop.time() + self.delay + (self.first_delay if self.first_at is None
                                               and not self.pending else 0.0)
        # Never before what was read earlier: the link keeps its order.
        at = max(at, self.last_at)
        self.last_at = at
        self.pending.append((at, data))
        self.ready.set()

    async def deliver(self):
        try:
            while True:
                while not self.pending:
                    self.ready.clear()
                    await self.ready.wait()
                at, data = self.pending.popleft()
                wait = at - self.loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                if data is None:
                    if self.writer.can_write_eof():
                        self.writer.write_eof()
                    return
                if self.first_at is None:
                    self.first_at = time.monotonic()
                self.writer.write(data)
                await self.writer.drain()
        except (ConnectionError, OSError):
            pass


class LatencyRelay:
    """Relays 127.0.0.1:port to 127.0.0.1:upstream_port with `rtt` seconds of
    round trip, on a thread of its own, until close()."""

    def __init__(self, upstream_port, rtt):
        self.upstream_port, self.rtt = upstream_port, rtt
        self._lock = threading.Lock()
        self._accepted = []  # monotonic times
        self._started = threading.Event()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        if not self._started.wait(10):
            raise RuntimeError("the latency relay did not start")

    def _run(self):
        asyncio.set_event_loop(self._loop)
        self._loop.run_until_complete(self._start())
        self._started.set()
        self._loop.run_forever()

    async def _start(self):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(4096)
        self.port = listener.getsockname()[1]
        # start_server listens again, with a backlog of its own unless told:
        # a burst of a few hundred connections must not overflow it.
        self._server = await asyncio.start_server(self._serve, sock=listener, backlog=4096)

    async def _serve(self, client_reader, client_writer):
        with self._lock:
            self._accepted.append(time.monotonic())
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.upstream_port)
        except OSError:
            client_writer.close()
            return
        half = self.rtt / 2
        to_server = _Link(self._loop, up_writer, half, self.rtt)
        to_client = _Link(self._loop, client_writer, half, 0.0)
        tasks = [asyncio.ensure_future(to_server.deliver()),
                 asyncio.ensure_future(to_client.deliver())]

        async def pump(reader, link):
            try:
                while True:
                    data = await reader.read(65536)
                    if not data:
                        break
                    link.push(data)
            except (ConnectionError, OSError):
                pass
            link.push(None)

        try:
            await asyncio.gather(pump(client_reader, to_server), pump(up_reader, to_client))
            await asyncio.gather(*tasks)
        except asyncio.CancelledError:
            for task in tasks:
                task.cancel()
        finally:
            for writer in (client_writer, up_writer):
                writer.close()

    def accepted(self):
        """The monotonic times at which the connections so far were accepted."""
        with self._lock:
            return list(self._accepted)

    def close(self):
        async def stop():
            self._server.close()
            # Connections still relayed end with the relay.
            tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            self._loop.stop()
        asyncio.run_coroutine_threadsafe(stop(), self._loop)
        self._thread.join(10)


if __name__ == "__main__":
    relay = LatencyRelay(int(sys.argv[1]), float(sys.argv[2]) / 1000)
    print(json.dumps({"port": relay.port}), flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
