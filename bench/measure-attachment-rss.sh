#!/usr/bin/env bash
# Peak resident memory and wall time of sending one message with a large
# attachment, as whole processes next to curl, to Postfix's smtp-sink:
#   mailhost      `mailhost send --attach` through the plug-in
#   send_driver   the SMTP client alone in a process of its own
#   curl          the same composed message with --upload-file
# for each size in MiB (default 10 and 100). The attachment is read and
# encoded as it is sent, so the peak should not grow with its size.
#
#     bench/measure-attachment-rss.sh [BUILD_DIR] [SIZE_MIB...]   (default: build/release, 10 100)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../build/release}"
shift || true
sizes=("$@")
[ "${#sizes[@]}" -gt 0 ] || sizes=(10 100)
driver="$build/bin/send_driver"
mailhost="$build/bin/mailhost"
for program in "$driver" "$mailhost"; do
  [ -x "$program" ] || { echo "measure-attachment-rss: $program not built (cmake --build $build --target send_driver mailhost mailagent)" >&2; exit 2; }
done
export PATH="$PATH:/usr/sbin"
for tool in smtp-sink curl /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "measure-attachment-rss: $tool missing (scripts/install-deps)" >&2; exit 2; }
done

readonly runs=9
# A send of 100 MiB over loopback takes about a second; this bounds a stuck one.
readonly run_limit=120

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

bench_name=measure-attachment-rss
source "$here/loopback-peers.sh"

sink_port="$(bench_free_port)"
sink_user=()
[ "$(id -u)" -eq 0 ] && sink_user=(-u nobody)
smtp-sink "${sink_user[@]}" "127.0.0.1:$sink_port" 100 >/dev/null 2>&1 &
pids+=("$!")
bench_wait_listening "$sink_port"

export XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state"
"$mailhost" settings set "Server Name" 127.0.0.1 >/dev/null
"$mailhost" settings set "Server Port" "$sink_port" >/dev/null
"$mailhost" settings set "Use Send Mailer" true >/dev/null
# The default limit (25 MiB) would refuse the larger sizes at Spool.
"$mailhost" settings set "Maximum Message Size" 0 >/dev/null
echo "See the attachment." > "$work/body.txt"
common=(--from from@example.org --to to@example.org --subject Bench --body-file "$work/body.txt")

# run_once NAME COMMAND...: one run, its wall time and peak RSS appended
# to NAME's records; it must succeed.
run_once() {
  local name="$1"; shift
  local start end
  start=$(date +%s.%N)
  timeout "$run_limit" /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc >> "$work/$name.times"
  tail -n 1 "$work/rss" >> "$work/$name.rss"
}

# report NAME: the median wall time and the largest peak RSS of its runs.
report() {
  local median peak
  median=$(sort -n "$work/$1.times" | sed -n "$(( (runs + 1) / 2 ))p")
  peak=$(sort -n "$work/$1.rss" | tail -n 1)
  printf '%-12s %6d MiB  peak RSS %7.1f MiB  median %8.4f s\n' "$1" "$size" "$(echo "$peak / 1024" | bc -l)" "$median"
}

for size in "${sizes[@]}"; do
  head -c "$((size * 1024 * 1024))" /dev/urandom > "$work/attachment.bin"
  "$driver" --server 127.0.0.1 --port "$sink_port" "${common[@]}" --attach "$work/attachment.bin" --dump "$work/message.eml"
  rm -f "$work"/*.times "$work"/*.rss
  # The three take turns, so that a change in the machine's load falls on all.
  for _ in $(seq "$runs"); do
    run_once mailhost "$mailhost" --log "$work/mailhost.log" send --wait 60 "${common[@]}" --attach "$work/attachment.bin"
    run_once send_driver "$driver" --server 127.0.0.1 --port "$sink_port" "${common[@]}" --attach "$work/attachment.bin"
    run_once curl curl -sS --max-time "$run_limit" --url "smtp://127.0.0.1:$sink_port" --mail-from from@example.org \
      --mail-rcpt to@example.org --upload-file "$work/message.eml"
  done
  for name in mailhost send_driver curl; do report "$name"; done
  rm -f "$work/attachment.bin" "$work/message.eml"
done
