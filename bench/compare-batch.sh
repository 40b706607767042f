#!/usr/bin/env bash
# A batch as a whole process: `mailhost send --batch` of COUNT small messages
# to Postfix's smtp-sink, from the start of the command to its end (it ends
# once every message is accepted), beside `smtp-source -s 4 -d -m COUNT` to
# the same sink in the same run. Each build directory given is measured, so
# that a build before a change and one after it are compared in one run.
#
#     bench/compare-batch.sh [BUILD_DIR...]     (default: build/release)
#
# COUNT (10000), RUNS (3) and CONNECTIONS (the "Connections" setting, 4) come
# from the environment. Prints the median of each and its ratio to
# smtp-source. Nothing leaves the loopback; every run has a time limit.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=("$here/../build/release")
count="${COUNT:-10000}"
runs="${RUNS:-3}"
connections="${CONNECTIONS:-4}"
for build in "${builds[@]}"; do
  [ -x "$build/bin/mailhost" ] || { echo "compare-batch: $build/bin/mailhost not built" >&2; exit 2; }
done
export PATH="$PATH:/usr/sbin"
for tool in smtp-sink smtp-source; do
  command -v "$tool" >/dev/null || { echo "compare-batch: $tool missing (scripts/install-deps)" >&2; exit 2; }
done
# A run that takes longer than this is stuck, not slow.
readonly run_limit=300

work="$(mktemp -d)"
sink_pid=""
cleanup() {
  [ -z "$sink_pid" ] || { kill "$sink_pid" 2>/dev/null || true; wait "$sink_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

bench_name=compare-batch
source "$here/loopback-peers.sh"
sink_port="$(bench_free_port)"
bench_start_sink "$sink_port" "$work/sink.log"

/usr/bin/python3 - "$count" > "$work/batch.jsonl" <<'PY'
import json, sys
body = ("x" * 71 + "\n") * 7
for i in range(int(sys.argv[1])):
    print(json.dumps({"to": "to@example.org", "from": "from@example.org", "subject": "batch %d" % i, "body": body}))
PY

# seconds COMMAND...: the wall time of one run, which must succeed.
seconds() {
  /usr/bin/python3 - "$run_limit" "$@" <<'PY'
import subprocess, sys, time
limit, command = float(sys.argv[1]), sys.argv[2:]
start = time.perf_counter()
subprocess.run(command, check=True, timeout=limit, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print("%.4f" % (time.perf_counter() - start))
PY
}

# batch_once BUILD RUN: one `send --batch` with a settings store and queue of its own.
batch_once() {
  local mailhost="$1/bin/mailhost" home="$work/run-$2-$RANDOM"
  mkdir -p "$home"
  export XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state"
  "$mailhost" settings set "Server Name" 127.0.0.1 >/dev/null
  "$mailhost" settings set "Server Port" "$sink_port" >/dev/null
  "$mailhost" settings set "Connections" "$connections" >/dev/null
  "$mailhost" settings set "Use Send Mailer" true >/dev/null
  seconds "$mailhost" --log "$home/mailhost.log" send --batch "$work/batch.jsonl" --wait "$run_limit"
  rm -rf "$home"
}

median() { /usr/bin/python3 -c 'import statistics, sys; print("%.4f" % statistics.median(map(float, sys.argv[1:])))' "$@"; }

# Runs alternate between the programs, so that a slow moment of the machine
# falls on each alike.
declare -A times
anchor=()
for run in $(seq "$runs"); do
  anchor+=("$(seconds smtp-source -s 4 -d -m "$count" "127.0.0.1:$sink_port")")
  for i in "${!builds[@]}"; do
    times[$i]="${times[$i]:-} $(batch_once "${builds[$i]}" "$run")"
  done
done

anchor_median="$(median "${anchor[@]}")"
printf '%-40s %10s %10s %8s\n' "program ($count messages, medians of $runs)" "seconds" "msg/s" "ratio"
row() {  # row NAME SECONDS
  /usr/bin/python3 -c 'import sys; n,s,a,c=sys.argv[1],float(sys.argv[2]),float(sys.argv[3]),int(sys.argv[4]); print("%-40s %10.3f %10.0f %7.2fx" % (n,s,c/s,a/s))' \
    "$1" "$2" "$anchor_median" "$count"
}
row "smtp-source -s 4 -d" "$anchor_median"
for i in "${!builds[@]}"; do
  # shellcheck disable=SC2086
  row "mailhost send --batch" "$(median ${times[$i]})"
  echo "    of ${builds[$i]}"
done
echo "ratio: smtp-source's time over the program's (1.00x: as fast; higher is faster)"
