#!/usr/bin/env bash
# IPv6 beside IPv4, in one run on this machine's loopback:
#   drain       the agent's drain of 1,000 small messages to Postfix's
#               smtp-sink, one on 127.0.0.1 and one on ::1 at the same port
#   race        the connect race's added latency next to one plain connect:
#               IPv6 answering, and IPv6 never answering (a full backlog)
#
#     bench/compare-ipv6.sh [BUILD_DIR]     (default: build/release)
#
# Prints messages per second for each family, the IPv6 rate as a share of
# the IPv4 one, and the race's figures in microseconds.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../build/release}"
for program in agent_drain connect_race; do
  [ -x "$build/bin/$program" ] ||
    { echo "compare-ipv6: $build/bin/$program not built (cmake --build $build --target $program)" >&2; exit 2; }
done
command -v smtp-sink >/dev/null || [ -x /usr/sbin/smtp-sink ] ||
  { echo "compare-ipv6: smtp-sink missing (scripts/install-deps)" >&2; exit 2; }
export PATH="$PATH:/usr/sbin"

readonly count=1000 rounds=3
readonly step_limit=120

work="$(mktemp -d)"
sink_pid=""
sink6_pid=""
cleanup() {
  [ -n "$sink_pid" ] && kill "$sink_pid" 2>/dev/null && wait "$sink_pid" 2>/dev/null
  [ -n "$sink6_pid" ] && kill "$sink6_pid" 2>/dev/null && wait "$sink6_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

bench_name=compare-ipv6
source "$here/loopback-peers.sh"
port="$(bench_free_port)"
bench_start_sink "$port" "$work/sink.log"
# The same sink on ::1 (smtp-sink listens on one address), so only the family differs.
sink_user="nobody"
[ "$(id -u)" -eq 0 ] || sink_user="$(id -un)"
smtp-sink -u "$sink_user" "[::1]:$port" 1024 >"$work/sink6.log" 2>&1 &
sink6_pid=$!
for _ in $(seq 200); do
  (exec 3<>"/dev/tcp/::1/$port") 2>/dev/null && break
  sleep 0.05
done

rate_of() { sed -E 's/.*: ([0-9.]+) msg\/s$/\1/' <<<"$1"; }

# Alternating rounds, so that a drift of the machine falls on both families.
v4=() v6=()
for _ in $(seq "$rounds"); do
  v4+=("$(rate_of "$(timeout "$step_limit" "$build/bin/agent_drain" "$port" "$count" "$step_limit" --server 127.0.0.1)")")
  v6+=("$(rate_of "$(timeout "$step_limit" "$build/bin/agent_drain" "$port" "$count" "$step_limit" --server ::1)")")
done
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
v4_rate="$(median "${v4[@]}")"
v6_rate="$(median "${v6[@]}")"
share="$(/usr/bin/python3 -c "import sys; print(f'{100*float(sys.argv[2])/float(sys.argv[1]):.1f}')" "$v4_rate" "$v6_rate")"

printf 'drain 127.0.0.1 %6s msg/s  (median of %s runs: %s)\n' "$v4_rate" "$rounds" "${v4[*]}"
printf 'drain ::1       %6s msg/s  (median of %s runs: %s)  %s%% of IPv4\n' "$v6_rate" "$rounds" "${v6[*]}" "$share"
timeout "$step_limit" "$build/bin/connect_race"
