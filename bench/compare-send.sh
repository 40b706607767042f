#!/usr/bin/env bash
# Sending one message: our SMTP client next to curl, each as a whole process,
# against the same local sink and with the same composed message:
#   1 KB          plain SMTP to Postfix's smtp-sink
#   10 MB         the same with a 10 MB attachment
#   1 KB TLS      STARTTLS to aiosmtpd with a throw-away CA (curl --ssl-reqd)
#   mailhost      `mailhost send` of both messages through the plug-in, the
#                 small one also beside messages waiting in the queue for
#                 their retry, and the peak memory of the process with a
#                 10 MiB and a 100 MiB attachment beside curl's
# and the in-process wall time of one small message, plain and through
# STARTTLS (send_inprocess).
#
#     bench/compare-send.sh [BUILD_DIR]     (default: build/release)
#
# Prints the median wall time of each and our time over curl's. Nothing
# leaves the loopback; every step has a time limit.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../build/release}"
driver="$build/bin/send_driver"
inprocess="$build/bin/send_inprocess"
mailhost="$build/bin/mailhost"
for program in "$driver" "$inprocess"; do
  [ -x "$program" ] || { echo "compare-send: $program not built (cmake --build $build --target send_driver send_inprocess)" >&2; exit 2; }
done
export PATH="$PATH:/usr/sbin"
for tool in smtp-sink curl openssl; do
  command -v "$tool" >/dev/null || { echo "compare-send: $tool missing (scripts/install-deps)" >&2; exit 2; }
done

readonly small_runs=30 large_runs=7 mailhost_runs=15 rss_runs=3
# Messages already in the queue, waiting for their retry, in the row that has them.
readonly waiting_messages="${COMPARE_SEND_WAITING:-10}"
# A run that takes longer than this is stuck, not slow.
readonly run_limit=60

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

bench_name=compare-send
source "$here/loopback-peers.sh"

wait_for_port() {
  /usr/bin/python3 - "$1" <<'PY'
import socket, sys, time
deadline = time.monotonic() + 10
while time.monotonic() < deadline:
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.05)
sys.exit("compare-send: nothing listens on port %s" % sys.argv[1])
PY
}

