#!/usr/bin/env bash
# A batch of small messages end to end, three senders to the same Postfix
# smtp-sink on 127.0.0.1, in alternating rounds of one run:
#   mailhost     `mailhost send --batch` of COUNT messages, "Connections" 4
#   smtp-source  `smtp-source -s 4 -d -m COUNT`, the same size of body
#   postfix      a private Postfix instance (its own configuration, queue and
#                log in a temporary folder, no listener, no system service)
#                relaying to the sink, fed by its own sendmail one message at
#                a time, as a script would feed it
# Each is timed from the start of its command (the first submission) to the
# moment the sink has counted the last of its messages.
#
#     bench/compare-batch.sh [BUILD_DIR] [COUNT] [ROUNDS]   (default: build/release 10000 3)
#
# Prints every round, the medians, and mailhost's rate over each anchor's.
# Postfix needs root (it drops to its own users); without it that column is
# left out. Nothing leaves the loopback; every wait has a time limit.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../build/release}"
count="${2:-10000}"
rounds="${3:-3}"
mailhost="$build/bin/mailhost"
[ -x "$mailhost" ] || { echo "compare-batch: $mailhost not built" >&2; exit 2; }
export PATH="$PATH:/usr/sbin"
for tool in smtp-sink smtp-source; do
  command -v "$tool" >/dev/null || { echo "compare-batch: $tool missing (scripts/install-deps)" >&2; exit 2; }
done

readonly step_limit=600
readonly body='A small message of a few words, the same for every sender.'
readonly connections=4

