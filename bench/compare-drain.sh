#!/usr/bin/env bash
# Drain rate of the agent next to two reference senders, in one run against
# the same local sink (Postfix's smtp-sink on 127.0.0.1):
#   agent        1,000 small messages spooled at once, one connection each
#   smtp-source  1,000 messages of the same size, one session at a time
#   msmtp        200 messages, one process each
#
#     bench/compare-drain.sh [BUILD_DIR]     (default: build/release)
#
# Prints messages per second for all three. Nothing leaves the loopback.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../build/release}"
drain="$build/bin/agent_drain"
[ -x "$drain" ] || { echo "compare-drain: $drain not built (cmake --build $build --target agent_drain)" >&2; exit 2; }
for tool in smtp-sink smtp-source msmtp; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "compare-drain: $tool missing (scripts/install-deps)" >&2; exit 2; }
done
export PATH="$PATH:/usr/sbin"

readonly agent_count=1000 source_count=1000 msmtp_count=200
# Every step is bounded, so a stuck peer ends the run instead of hanging it.
readonly step_limit=120
# The agent's message body, so that smtp-source sends a payload of the same size.
readonly body='A small message of a few words.'

work="$(mktemp -d)"
sink_pid=""
cleanup() {
  [ -n "$sink_pid" ] && kill "$sink_pid" 2>/dev/null && wait "$sink_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

bench_name=compare-drain
source "$here/loopback-peers.sh"
port="$(bench_free_port)"
bench_start_sink "$port" "$work/sink.log"

now() { date +%s.%N; }
rate() { /usr/bin/python3 -c "import sys; n,a,b=sys.argv[1:]; print(f'{int(n)/(float(b)-float(a)):.0f}')" "$@"; }

agent_line="$(timeout "$step_limit" "$drain" "$port" "$agent_count" "$step_limit")"
agent_rate="$(sed -E 's/.*: ([0-9.]+) msg\/s$/\1/' <<<"$agent_line")"

start="$(now)"
timeout "$step_limit" smtp-source -s 1 -m "$source_count" -l "${#body}" \
  -f bench@example.test -t receiver@example.test "127.0.0.1:$port"
source_rate="$(rate "$source_count" "$start" "$(now)")"

printf 'From: Bench <bench@example.test>\r\nTo: receiver@example.test\r\nSubject: Drain\r\n\r\n%s\r\n' \
  "$body" >"$work/message.eml"
start="$(now)"
for _ in $(seq "$msmtp_count"); do
  timeout 10 msmtp --host=127.0.0.1 --port="$port" --auth=off --tls=off \
    --from=bench@example.test receiver@example.test <"$work/message.eml"
done
msmtp_rate="$(rate "$msmtp_count" "$start" "$(now)")"

printf '%-12s %6s msg/s  (%s messages)\n' \
  agent "$agent_rate" "$agent_count" \
  smtp-source "$source_rate" "$source_count" \
  msmtp "$msmtp_rate" "$msmtp_count"
