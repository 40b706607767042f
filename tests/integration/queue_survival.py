#!/usr/bin/python3
"""The queue against kills, a second process and a full disk, through mailhost.

    queue_survival.py --mailhost PATH --fixtures DIR kill|two-processes|full-disk

Each case makes its own scratch folder (settings and queue), starts aiosmtpd
on 127.0.0.1 itself and stops it again; every wait is bounded. Exit 0 when
the case holds, 1 with the reasons on stderr, 77 when the machine cannot run
it (no private mount namespace).
"""
import argparse
import collections
import json
import os
import random
import re
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
RUN_LIMIT = 120  # seconds for any one mailhost run
OUTCOME_DELIVERED = 1  # MessageOutcome::Delivered in the queue file


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class Peer:
    """aiosmtpd on 127.0.0.1, keeping every message in out_dir."""

    def __init__(self, fixtures, base_dir, port=0):
        # A restarted peer numbers its files from 1 again: each run keeps its own folder.
        self.base_dir = base_dir
        os.makedirs(base_dir, exist_ok=True)
        out_dir = tempfile.mkdtemp(dir=base_dir)
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(fixtures, "aiosmtpd_server.py"), "--host", "127.0.0.1",
             "--port", str(port), "--out-dir", out_dir],
            stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        check(line.startswith("READY "), "aiosmtpd did not start: %r" % line)
        self.port = int(line.split()[1])

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def subjects(self):
        found = collections.Counter()
        for folder, _, names in os.walk(self.base_dir):
            for name in (n for n in names if n.endswith(".data")):
                with open(os.path.join(folder, name), "rb") as data:
                    match = re.search(rb"\r\nSubject: ([^\r]*)\r\n", b"\r\n" + data.read())
                found[match.group(1).decode() if match else "?"] += 1
        return found


