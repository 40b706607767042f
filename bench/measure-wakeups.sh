#!/usr/bin/env bash
# Wake-ups of a process that holds waiting messages and has nothing due:
# `mailhost send --batch` of COUNT messages to a port nobody listens on, so
# that each is tried once and then waits for its retry. Once the attempts
# are over, the context switches of all its threads (voluntary and not,
# from /proc/PID/task/*/status) are counted over WINDOW seconds, beside the
# same count for `sleep`, which never wakes.
#
#     bench/measure-wakeups.sh [BUILD_DIR] [COUNT] [WINDOW]   (default: build/release 1000 10)
#
# Prints wake-ups per second in total and per thread. Nothing leaves the
# loopback; the command's own --wait bounds the run.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../build/release}"
count="${2:-1000}"
window="${3:-10}"
mailhost="$build/bin/mailhost"
[ -x "$mailhost" ] || { echo "measure-wakeups: $mailhost not built" >&2; exit 2; }
# Time for every message's first attempt to fail against the closed port.
readonly settle=4
readonly wait_seconds=$((settle + window + 5))

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

bench_name=measure-wakeups
source "$here/loopback-peers.sh"

export XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state"
"$mailhost" settings set "Use Send Mailer" true
"$mailhost" settings set "Server Name" 127.0.0.1
"$mailhost" settings set "Server Port" "$(bench_free_port)"
"$mailhost" settings set "Send Mail From" bench@example.test
/usr/bin/python3 -c 'import json, sys
for n in range(int(sys.argv[1])):
    print(json.dumps({"to": "receiver@example.test", "subject": "waits %d" % n, "body": "x"}))' "$count" \
  >"$work/batch.jsonl"

# switches PID: "TID SWITCHES" for every thread of PID.
switches() {
  local task
  for task in /proc/"$1"/task/*; do
    awk -v tid="${task##*/}" '/^(non)?voluntary_ctxt_switches/ { n += $2 } END { print tid, n }' \
      "$task/status" 2>/dev/null || true
  done
}

# count_wakeups PID NAME: the wake-ups of PID over the window, by thread.
count_wakeups() {
  local pid="$1" name="$2"
  switches "$pid" >"$work/before"
  sleep "$window"
  switches "$pid" >"$work/after"
  /usr/bin/python3 - "$work/before" "$work/after" "$window" "$name" <<'PY'
import sys
def read(path):
    with open(path) as f:
        return {int(t): int(n) for t, n in (line.split() for line in f if line.strip())}
before, after, window, name = read(sys.argv[1]), read(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
# Threads that came or went in the window count from zero or to their end.
per = {tid: after.get(tid, before.get(tid, 0)) - before.get(tid, 0) for tid in set(before) | set(after)}
total = sum(per.values())
print("%-9s %7.1f wake-ups/s over %.0f s, %d threads: %s" % (
    name, total / window, window, len(per),
    " ".join("%.1f" % (n / window) for _, n in sorted(per.items()))))
PY
}

"$mailhost" --quiet send --batch "$work/batch.jsonl" --wait "$wait_seconds" >"$work/summary" 2>&1 &
sender=$!
pids+=("$sender")
sleep "$settle"
untried="$("$mailhost" --quiet queue --json |
  /usr/bin/python3 -c 'import json, sys; q = json.load(sys.stdin); print(sum(1 for m in q if m["attempts"] == 0), len(q))')"
echo "mailhost send --batch of $count messages to a closed port; queued (untried, all): $untried"
count_wakeups "$sender" mailhost

sleep "$wait_seconds" &
pids+=("$!")
count_wakeups "$!" sleep
