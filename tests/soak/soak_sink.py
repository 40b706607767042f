#!/usr/bin/python3
"""The soak run's receiving server: aiosmtpd on 127.0.0.1:PORT that appends
each message's "marker: ..." to a file before it answers 250, so a server
killed between the two has the message without the client knowing.

    soak_sink.py --port N --record FILE
Prints READY when listening; exits on SIGTERM or after --lifetime seconds.
"""

import argparse
import re
import signal
import threading
import time

from aiosmtpd.controller import Controller

MARKER = re.compile(rb"marker: (soak-\d+-\d+)")


class RecordingHandler:
    def __init__(self, path):
        self.record = open(path, "ab", buffering=0)
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        found = MARKER.search(envelope.content or b"")
        with self.lock:
            self.record.write((found.group(1) if found else b"unmarked") + b"\n")
        return "250 2.0.0 Kept"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--lifetime", type=float, default=3600)
    options = parser.parse_args()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    controller = Controller(RecordingHandler(options.record), hostname="127.0.0.1", port=options.port)
    controller.start()
    print("READY %d" % options.port, flush=True)
    deadline = time.monotonic() + options.lifetime
    while not stop.wait(0.2) and time.monotonic() < deadline:
        pass
    controller.stop()


if __name__ == "__main__":
    main()
