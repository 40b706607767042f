#!/usr/bin/env bash
# Where the time of one `mailhost send` of a 1 KB message goes, step by step,
# read from the system calls that mark each step's start (strace -f, only
# the marking calls traced, through seccomp so that the others run at full
# speed):
#   mailhost      exec to the plug-in's open: loader, mailhost's libraries, arguments, the body
#   plug-in       dlopen of the plug-in and its libraries, LoadApp, the agent made
#   settings      the settings store opened and read (Init)
#   queue         the queue file opened and checked, threads started, Spool up to its first sync
#   spool sync    from there to the connect: the commit's syncs
#   dialogue      connect to QUIT
#   shut-down     QUIT to exit
# with the syncs (fsync, fdatasync) in each step, medians of RUNS runs, and
# the whole run untraced beside curl's to the same sink.
#
#     bench/measure-startup.sh [BUILD_DIR] [RUNS]   (default: build/release 9)
#     BEFORE_BUILD=OTHER_BUILD_DIR bench/measure-startup.sh ...   (also times that tree's mailhost)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../build/release}"
runs="${2:-9}"
mailhost="$build/bin/mailhost"
[ -x "$mailhost" ] || { echo "measure-startup: $mailhost not built" >&2; exit 2; }
export PATH="$PATH:/usr/sbin"
for tool in strace smtp-sink curl; do
  command -v "$tool" >/dev/null || { echo "measure-startup: $tool missing (scripts/install-deps)" >&2; exit 2; }
done
readonly run_limit=30

work="$(mktemp -d)"
sink_pid=""
cleanup() {
  [ -n "$sink_pid" ] && kill "$sink_pid" 2>/dev/null && wait "$sink_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

bench_name=measure-startup
source "$here/loopback-peers.sh"
port="$(bench_free_port)"
bench_start_sink "$port" "$work/sink.log"

export XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state"
"$mailhost" settings set "Use Send Mailer" true
"$mailhost" settings set "Server Name" 127.0.0.1
"$mailhost" settings set "Server Port" "$port"
head -c 1000 /dev/zero | tr '\0' 'x' | fold -w 72 >"$work/body.txt"
printf 'From: from@example.org\r\nTo: to@example.org\r\nSubject: Bench\r\n\r\n' >"$work/small.eml"
cat "$work/body.txt" >>"$work/small.eml"
send=("$mailhost" --quiet send --wait "$run_limit" --from from@example.org --to to@example.org
  --subject Bench --body-file "$work/body.txt")
# The first run makes the queue file; the runs measured find it there.
"${send[@]}" >/dev/null

for run in $(seq "$runs"); do
  timeout "$run_limit" strace -f --seccomp-bpf -ttt -o "$work/trace.$run" \
    -e trace=execve,openat,access,connect,sendto,write,fsync,fdatasync,exit_group \
    "${send[@]}" >/dev/null
done

/usr/bin/python3 - "$work" "$runs" <<'PY'
import re, statistics, sys
work, runs = sys.argv[1], int(sys.argv[2])
steps = ["mailhost", "plug-in", "settings", "queue", "spool sync", "dialogue", "shut-down"]
marks = [
    re.compile(r"openat\(.*/libmailagent\.so\""),
    re.compile(r"\"[^\"]*/settings\.db"),
    re.compile(r"\"[^\"]*/queue\.db"),
    re.compile(r"\bf(data)?sync\("),
    re.compile(r"\bconnect\("),
    re.compile(r"\b(sendto|write)\(\d+, \"QUIT\\r\\n\""),
    re.compile(r"\bexit_group\("),
]
sync = re.compile(r"\bf(data)?sync\(")
times = {step: [] for step in steps}
syncs = {step: [] for step in steps}
totals = []
for run in range(1, runs + 1):
    lines = open("%s/trace.%d" % (work, run)).read().splitlines()
    stamps, counts, at, count = [float(lines[0].split()[1])], [], 0, 0
    for line in lines[1:]:
        if at < len(marks) and marks[at].search(line):
            stamps.append(float(line.split()[1]))
            counts.append(count)
            count = 0
            at += 1
            # The first sync marks the end of the queue step and counts in the next.
        if sync.search(line):
            count += 1
    if at < len(marks):
        sys.exit("run %d: no mark for the step after %s" % (run, steps[at]))
    for i, step in enumerate(steps):
        times[step].append((stamps[i + 1] - stamps[i]) * 1000)
        syncs[step].append(counts[i])
    totals.append((stamps[-1] - stamps[0]) * 1000)
print("%-11s %9s %6s" % ("step", "ms", "syncs"))
for step in steps:
    print("%-11s %9.2f %6d" % (step, statistics.median(times[step]), statistics.median(syncs[step])))
print("%-11s %9.2f   (traced; median of %d runs)" % ("total", statistics.median(totals), runs))
PY

# The untraced runs: mailhost, the same command from BEFORE_BUILD when set
# (another build tree, to compare with), and curl, taken in turn so that
# all three see the same machine.
before_mailhost=""
[ -n "${BEFORE_BUILD:-}" ] && before_mailhost="$BEFORE_BUILD/bin/mailhost"
/usr/bin/python3 - "$run_limit" "$runs" "$work/small.eml" "$port" "$before_mailhost" "${send[@]}" <<'PY'
import os, statistics, subprocess, sys, threading, time
limit, runs, message, port, before = float(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
command = sys.argv[6:]
curl = ["curl", "-sS", "--max-time", str(int(limit)), "--url", "smtp://127.0.0.1:%s" % port, "--mail-from",
        "from@example.org", "--mail-rcpt", "to@example.org", "--upload-file", message]
commands = {"mailhost send": command, "curl": curl}
if before:
    commands["before: mailhost send"] = [before] + command[1:]
times = {name: [] for name in commands}
cpu = {name: [] for name in commands}
sleeps = {name: [] for name in commands}
for _ in range(3 * runs):
    for name, cmd in commands.items():
        start = time.perf_counter()
        child = subprocess.Popen(cmd, stdout=subprocess.DEVNULL)
        stuck = threading.Timer(limit, child.kill)
        stuck.start()
        _, status, usage = os.wait4(child.pid, 0)
        stuck.cancel()
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit("%s failed or did not end within %d s" % (name, limit))
        times[name].append((time.perf_counter() - start) * 1000)
        cpu[name].append((usage.ru_utime + usage.ru_stime) * 1000)
        # Each voluntary switch is a sleep and a wake: on a busy machine
        # every one waits for a free core.
        sleeps[name].append(usage.ru_nvcsw)
theirs = statistics.median(times["curl"])
for name, measured in times.items():
    ours = statistics.median(measured)
    print("untraced, median of %d: %-22s %7.2f ms  (%.2fx curl), CPU %.1f ms, %d voluntary switches" % (
        len(measured), name, ours, ours / theirs, statistics.median(cpu[name]), statistics.median(sleeps[name])))
PY
