#!/usr/bin/env bash
# The agent against a distant server, beside Postfix's smtp-source in the same
# run through the same relay (delay_proxy.py adds 25 ms each way, 50 ms round
# trip):
#   relay     1,000 messages to smtp-sink through the relay;
#             smtp-source -s 4 -d (four reused sessions) beside it
#   tls       1,000 messages with STARTTLS and AUTH LOGIN to aiosmtpd (a
#             throw-away CA) through the relay; smtp-source -s 4 -d, in plain
#             text and without AUTH, to the same aiosmtpd beside it
#   loopback  10,000 messages straight to smtp-sink; smtp-source -s 4 -d beside it.
#             The agent's figure is the drain of a backlog already in the queue
#             file (the delivery side, as smtp-source has no queue to write);
#             beside it the same 10,000 spooled while they drain, by a host
#             spooling from 1 and from 4 threads (each Spool waits for its fsync)
#
#     bench/compare-distance.sh [BUILD_DIR] [SCENARIO...]   (default: build/release, all three)
#
# RELAY_MESSAGES, TLS_MESSAGES, LOOPBACK_MESSAGES and CONNECTIONS (the agent's
# setting, default 4) change the counts. Prints messages per second for each
# pair. Nothing leaves the loopback.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../build/release}"
[ $# -gt 0 ] && shift
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(relay tls loopback)

drain="$build/bin/agent_drain"
[ -x "$drain" ] || { echo "compare-distance: $drain not built (cmake --build $build --target agent_drain)" >&2; exit 2; }
proxy=""
for candidate in "$here/../../shared/tools/delay_proxy.py" "$here/../shared/tools/delay_proxy.py" \
                 /work/shared/tools/delay_proxy.py; do
  [ -f "$candidate" ] && { proxy="$candidate"; break; }
done
[ -n "$proxy" ] || { echo "compare-distance: delay_proxy.py not found beside the checkout (../shared/tools)" >&2; exit 2; }
export PATH="$PATH:/usr/sbin"
for tool in smtp-sink smtp-source openssl; do
  command -v "$tool" >/dev/null || { echo "compare-distance: $tool missing (scripts/install-deps)" >&2; exit 2; }
done
aiosmtpd_server="$here/../tests/fixtures/aiosmtpd_server.py"

readonly relay_count="${RELAY_MESSAGES:-1000}" tls_count="${TLS_MESSAGES:-1000}"
readonly loopback_count="${LOOPBACK_MESSAGES:-10000}" connections="${CONNECTIONS:-4}"
readonly one_way_ms=25
# Every step is bounded, so a stuck peer ends the run instead of hanging it.
readonly step_limit=900
# The agent's message body, so that smtp-source sends a payload of the same size.
readonly body='A small message of a few words.'
readonly user=bench password=bench-secret

work="$(mktemp -d)"
pids=()
cleanup() {
  local status=$?
  # Each peer is stopped whatever the one before did; set -e must not end the loop.
  for pid in "${pids[@]}"; do { kill "$pid" && wait "$pid"; } 2>/dev/null || true; done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

bench_name=compare-distance
source "$here/loopback-peers.sh"
now() { date +%s.%N; }
rate() { /usr/bin/python3 -c "import sys; n,a,b=sys.argv[1:]; print(f'{int(n)/(float(b)-float(a)):.1f}')" "$@"; }

# Each start_* puts the port it listens on into the variable named first.
start_sink() {
  local port
  port="$(bench_free_port)"
  bench_start_sink "$port" "$work/sink-$port.log"
  pids+=("$sink_pid")
  printf -v "$1" '%s' "$port"
}
start_relay() {
  local port
  port="$(bench_free_port)"
  /usr/bin/python3 "$proxy" "$port" "$2" "$one_way_ms" >"$work/relay-$port.log" 2>&1 &
  pids+=($!)
  bench_wait_listening "$port"
  printf -v "$1" '%s' "$port"
}
start_aiosmtpd() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=Bench CA" \
    -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$work/san.ext"
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -days 1 -extfile "$work/san.ext" -out "$work/server.pem" 2>/dev/null
  local port
  port="$(bench_free_port)"
  /usr/bin/python3 "$aiosmtpd_server" --port "$port" --out-dir "$work/received" \
    --auth "$user:$password" --tls starttls --tls-cert "$work/server.pem" \
    --tls-key "$work/server.key" --pipelining >"$work/aiosmtpd.log" 2>&1 &
  pids+=($!)
  bench_wait_listening "$port"
  printf -v "$1" '%s' "$port"
}

agent_rate() {
  local line
  line="$(timeout "$step_limit" "$drain" "$@")"
  sed -E 's/.*: ([0-9.]+) msg\/s$/\1/' <<<"$line"
}
source_rate() {
  local count="$1" port="$2" start
  start="$(now)"
  timeout "$step_limit" smtp-source -s 4 -d -m "$count" -l "${#body}" \
    -f bench@example.test -t receiver@example.test "127.0.0.1:$port"
  rate "$count" "$start" "$(now)"
}
report() { printf '%-9s agent %8s msg/s   smtp-source -s 4 -d %8s msg/s   (%s messages, Connections %s)\n' "$@"; }

for scenario in "${scenarios[@]}"; do
  case "$scenario" in
  relay)
    start_sink sink
    start_relay relay "$sink"
    agent="$(agent_rate "$relay" "$relay_count" "$step_limit" --connections "$connections")"
    source="$(source_rate "$relay_count" "$relay")"
    report relay "$agent" "$source" "$relay_count" "$connections"
    ;;
  tls)
    start_aiosmtpd server
    start_relay relay "$server"
    agent="$(SSL_CERT_FILE="$work/ca.pem" agent_rate "$relay" "$tls_count" "$step_limit" \
      --connections "$connections" --auth "$user:$password")"
    source="$(source_rate "$tls_count" "$relay")"
    report tls "$agent" "$source" "$tls_count" "$connections"
    ;;
  loopback)
    start_sink sink
    agent="$(agent_rate "$sink" "$loopback_count" "$step_limit" --connections "$connections" --backlog)"
    spooling_1="$(agent_rate "$sink" "$loopback_count" "$step_limit" --connections "$connections")"
    spooling_4="$(agent_rate "$sink" "$loopback_count" "$step_limit" --connections "$connections" \
      --spool-threads 4)"
    source="$(source_rate "$loopback_count" "$sink")"
    report loopback "$agent" "$source" "$loopback_count" "$connections"
    printf '%-9s agent, spooled meanwhile from 1 host thread %8s msg/s, from 4 threads %8s msg/s\n' \
      loopback "$spooling_1" "$spooling_4"
    ;;
  *)
    echo "compare-distance: unknown scenario $scenario (relay, tls, loopback)" >&2
    exit 2
    ;;
  esac
done
