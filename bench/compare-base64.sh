#!/usr/bin/env bash
# Base64 with line breaks, ours against coreutils' base64 (which breaks at 76
# characters too), on the same 200 MB of random bytes, in one run:
#
#     bench/compare-base64.sh [BUILD_DIR]     (default: build/release)
#
# Each program encodes the file to /dev/null; the best of three runs counts.
# Prints MB/s for both and the ratio ours / coreutils. Also checks that both
# produce the same characters (line ends differ: CR LF here, LF there).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../build/release}"
ours="$build/bin/base64_file"
[ -x "$ours" ] || { echo "compare-base64: $ours not built (cmake --build $build --target base64_file)" >&2; exit 2; }
command -v base64 >/dev/null || { echo "compare-base64: coreutils base64 missing" >&2; exit 2; }

readonly size_mb=200 runs=3
# A run that takes longer than this is stuck, not slow.
readonly run_limit=120

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
input="$work/input.bin"
head -c "$((size_mb * 1000 * 1000))" /dev/urandom >"$input"

# Best wall time in seconds of `runs` runs of the command, output discarded.
best_seconds() {
  local best="" start end elapsed
  for _ in $(seq "$runs"); do
    start=$(date +%s.%N)
    timeout "$run_limit" "$@" >/dev/null
    end=$(date +%s.%N)
    elapsed=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
    if [ -z "$best" ] || awk -v e="$elapsed" -v b="$best" 'BEGIN { exit !(e < b) }'; then best=$elapsed; fi
  done
  echo "$best"
}

# Warm the page cache so that both read from memory.
cat "$input" >/dev/null

if ! cmp -s <(timeout "$run_limit" "$ours" "$input" | tr -d '\r\n') \
            <(timeout "$run_limit" base64 -w 76 "$input" | tr -d '\n'); then
  echo "compare-base64: the two encodings differ" >&2
  exit 1
fi

ours_s=$(best_seconds "$ours" "$input")
coreutils_s=$(best_seconds base64 -w 76 "$input")
awk -v mb="$size_mb" -v ours="$ours_s" -v ref="$coreutils_s" 'BEGIN {
  printf "input          %d MB\n", mb
  printf "mailagent      %8.1f MB/s  (%.3f s)\n", mb / ours, ours
  printf "coreutils      %8.1f MB/s  (%.3f s)\n", mb / ref, ref
  printf "ratio          %8.2f x\n", ref / ours
}'
