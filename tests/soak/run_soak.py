#!/usr/bin/python3
"""The soak run: many messages from several host threads through a real
aiosmtpd that is killed and started again every few seconds.

    run_soak.py --driver PATH --plugin PATH --sink PATH

Sizes come from the environment, so CI can run a short version:
    SOAK_MESSAGES   messages spooled (10000)
    SOAK_THREADS    host threads spooling at once (8)
    SOAK_CHAOS      seconds during which the server is stopped and started (120)
    SOAK_SPREAD     seconds over which the messages are spooled (90% of SOAK_CHAOS)
    SOAK_UP         seconds the server stays up in each cycle (3)
    SOAK_DOWN       seconds it stays down (1)
    SOAK_LIMIT      seconds after which undelivered messages count as lost (900)
    SOAK_RSS_SLACK_KIB  growth of resident memory allowed from start to end (32768)

After the chaos the server stays up: a message that failed waits a minute
for its next attempt, so every message must arrive within a minute or two.
It passes when every message spooled was received at least once, the agent
reports each as delivered, its memory is back near where it started, and
Destroy returned promptly. Messages received twice are counted and shown:
the server kept them, then was killed before its 250 reached the agent.
"""

import argparse
import collections
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

DESTROY_LIMIT_SECONDS = 5.0
PEER_START_LIMIT_SECONDS = 15.0


def number(name, default):
    return float(os.environ.get(name, default))


def free_port():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def read_text(path):
    with open(path) as text:
        return text.read()


class Sink:
    """aiosmtpd, started and killed on demand."""

    def __init__(self, script, port, record, scratch):
        self.command = ["/usr/bin/python3", script, "--port", str(port), "--record", record]
        self.scratch = scratch
        self.process = None
        self.starts = 0
        self.kills = 0

    def start(self):
        path = os.path.join(self.scratch, "sink-%d.out" % self.starts)
        # The server's descriptor shares its file offset with the one it was
        # given; reading through that one would move where the server writes.
        with open(path, "w") as output:
            self.process = subprocess.Popen(self.command, stdout=output, stderr=subprocess.STDOUT)
        self.starts += 1
        deadline = time.monotonic() + PEER_START_LIMIT_SECONDS
        while time.monotonic() < deadline:
            if "READY" in read_text(path):
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        raise SystemExit("aiosmtpd did not start: " + read_text(path))

    def kill(self):
        """SIGKILL, so dialogues in flight are cut wherever they are."""
        if self.process is None:
            return
        self.process.kill()
        self.process.wait(timeout=10)
        self.process = None
        self.kills += 1

    def stop(self):
        if self.process is None:
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=10)
        self.process = None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--sink", required=True)
    options = parser.parse_args()

    messages = int(number("SOAK_MESSAGES", 10000))
    threads = int(number("SOAK_THREADS", 8))
    chaos = number("SOAK_CHAOS", 120)
    spread = number("SOAK_SPREAD", 0.9 * chaos)
    up = number("SOAK_UP", 3)
    down = number("SOAK_DOWN", 1)
    limit = number("SOAK_LIMIT", 900)
    slack = number("SOAK_RSS_SLACK_KIB", 32768)

    scratch = tempfile.mkdtemp(prefix="mailagent-soak-")
    record = os.path.join(scratch, "received.txt")
    report_path = os.path.join(scratch, "report.json")
    port = free_port()
    sink = Sink(options.sink, port, record, scratch)
    sink.start()

    environment = dict(os.environ, XDG_CONFIG_HOME=os.path.join(scratch, "config"),
                       XDG_STATE_HOME=os.path.join(scratch, "state"))
    began = time.monotonic()
    driver = subprocess.Popen(
        [options.driver, "--plugin", options.plugin, "--port", str(port), "--count", str(messages),
         "--threads", str(threads), "--limit", str(int(limit)), "--spread", str(spread), "--report", report_path,
         "--log", os.path.join(scratch, "agent.log")],
        env=environment)

    cycle_end = time.monotonic() + up
    hard_end = began + limit + 120
    try:
        while driver.poll() is None:
            now = time.monotonic()
            if now > hard_end:
                driver.kill()
                raise SystemExit("the driver ran past every limit")
            if now - began < chaos and now >= cycle_end:
                if sink.process is not None:
                    sink.kill()
                    cycle_end = now + down
                else:
                    sink.start()
                    cycle_end = now + up
            elif now - began >= chaos and sink.process is None:
                sink.start()
            time.sleep(0.05)
    finally:
        sink.stop()
    took = time.monotonic() - began

    if driver.returncode != 0:
        raise SystemExit("soak_driver failed with %d; scratch in %s" % (driver.returncode, scratch))
    with open(report_path) as handle:
        report = json.load(handle)
    with open(record) as handle:
        received = collections.Counter(line.strip() for line in handle if line.strip())

    sent = set(report["markers"])
    lost = sorted(sent - set(received))
    strangers = sorted(set(received) - sent)
    duplicates = sum(count - 1 for marker, count in received.items() if marker in sent)
    twice = sorted(marker for marker, count in received.items() if count > 1)
    growth = report["rss_end_kib"] - report["rss_start_kib"]

    print("soak: %d sent, %d received at least once, %d lost, %d duplicates, %d refused by Spool"
          % (len(sent), len(sent) - len(lost), len(lost), duplicates, report["refused"]))
    print("soak: agent statuses delivered %d, log entries delivered %d, failed %d, expired %d"
          % (report["status_delivered"], report["log_delivered"], report["log_failed"], report["log_expired"]))
    print("soak: server started %d times, killed %d times" % (sink.starts, sink.kills))
    print("soak: resident memory start %d KiB, end %d KiB (growth %d KiB), peak %d KiB"
          % (report["rss_start_kib"], report["rss_end_kib"], growth, report["rss_peak_kib"]))
    print("soak: spooling took %.2f s, all delivered after %.1f s, Destroy took %.3f s, run %.1f s"
          % (report["spool_seconds"], report["deliver_seconds"], report["destroy_seconds"], took))
    if twice:
        print("soak: received twice (kept by the server, killed before its 250 arrived): %s%s"
              % (", ".join(twice[:10]), " ..." if len(twice) > 10 else ""))

    problems = []
    if lost:
        problems.append("%d messages lost, e.g. %s" % (len(lost), ", ".join(lost[:5])))
    if strangers:
        problems.append("the server got messages nobody sent: %s" % ", ".join(strangers[:5]))
    if report["refused"]:
        problems.append("Spool refused %d messages" % report["refused"])
    if report["status_delivered"] != len(sent):
        problems.append("%d messages not reported delivered" % (len(sent) - report["status_delivered"]))
    if growth > slack:
        problems.append("resident memory grew by %d KiB" % growth)
    if report["destroy_seconds"] > DESTROY_LIMIT_SECONDS:
        problems.append("Destroy took %.1f s" % report["destroy_seconds"])
    for problem in problems:
        print("soak: FAILED: " + problem)
    if problems:
        print("soak: scratch left in %s" % scratch)
    else:
        shutil.rmtree(scratch, ignore_errors=True)
        print("soak: passed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
