#!/usr/bin/python3
"""A stand-in webhook for the demo: listens on 127.0.0.1, prints every JSON
message it receives as a framed box, and answers 204 as a chat service would.

Usage: demo_receiver.py PORT_FILE
The port it listens on is written to PORT_FILE once it is ready. It stops on
SIGTERM or SIGINT.
"""

import http.server
import json
import os
import signal
import sys
import threading

WIDTH = 72
print_lock = threading.Lock()
received = 0


def frame(title, lines):
    """A box WIDTH columns wide around `lines`, with `title` in its top edge."""
    top = f"╭─ {title} " + "─" * max(0, WIDTH - len(title) - 5) + "╮"
    body = [f"│ {line:<{WIDTH - 4}} │" for line in lines or [""]]
    bottom = "╰" + "─" * (WIDTH - 2) + "╯"
    return "\n".join([top, *body, bottom])


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        global received
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        try:
            content = json.loads(body)["content"]
        except (ValueError, KeyError, TypeError):
            content = f"(not a webhook message: {body[:60]!r})"
        with print_lock:
            received += 1
            title = f"message {received} · {len(content)} characters · {self.headers['User-Agent']}"
            # Printed before the reply, so the sender sees its post end only
            # once the message is on the screen.
            print(frame(title, content.splitlines()), flush=True)
        self.send_response(204)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, format, *args):
        pass  # the framed messages are the whole output


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: demo_receiver.py PORT_FILE")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True

    def stop(signum, frame):
        # shutdown() waits for serve_forever(), which runs on this thread.
        threading.Thread(target=server.shutdown).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    # Written under another name and renamed, so a reader never sees half a port.
    port_file = sys.argv[1]
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()
    server.server_close()


if __name__ == "__main__":
    main()
