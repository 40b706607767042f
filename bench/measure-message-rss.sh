#!/usr/bin/env bash
# Peak resident memory of composing a message with one large attachment as
# it is sent (read and encoded a chunk at a time), against the attachment's
# size:
#
#     bench/measure-message-rss.sh [BUILD_DIR] [SIZE_MB]   (default: build/release, 100)
#
# Prints the peak resident set reported by /usr/bin/time -v and its ratio to
# the attachment's size.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../build/release}"
size_mb="${2:-100}"
driver="$build/bin/message_rss"
[ -x "$driver" ] || { echo "measure-message-rss: $driver not built (cmake --build $build --target message_rss)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "measure-message-rss: /usr/bin/time missing (scripts/install-deps)" >&2; exit 2; }

# Composing 100 MB takes well under a second; this bounds a stuck run.
readonly run_limit=120

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
input="$work/attachment.bin"
head -c "$((size_mb * 1000 * 1000))" /dev/urandom >"$input"

timeout "$run_limit" /usr/bin/time -v "$driver" "$input" 2>"$work/time.txt"
peak_kb=$(awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }' "$work/time.txt")
attachment_kb=$(( $(stat -c %s "$input") / 1024 ))
printf 'attachment     %d kB\n' "$attachment_kb"
printf 'peak RSS       %d kB\n' "$peak_kb"
awk -v peak="$peak_kb" -v size="$attachment_kb" 'BEGIN { printf "ratio          %.2f x the attachment\n", peak / size }'
