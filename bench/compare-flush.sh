#!/usr/bin/env bash
# `mailhost flush` of a backlog beside the agent's own drain of the same
# backlog, in one run against the same local sink (Postfix's smtp-sink on
# 127.0.0.1), for each size given:
#   drain  agent_drain --backlog: the queue file filled, then Init to the last delivery
#   flush  queue_fill, then `mailhost flush` from its start to its exit
#
#     bench/compare-flush.sh [BUILD_DIR] [SIZES...]   (default: build/release 1000 3000 10000)
#
# Prints messages per second of both, their ratio, and flush's tally line,
# which must read "N delivered, 0 failed, 0 still waiting". Nothing leaves
# the loopback; every step is bounded.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../build/release}"
shift || true
sizes=("$@")
[ "${#sizes[@]}" -gt 0 ] || sizes=(1000 3000 10000)
for program in agent_drain queue_fill mailhost; do
  [ -x "$build/bin/$program" ] || { echo "compare-flush: $build/bin/$program not built" >&2; exit 2; }
done
command -v smtp-sink >/dev/null || [ -x /usr/sbin/smtp-sink ] ||
  { echo "compare-flush: smtp-sink missing (scripts/install-deps)" >&2; exit 2; }
export PATH="$PATH:/usr/sbin"
readonly step_limit=300

work="$(mktemp -d)"
sink_pid=""
cleanup() {
  [ -n "$sink_pid" ] && kill "$sink_pid" 2>/dev/null && wait "$sink_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

bench_name=compare-flush
source "$here/loopback-peers.sh"
port="$(bench_free_port)"
bench_start_sink "$port" "$work/sink.log"

now() { date +%s.%N; }
rate() { /usr/bin/python3 -c "import sys; n,a,b=sys.argv[1:]; print(f'{int(n)/(float(b)-float(a)):.0f}')" "$@"; }

printf '%8s %10s %10s %6s  %s\n' backlog "drain/s" "flush/s" ratio "flush's tally"
for size in "${sizes[@]}"; do
  drain_line="$(timeout "$step_limit" "$build/bin/agent_drain" "$port" "$size" "$step_limit" --backlog)"
  drain_rate="$(sed -E 's/.*: ([0-9.]+) msg\/s$/\1/' <<<"$drain_line")"

  home="$work/flush-$size"
  mkdir -p "$home"
  (
    export XDG_CONFIG_HOME="$home" XDG_STATE_HOME="$home"
    mailhost="$build/bin/mailhost"
    "$mailhost" settings set "Use Send Mailer" true
    "$mailhost" settings set "Server Name" 127.0.0.1
    "$mailhost" settings set "Server Port" "$port"
    "$mailhost" settings set "Send Mail From" "Bench <bench@example.test>"
    timeout "$step_limit" "$build/bin/queue_fill" "$size"
    start="$(now)"
    timeout "$step_limit" "$mailhost" --log "$home/flush.log" flush --wait "$step_limit" >"$home/tally"
    end="$(now)"
    echo "$(rate "$size" "$start" "$end")" >"$home/rate"
  )
  flush_rate="$(cat "$home/rate")"
  ratio="$(/usr/bin/python3 -c "import sys; print(f'{float(sys.argv[2])/float(sys.argv[1]):.2f}')" \
    "$drain_rate" "$flush_rate")"
  printf '%8s %10s %10s %6s  %s\n' "$size" "$drain_rate" "$flush_rate" "$ratio" "$(head -1 "$home/tally")"
done
