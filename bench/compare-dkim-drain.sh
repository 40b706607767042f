#!/usr/bin/env bash
# The drain of 1,000 small messages to Postfix's smtp-sink on loopback,
# unsigned, signed with RSA-2048 and signed with Ed25519, each three times
# in one run, alternating:
#
#     bench/compare-dkim-drain.sh [BUILD_DIR]     (default: build/release)
#
# Prints each run's rate, the median of each kind, the rate ratio signed /
# unsigned and the signing cost per message in microseconds that the
# difference of the medians makes. Nothing leaves the loopback.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../build/release}"
drain="$build/bin/agent_drain"
[ -x "$drain" ] || { echo "compare-dkim-drain: $drain not built (cmake --build $build --target agent_drain)" >&2; exit 2; }
command -v smtp-sink >/dev/null || [ -x /usr/sbin/smtp-sink ] ||
  { echo "compare-dkim-drain: smtp-sink missing (scripts/install-deps)" >&2; exit 2; }
export PATH="$PATH:/usr/sbin"

readonly count=1000 runs=3
# Every step is bounded, so a stuck peer ends the run instead of hanging it.
readonly step_limit=120

work="$(mktemp -d)"
sink_pid=""
cleanup() {
  [ -n "$sink_pid" ] && kill "$sink_pid" 2>/dev/null && wait "$sink_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

bench_name=compare-dkim-drain
source "$here/loopback-peers.sh"
port="$(bench_free_port)"
bench_start_sink "$port" "$work/sink.log"

declare -A rates
for run in $(seq "$runs"); do
  for kind in unsigned rsa ed25519; do
    args=()
    [ "$kind" = unsigned ] || args=(--dkim "$kind")
    line="$(timeout "$step_limit" "$drain" "$port" "$count" "$step_limit" "${args[@]}")"
    rate="$(sed -E 's/.*: ([0-9.]+) msg\/s$/\1/' <<<"$line")"
    rates[$kind]+="$rate "
    echo "run $run $kind: $rate msg/s"
  done
done

/usr/bin/python3 - "${rates[unsigned]}" "${rates[rsa]}" "${rates[ed25519]}" <<'PY'
import statistics, sys
unsigned, rsa, ed = (statistics.median(float(r) for r in arg.split()) for arg in sys.argv[1:])
print(f"median unsigned {unsigned:.0f} msg/s")
for name, rate in (("rsa-sha256 2048", rsa), ("ed25519-sha256", ed)):
    cost = (1 / rate - 1 / unsigned) * 1e6
    print(f"median {name} {rate:.0f} msg/s: {rate / unsigned:.2f}x unsigned, {cost:.0f} us per message")
PY
