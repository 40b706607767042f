#!/usr/bin/env bash
# The cost of DKIM signing per message, ours beside opendkim-testmsg
# (OpenDKIM's library driven from the command line) on the same messages and
# keys, in one run:
#
#     bench/compare-dkim.sh [BUILD_DIR]     (default: build/release)
#
# Ours: dkim_bench's mean time per signature (Google Benchmark). The anchor
# signs one message per process, so its figure is the mean wall time of
# `runs` signing runs less that of as many runs reading the same message
# unsigned (verify mode finds no signature and asks no DNS): process start
# and message reading are then taken out.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../build/release}"
ours="$build/bin/dkim_bench"
anchor=/usr/sbin/opendkim-testmsg
[ -x "$ours" ] || { echo "compare-dkim: $ours not built (cmake --build $build --target dkim_bench)" >&2; exit 2; }
[ -x "$anchor" ] || { echo "compare-dkim: $anchor missing (Debian package opendkim-tools)" >&2; exit 2; }

readonly runs=200
# A run that takes longer than this is stuck, not slow.
readonly run_limit=60

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$ours" --write-inputs="$work"
"$anchor" -d example.org -s s1 -k "$work/rsa.pem" <"$work/message-1KB.eml" | grep -q '^DKIM-Signature: v=1; a=rsa-sha' ||
  { echo "compare-dkim: $anchor did not sign" >&2; exit 2; }

echo "ours (dkim_bench, mean per signature):"
timeout "$run_limit" "$ours" --benchmark_min_time=0.5 --benchmark_format=console 2>/dev/null | grep '^Sign/'

# Mean microseconds of `runs` runs of the anchor on `message` with `args`.
mean_us() {
  local message="$1"; shift
  local start end
  start=$(date +%s%N)
  for _ in $(seq "$runs"); do
    # The reading runs end with "no signature" by design; signing was checked above.
    timeout "$run_limit" "$anchor" "$@" <"$message" >/dev/null 2>&1 || true
  done
  end=$(date +%s%N)
  echo $(( (end - start) / runs / 1000 ))
}

echo "anchor (opendkim-testmsg, mean per message over $runs runs, process start taken out):"
for size in 1KB 100KB; do
  message="$work/message-$size.eml"
  base=$(mean_us "$message")
  # opendkim-testmsg signs rsa-sha1 with relaxed/simple and has no way to
  # choose another algorithm: the RSA operation is the same, the digest
  # cheaper; no Ed25519 anchor.
  signing=$(mean_us "$message" -d example.org -s s1 -k "$work/rsa.pem")
  echo "  rsa2048 $size: $((signing - base)) us (signing run $signing us, reading run $base us)"
done
