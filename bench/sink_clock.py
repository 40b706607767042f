#!/usr/bin/python3
"""Postfix's smtp-sink with a clock: when does the sink hold N messages?

    sink_clock.py PORT FIFO_DIR [SINK_USER]

Runs `smtp-sink -c` on 127.0.0.1:PORT and reads its running counter. Every
line written to FIFO_DIR/ask ("COUNT LIMIT_SECONDS") is answered on
FIFO_DIR/answer with the wall time (time.time(), seconds) at which the sink
had counted COUNT messages since it started, or "timeout" when it had not
within the limit. "count" is answered with the messages counted so far.
Times are taken as the counter arrives, so a caller's own delay in asking
never shows in the figure.
"""
import os
import re
import selectors
import subprocess
import sys
import time

COUNTER = re.compile(rb"mesg=(\d+)")


def main():
    port, fifo_dir = sys.argv[1], sys.argv[2]
    user = sys.argv[3] if len(sys.argv) > 3 else "nobody"
    sink = subprocess.Popen(["smtp-sink", "-c", "-u", user, "127.0.0.1:%s" % port, "1024"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    # Open for writing too, so that a caller closing its end is no end of input.
    ask = os.open(os.path.join(fifo_dir, "ask"), os.O_RDWR | os.O_NONBLOCK)
    selector = selectors.DefaultSelector()
    selector.register(sink.stdout, selectors.EVENT_READ, "sink")
    selector.register(ask, selectors.EVENT_READ, "ask")
    # reached[n - 1]: when the counter first showed n.
    reached = []
    pending = []  # (count, deadline)
    tail = b""
    asked = b""

    def answer(text):
        with open(os.path.join(fifo_dir, "answer"), "w") as out:
            out.write(text + "\n")

    while sink.poll() is None:
        now = time.time()
        for count, deadline in list(pending):
            if len(reached) >= count:
                answer("%.6f" % reached[count - 1])
                pending.remove((count, deadline))
            elif now >= deadline:
                answer("timeout")
                pending.remove((count, deadline))
        for key, _ in selector.select(timeout=0.05):
            if key.data == "sink":
                chunk = os.read(sink.stdout.fileno(), 65536)
                stamp = time.time()
                if not chunk:
                    return
                tail += chunk
                counts = COUNTER.findall(tail)
                if counts:
                    seen = int(counts[-1])
                    while len(reached) < seen:
                        reached.append(stamp)
                    tail = tail[tail.rfind(b"mesg="):]
            else:
                data = os.read(ask, 4096)
                asked += data
                while b"\n" in asked:
                    line, asked = asked.split(b"\n", 1)
                    words = line.split()
                    if words == [b"count"]:
                        answer(str(len(reached)))
                    elif len(words) == 2:
                        pending.append((int(words[0]), time.time() + float(words[1])))


if __name__ == "__main__":
    main()