work="$(mktemp -d)"
clock_pid=""
postfix_conf=""
cleanup() {
  [ -n "$postfix_conf" ] && postfix -c "$postfix_conf" stop >/dev/null 2>&1 || true
  [ -n "$clock_pid" ] && kill "$clock_pid" 2>/dev/null && wait "$clock_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

bench_name=compare-batch
source "$here/loopback-peers.sh"

# The sink and its clock.
port="$(bench_free_port)"
mkfifo "$work/ask" "$work/answer"
sink_user="nobody"
[ "$(id -u)" -eq 0 ] || sink_user="$(id -un)"
/usr/bin/python3 "$here/sink_clock.py" "$port" "$work" "$sink_user" &
clock_pid=$!
bench_wait_listening "$port"

sink_ask() { echo "$*" >"$work/ask"; local reply; read -r reply <"$work/answer"; echo "$reply"; }
sink_count() { sink_ask count; }
# The wall time at which the sink held COUNT messages; ends the script when
# it does not within the step's limit.
sink_time_of() {
  local at
  at="$(sink_ask "$1" "$step_limit")"
  [ "$at" != timeout ] || { echo "compare-batch: the sink never counted $1 messages" >&2; exit 1; }
  echo "$at"
}
rate() { /usr/bin/python3 -c 'import sys; n,a,b=sys.argv[1:]; print("%.0f" % (int(n)/(float(b)-float(a))))' "$@"; }

# The batch, and the same message for Postfix's sendmail.
/usr/bin/python3 - "$work/batch.jsonl" "$count" "$body" <<'PY'
import json, sys
path, count, body = sys.argv[1], int(sys.argv[2]), sys.argv[3]
with open(path, "w") as out:
    for n in range(count):
        out.write(json.dumps({"to": "receiver@example.test", "subject": "batch %d" % n, "body": body}) + "\n")
PY
printf 'From: bench@example.test\nTo: receiver@example.test\nSubject: batch\n\n%s\n' "$body" >"$work/message.eml"

export XDG_CONFIG_HOME="$work/config"
"$mailhost" settings set "Use Send Mailer" true
"$mailhost" settings set "Server Name" 127.0.0.1
"$mailhost" settings set "Server Port" "$port"
"$mailhost" settings set "Send Mail From" bench@example.test
"$mailhost" settings set Connections "$connections"

# Prints "RATE WALL_SECONDS": the rate to the sink's last message, and the
# command's own time.
run_mailhost() {
  local round="$1" base start finished
  base="$(sink_count)"
  # Each round starts from an empty queue.
  start="$EPOCHREALTIME"
  XDG_STATE_HOME="$work/state-$round" timeout "$step_limit" \
    "$mailhost" --quiet send --batch "$work/batch.jsonl" --wait "$step_limit" >"$work/mailhost.out"
  finished="$EPOCHREALTIME"
  echo "$(rate "$count" "$start" "$(sink_time_of $((base + count)))") $(rate "$count" "$start" "$finished")"
}

run_source() {
  local base start finished
  base="$(sink_count)"
  start="$EPOCHREALTIME"
  timeout "$step_limit" smtp-source -s "$connections" -d -m "$count" -l "${#body}" \
    -f bench@example.test -t receiver@example.test "127.0.0.1:$port"
  finished="$EPOCHREALTIME"
  echo "$(rate "$count" "$start" "$(sink_time_of $((base + count)))") $(rate "$count" "$start" "$finished")"
}

# The private Postfix: borrowed from the interoperability suite's set-up,
# with no listener and every message relayed to the sink.
start_postfix() {
  local root="$work/postfix"
  # Postfix's own users must reach its folders.
  chmod 755 "$work"
  mkdir -p "$root/conf" "$root/queue" "$root/data" "$root/log"
  chown postfix:postfix "$root/data"
  : >"$root/log/maillog"
  chown postfix:postfix "$root/log/maillog"
  cat >"$root/conf/main.cf" <<EOF
compatibility_level = 3.6
queue_directory = $root/queue
data_directory = $root/data
maillog_file = $root/log/maillog
maillog_file_prefixes = $root
mail_owner = postfix
setgid_group = postdrop
inet_interfaces = loopback-only
inet_protocols = ipv4
myhostname = relay.example.test
mydomain = example.test
myorigin = example.test
mydestination =
alias_maps =
alias_database =
relayhost = [127.0.0.1]:$port
smtputf8_enable = no
biff = no
EOF
  cat >"$root/conf/master.cf" <<'EOF'
pickup unix n - n 60 1 pickup
cleanup unix n - n - 0 cleanup
qmgr unix n - n 300 1 qmgr
tlsmgr unix - - n 1000? 1 tlsmgr
rewrite unix - - n - - trivial-rewrite
bounce unix - - n - 0 bounce
defer unix - - n - 0 bounce
trace unix - - n - 0 bounce
verify unix - - n - 1 verify
flush unix n - n 1000? 0 flush
proxymap unix - - n - - proxymap
smtp unix - - n - - smtp
showq unix n - n - - showq
error unix - - n - - error
retry unix - - n - - error
discard unix - - n - - discard
anvil unix - - n - 1 anvil
scache unix - - n - 1 scache
postlog unix-dgram n - n - 1 postlogd
EOF
  timeout 60 postfix -c "$root/conf" start >/dev/null 2>&1 ||
    { echo "compare-batch: the private Postfix did not start: $(tail -3 "$root/log/maillog")" >&2; exit 1; }
  postfix_conf="$root/conf"
}

run_postfix() {
  local base start finished
  base="$(sink_count)"
  start="$EPOCHREALTIME"
  for _ in $(seq "$count"); do
    timeout 10 sendmail -C "$postfix_conf" -f bench@example.test receiver@example.test <"$work/message.eml"
  done
  finished="$EPOCHREALTIME"
  echo "$(rate "$count" "$start" "$(sink_time_of $((base + count)))") $(rate "$count" "$start" "$finished")"
}

with_postfix=false
if [ "$(id -u)" -eq 0 ] && command -v postfix >/dev/null; then
  start_postfix
  with_postfix=true
else
  echo "compare-batch: not root, so no private Postfix" >&2
fi

printf '%-6s %-12s %12s %14s\n' round sender "to the sink" "command ends"
ours=() sources=() postfixes=()
for round in $(seq "$rounds"); do
  read -r to_sink own <<<"$(run_mailhost "$round")"
  printf '%-6s %-12s %8s msg/s %8s msg/s\n' "$round" mailhost "$to_sink" "$own"
  ours+=("$to_sink")
  read -r to_sink own <<<"$(run_source)"
  printf '%-6s %-12s %8s msg/s %8s msg/s\n' "$round" smtp-source "$to_sink" "$own"
  sources+=("$to_sink")
  if $with_postfix; then
    read -r to_sink own <<<"$(run_postfix)"
    printf '%-6s %-12s %8s msg/s %8s msg/s   (the second: the last sendmail returned)\n' \
      "$round" postfix "$to_sink" "$own"
    postfixes+=("$to_sink")
  fi
done

/usr/bin/python3 - "$count" "${ours[*]}" "${sources[*]}" "${postfixes[*]:-}" <<'PY'
import statistics, sys
count = sys.argv[1]
ours, sources = [float(x) for x in sys.argv[2].split()], [float(x) for x in sys.argv[3].split()]
postfixes = [float(x) for x in sys.argv[4].split()]
mine, source = statistics.median(ours), statistics.median(sources)
print("\n%s messages, medians to the sink's last message:" % count)
print("  mailhost send --batch   %8.0f msg/s" % mine)
print("  smtp-source -s 4 -d     %8.0f msg/s   mailhost %.2fx" % (source, mine / source))
if postfixes:
    postfix = statistics.median(postfixes)
    print("  private Postfix         %8.0f msg/s   mailhost %.2fx" % (postfix, mine / postfix))
PY