# median_seconds RUNS COMMAND...: the median wall time of RUNS runs; every
# run must succeed. The wait for each blocks: Python's wait with a time
# limit polls in doubling steps, and so rounds every time up to one of
# them (16, 32, 64 ms); a timer ends a stuck run instead.
median_seconds() {
  /usr/bin/python3 - "$run_limit" "$@" <<'PY'
import statistics, subprocess, sys, threading, time
limit, runs, command = float(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
times = []
for _ in range(runs):
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    stuck = threading.Timer(limit, child.kill)
    stuck.start()
    status = child.wait()
    times.append(time.perf_counter() - start)
    stuck.cancel()
    if status != 0:
        sys.exit("%s failed or did not end within %d s" % (command[0], limit))
print("%.4f" % statistics.median(times))
PY
}

# median_peak_kb RUNS COMMAND...: the median of the peak resident set (kB)
# of RUNS runs, from the kernel's account of the finished child.
median_peak_kb() {
  /usr/bin/python3 - "$run_limit" "$@" <<'PY'
import os, statistics, subprocess, sys, threading
limit, runs, command = float(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
peaks = []
for _ in range(runs):
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    stuck = threading.Timer(limit, child.kill)
    stuck.start()
    _, status, usage = os.wait4(child.pid, 0)
    stuck.cancel()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("%s failed or did not end within %d s" % (command[0], limit))
    peaks.append(usage.ru_maxrss)
print(int(statistics.median(peaks)))
PY
}

row() {  # row NAME OURS CURL
  /usr/bin/python3 -c 'import sys; n,o,c=sys.argv[1],float(sys.argv[2]),float(sys.argv[3]); print("%-14s %9.4f s %9.4f s %7.2fx" % (n,o,c,o/c))' "$@"
}

# The sink and the messages.
sink_port="$(bench_free_port)"
# smtp-sink refuses to run as root without a user to become.
sink_user=()
[ "$(id -u)" -eq 0 ] && sink_user=(-u nobody)
smtp-sink "${sink_user[@]}" "127.0.0.1:$sink_port" 100 >/dev/null 2>&1 &
pids+=("$!")
wait_for_port "$sink_port"

head -c 1000 /dev/zero | tr '\0' 'x' | fold -w 72 > "$work/body.txt"
head -c $((10 * 1024 * 1024)) /dev/urandom > "$work/attachment.bin"
common=(--from from@example.org --to to@example.org --subject "Bench" --body-file "$work/body.txt")
"$driver" --server 127.0.0.1 --port "$sink_port" "${common[@]}" --dump "$work/small.eml"
"$driver" --server 127.0.0.1 --port "$sink_port" "${common[@]}" --attach "$work/attachment.bin" --dump "$work/large.eml"

curl_send() {  # curl_send URL FILE [curl options]
  local url="$1" file="$2"; shift 2
  echo curl -sS --max-time "$run_limit" --url "$url" --mail-from from@example.org \
    --mail-rcpt to@example.org --upload-file "$file" "$@"
}

printf '%-14s %11s %11s %8s\n' "message" "ours" "curl" "ratio"
ours="$(median_seconds $small_runs "$driver" --server 127.0.0.1 --port "$sink_port" "${common[@]}")"
theirs="$(median_seconds $small_runs $(curl_send "smtp://127.0.0.1:$sink_port" "$work/small.eml"))"
row "1 KB" "$ours" "$theirs"

ours="$(median_seconds $large_runs "$driver" --server 127.0.0.1 --port "$sink_port" "${common[@]}" --attach "$work/attachment.bin")"
theirs="$(median_seconds $large_runs $(curl_send "smtp://127.0.0.1:$sink_port" "$work/large.eml"))"
row "10 MB" "$ours" "$theirs"

# STARTTLS: aiosmtpd with a certificate for localhost from a CA made here.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -keyout "$work/ca.key" -out "$work/ca.pem" -subj "/CN=compare-send CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$work/server.key" -out "$work/server.csr" -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > "$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 1 -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null
/usr/bin/python3 "$here/../tests/fixtures/aiosmtpd_server.py" --out-dir "$work/tls-mail" \
  --tls starttls --tls-cert "$work/server.pem" --tls-key "$work/server.key" > "$work/tls.ready" &
pids+=("$!")
for _ in $(seq 100); do grep -q READY "$work/tls.ready" 2>/dev/null && break; sleep 0.1; done
tls_port="$(awk '/READY/ {print $2}' "$work/tls.ready")"
[ -n "$tls_port" ] || { echo "compare-send: aiosmtpd with STARTTLS did not start" >&2; exit 1; }
ours="$(SSL_CERT_FILE="$work/ca.pem" median_seconds $small_runs "$driver" --server localhost --port "$tls_port" "${common[@]}")"
theirs="$(median_seconds $small_runs $(curl_send "smtp://localhost:$tls_port" "$work/small.eml" --ssl-reqd --cacert "$work/ca.pem"))"
row "1 KB TLS" "$ours" "$theirs"

# mailhost: the plug-in's whole road, spool to delivered, in a fresh settings store.
if [ -x "$mailhost" ]; then
  export XDG_CONFIG_HOME="$work/config"
  export XDG_STATE_HOME="$work/state"
  "$mailhost" settings set "Server Name" 127.0.0.1 >/dev/null
  "$mailhost" settings set "Server Port" "$sink_port" >/dev/null
  "$mailhost" settings set "Use Send Mailer" true >/dev/null
  send_small=("$mailhost" --log "$work/mailhost.log" send --wait 30
    --from from@example.org --to to@example.org --subject Bench --body-file "$work/body.txt")
  send_large=("$mailhost" --log "$work/mailhost.log" send --wait 60
    --from from@example.org --to to@example.org --subject Bench --body-file "$work/body.txt")
  ours="$(median_seconds $mailhost_runs "${send_small[@]}")"
  theirs="$(median_seconds $mailhost_runs $(curl_send "smtp://127.0.0.1:$sink_port" "$work/small.eml"))"
  row "mailhost 1 KB" "$ours" "$theirs"

  # The same beside messages that wait for their retry: each was tried once
  # against a port nobody listens on, so none is due during the runs.
  waiting_state="$work/state-waiting"
  closed_port="$(bench_free_port)"
  "$mailhost" settings set "Server Port" "$closed_port" >/dev/null
  /usr/bin/python3 -c 'import json, sys
for n in range(int(sys.argv[1])):
    print(json.dumps({"to": "to@example.org", "from": "from@example.org", "subject": "waits %d" % n, "body": "x"}))' \
    "$waiting_messages" >"$work/waiting.jsonl"
  XDG_STATE_HOME="$waiting_state" "$mailhost" --quiet send --batch "$work/waiting.jsonl" --wait 3 \
    >/dev/null 2>&1 || true
  "$mailhost" settings set "Server Port" "$sink_port" >/dev/null
  untried="$(XDG_STATE_HOME="$waiting_state" "$mailhost" --quiet queue --json |
    /usr/bin/python3 -c 'import json, sys; q = json.load(sys.stdin); print(sum(1 for m in q if m["attempts"] == 0), len(q))')"
  [ "${untried%% *}" = 0 ] && [ "${untried##* }" = "$waiting_messages" ] ||
    echo "compare-send: of the waiting messages (untried, all) $untried: the row below is not the one it names" >&2
  ours="$(XDG_STATE_HOME="$waiting_state" median_seconds $mailhost_runs "${send_small[@]}")"
  theirs="$(median_seconds $mailhost_runs $(curl_send "smtp://127.0.0.1:$sink_port" "$work/small.eml"))"
  row "1 KB, $waiting_messages wait" "$ours" "$theirs"

  ours="$(median_seconds $mailhost_runs "${send_large[@]}" --attach "$work/attachment.bin")"
  theirs="$(median_seconds $mailhost_runs $(curl_send "smtp://127.0.0.1:$sink_port" "$work/large.eml"))"
  row "mailhost 10 MB" "$ours" "$theirs"

  # Peak memory of the whole process: 10 MiB and 100 MiB attachments, with
  # no size limit of the agent's own in the way.
  "$mailhost" settings set "Maximum Message Size" 0 >/dev/null
  head -c $((100 * 1024 * 1024)) /dev/urandom > "$work/attachment-100.bin"
  "$driver" --server 127.0.0.1 --port "$sink_port" "${common[@]}" --attach "$work/attachment-100.bin" \
    --dump "$work/large-100.eml"
  echo
  printf '%-14s %11s %11s\n' "peak RSS" "mailhost" "curl"
  for size in 10 100; do
    attachment="$work/attachment.bin" message="$work/large.eml"
    [ "$size" = 100 ] && attachment="$work/attachment-100.bin" message="$work/large-100.eml"
    ours="$(median_peak_kb $rss_runs "${send_large[@]}" --attach "$attachment")"
    theirs="$(median_peak_kb $rss_runs $(curl_send "smtp://127.0.0.1:$sink_port" "$message"))"
    awk -v n="$size MiB" -v o="$ours" -v c="$theirs" 'BEGIN { printf "%-14s %7.1f MiB %7.1f MiB\n", n, o / 1024, c / 1024 }'
  done
  rm -f "$work/attachment-100.bin" "$work/large-100.eml"
fi

echo
MAILAGENT_BENCH_SINK_PORT="$sink_port" MAILAGENT_BENCH_TLS_PORT="$tls_port" \
  SSL_CERT_FILE="$work/ca.pem" timeout "$run_limit" "$inprocess" --benchmark_min_time=1
