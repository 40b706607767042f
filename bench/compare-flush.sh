#!/usr/bin/env bash
# `mailhost flush` of a backlog beside the agent's own drain of a backlog of
# the same size, for backlogs of 1,000, 3,000 and 10,000 small messages, to
# Postfix's smtp-sink on 127.0.0.1, "Connections" 4:
#   flush        the backlog spooled by `mailhost send --no-wait --batch`
#                while the server could not be reached (each message tried
#                once and waiting for its retry), then `mailhost flush` with
#                the sink reachable, timed as a whole process
#   agent drain  agent_drain --backlog: the same number already in a queue
#                file, timed from Init to the last delivery, in process
# Also checks flush's closing tally against its own log: the delivered count
# of the summary must equal the log's "successfully delivered" entries.
#
#     bench/compare-flush.sh [BUILD_DIR] [ROUNDS] [SIZES...]   (default: build/release 3 1000 3000 10000)
#
# Prints each round and the medians; a flush that does not finish within
# the step's limit is reported as such. Nothing leaves the loopback.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../build/release}"
rounds="${2:-3}"
shift $(($# < 2 ? $# : 2))
sizes=("$@")
[ "${#sizes[@]}" -gt 0 ] || sizes=(1000 3000 10000)
mailhost="$build/bin/mailhost"
drain="$build/bin/agent_drain"
for program in "$mailhost" "$drain"; do
  [ -x "$program" ] || { echo "compare-flush: $program not built" >&2; exit 2; }
done
export PATH="$PATH:/usr/sbin"
command -v smtp-sink >/dev/null || { echo "compare-flush: smtp-sink missing (scripts/install-deps)" >&2; exit 2; }
readonly step_limit=120 connections=4

work="$(mktemp -d)"
sink_pid=""
cleanup() {
  [ -n "$sink_pid" ] && kill "$sink_pid" 2>/dev/null && wait "$sink_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

bench_name=compare-flush
source "$here/loopback-peers.sh"
port="$(bench_free_port)"
closed_port="$(bench_free_port)"
bench_start_sink "$port" "$work/sink.log"

export XDG_CONFIG_HOME="$work/config"
"$mailhost" settings set "Use Send Mailer" true
"$mailhost" settings set "Server Name" 127.0.0.1
"$mailhost" settings set "Send Mail From" bench@example.test
"$mailhost" settings set Connections "$connections"

# backlog COUNT STATE: COUNT messages waiting in the queue of STATE.
backlog() {
  /usr/bin/python3 -c 'import json, sys
for n in range(int(sys.argv[1])):
    print(json.dumps({"to": "receiver@example.test", "subject": "backlog %d" % n, "body": "A small message."}))' \
    "$1" >"$work/batch.jsonl"
  "$mailhost" settings set "Server Port" "$closed_port" >/dev/null
  XDG_STATE_HOME="$2" timeout "$step_limit" "$mailhost" --quiet send --no-wait --batch "$work/batch.jsonl" >/dev/null
  "$mailhost" settings set "Server Port" "$port" >/dev/null
}

# Prints "SECONDS DELIVERED_IN_SUMMARY DELIVERED_IN_LOG", or "timeout ..." .
flush_once() {
  local state="$1" start finished status=0
  rm -f "$work/flush.log"
  start="$EPOCHREALTIME"
  XDG_STATE_HOME="$state" timeout "$step_limit" "$mailhost" --quiet --log "$work/flush.log" flush \
    --wait "$step_limit" >"$work/flush.out" 2>&1 || status=$?
  finished="$EPOCHREALTIME"
  local summary logged
  summary="$(grep -oE '^[0-9]+ delivered' "$work/flush.out" | grep -oE '^[0-9]+' || echo 0)"
  logged="$(grep -c 'successfully delivered' "$work/flush.log" || true)"
  if [ "$status" = 124 ]; then
    echo "timeout $summary $logged"
  else
    /usr/bin/python3 -c 'import sys; print("%.3f" % (float(sys.argv[2]) - float(sys.argv[1])), sys.argv[3], sys.argv[4])' \
      "$start" "$finished" "$summary" "$logged"
  fi
}

drain_once() {
  timeout "$step_limit" "$drain" "$port" "$1" "$step_limit" --connections "$connections" --backlog |
    sed -E 's/.* in ([0-9.]+) s.*/\1/'
}

results="$work/results"
: >"$results"
printf '%-7s %-6s %12s %12s %10s %s\n' size round flush "agent drain" "flush/own" "tally (summary, log)"
for size in "${sizes[@]}"; do
  for round in $(seq "$rounds"); do
    state="$work/state-$size-$round"
    backlog "$size" "$state"
    read -r seconds summary logged <<<"$(flush_once "$state")"
    own="$(drain_once "$size")"
    rm -rf "$state"
    echo "$size $seconds $own $summary $logged" >>"$results"
    /usr/bin/python3 - "$size" "$round" "$seconds" "$own" "$summary" "$logged" <<'PY'
import sys
size, round_, seconds, own, summary, logged = sys.argv[1:]
if seconds == "timeout":
    print("%-7s %-6s %12s %8.0f/s %10s %s, %s" % (size, round_, "not done", int(size) / float(own), "-", summary, logged))
else:
    flush, drain = int(size) / float(seconds), int(size) / float(own)
    print("%-7s %-6s %8.0f/s %8.0f/s %9.2fx %s, %s%s" % (size, round_, flush, drain, flush / drain, summary, logged,
                                                      "" if summary == logged else "  (differ)"))
PY
  done
done

/usr/bin/python3 - "$results" "$step_limit" <<'PY'
import collections, statistics, sys
rows = collections.defaultdict(list)
for line in open(sys.argv[1]):
    size, seconds, own, _, _ = line.split()
    rows[int(size)].append((seconds, float(own)))
print("\nmedians (msg/s):")
for size, runs in sorted(rows.items()):
    own = statistics.median(size / o for _, o in runs)
    done = [size / float(s) for s, _ in runs if s != "timeout"]
    if len(done) < len(runs):
        print("  %6d: flush not done within %s s in %d of %d rounds; agent drain %.0f" % (
            size, sys.argv[2], len(runs) - len(done), len(runs), own))
        continue
    flush = statistics.median(done)
    print("  %6d: flush %.0f, agent drain %.0f (%.2fx)" % (size, flush, own, flush / own))
PY
