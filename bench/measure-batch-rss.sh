#!/usr/bin/env bash
# Peak memory of `mailhost send --batch` against the size of the batch, in
# one run: a batch of SIZE_MB (default 400) of 4 KB messages delivered to
# Postfix's smtp-sink on 127.0.0.1, beside the same batch's file size as the
# anchor. A batch read as a stream needs far less than its size.
#
#     bench/measure-batch-rss.sh [BUILD_DIR] [SIZE_MB]   (default: build/release 400)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../build/release}"
size_mb="${2:-400}"
mailhost="$build/bin/mailhost"
[ -x "$mailhost" ] || { echo "measure-batch-rss: $mailhost not built" >&2; exit 2; }
export PATH="$PATH:/usr/sbin"
command -v smtp-sink >/dev/null || { echo "measure-batch-rss: smtp-sink missing (scripts/install-deps)" >&2; exit 2; }
readonly step_limit=900

work="$(mktemp -d)"
sink_pid=""
cleanup() {
  [ -n "$sink_pid" ] && kill "$sink_pid" 2>/dev/null && wait "$sink_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

bench_name=measure-batch-rss
source "$here/loopback-peers.sh"
port="$(bench_free_port)"
bench_start_sink "$port" "$work/sink.log"

/usr/bin/python3 - "$work/batch.jsonl" "$size_mb" <<'PY'
import json, sys
path, size = sys.argv[1], int(sys.argv[2]) * 1000 * 1000
body = ("x" * 76 + "\n") * 52
with open(path, "w") as out:
    written, n = 0, 0
    while written < size:
        line = json.dumps({"to": "r@example.test", "subject": "batch %d" % n, "body": body}) + "\n"
        out.write(line)
        written += len(line)
        n += 1
PY

export XDG_CONFIG_HOME="$work/config"
"$mailhost" settings set "Use Send Mailer" true
"$mailhost" settings set "Server Name" 127.0.0.1
"$mailhost" settings set "Server Port" "$port"
messages="$(wc -l <"$work/batch.jsonl")"
bytes="$(stat -c %s "$work/batch.jsonl")"
/usr/bin/time -f '%M %e' -o "$work/time" timeout "$step_limit" \
  "$mailhost" --quiet send --batch "$work/batch.jsonl" --wait "$step_limit" >"$work/summary"
read -r peak_kb seconds <"$work/time"
echo "batch: $messages messages, $((bytes / 1000000)) MB"
echo "mailhost: $(cat "$work/summary" | head -1) in ${seconds} s, peak RSS $((peak_kb / 1024)) MiB"
