#!/usr/bin/env bash
# How long a sendmail takes to return, 100 calls each, interleaved in one run
# against the same local sink (Postfix's smtp-sink on 127.0.0.1):
#   mailhost sendmail   queues durably, a detached runner delivers
#   msmtp               delivers before it returns
#   msmtpq              msmtp behind its queue script (connection test off)
# and, with the sink stopped, `mailhost sendmail` and msmtpq once more (a
# server that is down: both queue).
#
#     bench/compare-sendmail.sh [BUILD_DIR]     (default: build/release)
#
# Prints median and 90th percentile in milliseconds. Nothing leaves the loopback.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../build/release}"
mailhost="$build/bin/mailhost"
msmtpq=/usr/libexec/msmtp/msmtpq/msmtpq
[ -x "$mailhost" ] || { echo "compare-sendmail: $mailhost not built" >&2; exit 2; }
[ -x "$msmtpq" ] || { echo "compare-sendmail: $msmtpq missing (scripts/install-deps: msmtp)" >&2; exit 2; }
for tool in smtp-sink msmtp; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "compare-sendmail: $tool missing (scripts/install-deps)" >&2; exit 2; }
done
export PATH="$PATH:/usr/sbin"
readonly calls=${CALLS:-100}

work="$(mktemp -d)"
sink_pid=""
stop_sink() {
  if [ -n "$sink_pid" ]; then kill "$sink_pid" 2>/dev/null || true; wait "$sink_pid" 2>/dev/null || true; fi
  sink_pid=""
}
cleanup() {
  stop_sink
  # The runner holds its lock until its flush ends; wait for it, bounded.
  timeout 120 flock "$work/state/mailagent/runner.lock" true 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

bench_name=compare-sendmail
source "$here/loopback-peers.sh"
port="$(bench_free_port)"
start_sink() { bench_start_sink "$port" "$work/sink.log"; }
start_sink

export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state"
mkdir -p "$HOME" "$work/msmtpq"
"$mailhost" settings set "Use Send Mailer" true
"$mailhost" settings set "Server Name" 127.0.0.1
"$mailhost" settings set "Server Port" "$port"
"$mailhost" settings set "Send Mail From" bench@example.test
printf 'account default\nhost 127.0.0.1\nport %s\nauth off\ntls off\nfrom bench@example.test\n' "$port" \
  >"$HOME/.msmtprc"
chmod 600 "$HOME/.msmtprc"
printf 'From: Bench <bench@example.test>\nTo: receiver@example.test\nSubject: Return time\n\nA small message.\n' \
  >"$work/message.eml"

export MSMTPQ_Q="$work/msmtpq" MSMTPQ_LOG="$work/msmtpq.log" EMAIL_CONN_TEST=x EMAIL_QUEUE_QUIET=t

measure() {
  /usr/bin/python3 - "$calls" "$work/message.eml" "$@" <<'PY'
import statistics, subprocess, sys, threading, time
calls, message, *tools = sys.argv[1:]
commands = {name: command.split("\x1f") for name, command in (t.split("=", 1) for t in tools)}
times = {name: [] for name in commands}
data = open(message, "rb").read()
for _ in range(int(calls)):
    for name, argv in commands.items():
        # A blocking wait: one with a time limit polls in doubling steps and
        # rounds every time up to one of them; a timer ends a stuck call.
        start = time.perf_counter()
        child = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        stuck = threading.Timer(30, child.kill)
        stuck.start()
        child.stdin.write(data)
        child.stdin.close()
        status = child.wait()
        times[name].append((time.perf_counter() - start) * 1000)
        stuck.cancel()
        if status != 0:
            sys.exit(f"{name} exited {status}")
for name, values in times.items():
    values.sort()
    print(f"{name:28s} median {statistics.median(values):7.2f} ms   p90 {values[int(len(values) * 0.9)]:7.2f} ms")
PY
}
sep=$'\x1f'
echo "server up ($calls calls each, interleaved):"
measure "mailhost sendmail=$mailhost${sep}sendmail${sep}-i${sep}receiver@example.test" \
        "msmtp=msmtp${sep}-i${sep}receiver@example.test" \
        "msmtpq=$msmtpq${sep}-i${sep}receiver@example.test"
stop_sink
echo "server down ($calls calls each, interleaved):"
measure "mailhost sendmail=$mailhost${sep}sendmail${sep}-i${sep}receiver@example.test" \
        "msmtpq=$msmtpq${sep}-i${sep}receiver@example.test"