class MailHost:
    def __init__(self, binary, home):
        self.binary = binary
        self.home = home
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(home, "config"),
                        XDG_STATE_HOME=os.path.join(home, "state"))
        self.log = os.path.join(home, "mailhost.log")

    def argv(self, *args):
        return [self.binary, "--log", self.log] + list(args)

    def run(self, *args, stdin=None):
        return subprocess.run(self.argv(*args), env=self.env, input=stdin, capture_output=True, text=True,
                              timeout=RUN_LIMIT)

    def start(self, *args):
        return subprocess.Popen(self.argv(*args), env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def configure(self, port):
        for name, value in [("Use Send Mailer", "true"), ("Server Name", "127.0.0.1"),
                            ("Server Port", str(port)), ("Send Mail From", "queue@example.test"),
                            ("Connections", "1")]:
            result = self.run("settings", "set", name, value)
            check(result.returncode == 0, "settings set %s: %s" % (name, result.stderr))

    def queue_file(self):
        return os.path.join(self.home, "state", "mailagent", "queue.db")

    def spooled_ids(self):
        with open(self.log, errors="replace") as log:
            return {int(found) for found in re.findall(r"spooled message with id (\d+)\.", log.read())}

    def finished(self):
        """id -> (outcome, subject) of every finished message, read from the queue file."""
        with sqlite3.connect("file:%s?mode=ro" % self.queue_file(), uri=True) as db:
            rows = db.execute("SELECT id, outcome, subject FROM finished").fetchall()
            waiting = db.execute("SELECT count(*) FROM waiting").fetchone()[0]
        return {row[0]: (row[1], bytes(row[2]).decode()) for row in rows}, waiting


def batch(subjects):
    return "".join(json.dumps({"to": "r@example.test", "subject": s, "body": "x\n"}) + "\n" for s in subjects)


def case_kill(options, home):
    """kill -9 at random moments, some rounds with the server down, then flush."""
    rounds, per_round = 24, 12
    random.seed(options.seed)
    peer = Peer(options.fixtures, os.path.join(home, "received"))
    port = peer.port
    host = MailHost(options.mailhost, home)
    host.configure(port)
    duplicates_by_round = []
    delivered_before = collections.Counter()
    for round_number in range(rounds):
        server_down = round_number % 3 == 1
        if server_down:
            peer.stop()
        subjects = ["round %d message %d" % (round_number, i) for i in range(per_round)]
        path = os.path.join(home, "batch-%d.jsonl" % round_number)
        with open(path, "w") as out:
            out.write(batch(subjects))
        sending = host.start("send", "--batch", path, "--wait", "30")
        time.sleep(random.uniform(0.0, 0.35))
        sending.send_signal(signal.SIGKILL)
        sending.wait()
        if server_down:
            peer = Peer(options.fixtures, os.path.join(home, "received"), port)
        flushed = host.run("flush", "--wait", "60")
        check(flushed.returncode == 0, "round %d: flush exit %d: %s %s" %
              (round_number, flushed.returncode, flushed.stdout, flushed.stderr))
        received = peer.subjects()
        this_round = {s: n - delivered_before[s] for s, n in received.items() if s in subjects}
        duplicates_by_round.append(sum(n - 1 for n in this_round.values() if n > 1))
        delivered_before = received
    peer.stop()

    finished, waiting = host.finished()
    spooled = host.spooled_ids()
    received = peer.subjects()
    check(waiting == 0, "%d messages still wait after the flushes" % waiting)
    check(spooled, "no spool returned in any round: the kills came too early")
    for message_id in spooled:
        check(message_id in finished, "message %d was spooled but is not in the queue file" % message_id)
    lost = [s for _, (outcome, s) in finished.items() if outcome != OUTCOME_DELIVERED or received[s] == 0]
    check(not lost, "lost: %s" % lost)
    check(len(finished) == len(set(s for _, s in finished.values())), "one subject under two ids")
    # One session: at the kill at most the attempt under way and the four
    # before it can lack their recorded outcome.
    check(max(duplicates_by_round) <= 5, "more copies than attempts in flight: %s" % duplicates_by_round)
    ids = sorted(finished)
    check(ids == list(range(1, len(ids) + 1)), "ids repeat or skip across restarts: %s" % ids)
    print("kill: %d rounds, %d accepted, %d delivered, %d duplicates, 0 lost" %
          (rounds, len(finished), sum(1 for _, (o, _) in finished.items() if o == OUTCOME_DELIVERED),
           sum(duplicates_by_round)))


def case_two_processes(options, home):
    """Two mailhost processes spool into one queue and wait, then flush, at once."""
    per_process = 150
    peer = Peer(options.fixtures, os.path.join(home, "received"))
    host = MailHost(options.mailhost, home)
    host.configure(peer.port)
    runs = []
    for name in ("first", "second"):
        path = os.path.join(home, name + ".jsonl")
        with open(path, "w") as out:
            out.write(batch(["%s %d" % (name, i) for i in range(per_process)]))
        runs.append(subprocess.Popen(host.argv("send", "--batch", path, "--wait", "90"), env=host.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    for run in runs:
        out, err = run.communicate(timeout=RUN_LIMIT)
        check(run.returncode == 0, "send exit %d: %s %s" % (run.returncode, out, err))
        check("%d delivered, 0 failed" % per_process in out, out)
    flushes = [host.start("flush", "--wait", "30") for _ in range(2)]
    for flush in flushes:
        check(flush.wait(timeout=RUN_LIMIT) == 0, "a flush failed")
    peer.stop()
    received = peer.subjects()
    check(len(received) == 2 * per_process, "%d of %d arrived" % (len(received), 2 * per_process))
    # The send that ends first may be the holder, delivering the other's
    # messages: its stop may cut the one attempt under way (one session)
    # after the server has the text, SMTP's known duplicate. Any more is a
    # fault of the hand-over.
    twice = {s: n for s, n in received.items() if n > 1}
    check(len(twice) <= 1 and all(n == 2 for n in twice.values()),
          "more copies than the one attempt in flight at the hand-over: %s" % twice)
    finished, waiting = host.finished()
    check(waiting == 0 and len(finished) == 2 * per_process, "queue file: %d finished, %d waiting" %
          (len(finished), waiting))
    print("two processes: %d accepted, %d delivered, %d duplicates, 0 lost" %
          (len(finished), len(received), len(twice)))


def case_full_disk(options, home):
    """A queue on a full file system refuses Spool cleanly and stays usable."""
    host = MailHost(options.mailhost, home)
    host.configure(1)
    state = os.path.join(home, "state")
    os.makedirs(state)
    big = os.path.join(home, "big.txt")
    with open(big, "w") as out:
        out.write(("x" * 76 + "\n") * 8000)  # 600 KB, more than the file system holds
    script = """
set -u
mount -t tmpfs -o size=320k tmpfs "$STATE" || exit 77
"$MAILHOST" --log "$LOG" send --no-wait --to a@example.test --subject first --body small; echo "first $?"
"$MAILHOST" --log "$LOG" send --no-wait --to b@example.test --subject big --body-file "$BIG"; echo "big $?"
"$MAILHOST" --log "$LOG" send --no-wait --to c@example.test --subject after --body small; echo "after $?"
"$MAILHOST" --log "$LOG" queue --json > "$HOME_DIR/queue.json"; echo "queue $?"
"""
    env = dict(host.env, STATE=state, MAILHOST=options.mailhost, LOG=host.log, BIG=big, HOME_DIR=home)
    unshare = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-rm"]
    try:
        result = subprocess.run(unshare + ["sh", "-c", script], env=env, capture_output=True, text=True,
                                timeout=RUN_LIMIT)
    except FileNotFoundError:
        return SKIPPED
    if result.returncode == SKIPPED or "first" not in result.stdout:
        print("no private mount namespace here: %s" % result.stderr, file=sys.stderr)
        return SKIPPED
    codes = dict(re.findall(r"^(first|big|after|queue) (\d+)$", result.stdout, re.M))
    check(codes == {"first": "0", "big": "1", "after": "0", "queue": "0"}, "exit codes: %s\n%s" %
          (codes, result.stderr))
    with open(host.log, errors="replace") as log:
        text = log.read()
    refusals = [line for line in text.splitlines() if "did not spool the message" in line]
    check(len(refusals) == 1, "one refusal logged: %s" % text)
    check(" error " in refusals[0] and "the disk is full" in refusals[0], refusals[0])
    with open(os.path.join(home, "queue.json")) as listing:
        queued = json.load(listing)
    check([(m["id"], m["subject"]) for m in queued] == [(1, "first"), (2, "after")],
          "the refused message took no id and left nothing: %s" % queued)
    print("full disk: refused with %r" % refusals[0].split(": ", 1)[-1])
    return 0


CASES = {"kill": case_kill, "two-processes": case_two_processes, "full-disk": case_full_disk}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--mailhost", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("case", choices=sorted(CASES))
    options = parser.parse_args()
    print("seed %d" % options.seed)
    with tempfile.TemporaryDirectory(prefix="mailagent-queue-") as home:
        try:
            status = CASES[options.case](options, home)
        except (Failure, subprocess.TimeoutExpired) as failure:
            print("FAILED: %s" % failure, file=sys.stderr)
            return 1
    return status or 0


if __name__ == "__main__":
    sys.exit(main())
