#!/usr/bin/env bash
# Time and peak resident memory of `mailhost sendmail` reading what a caller
# pipes in: 1 GB of zeros (refused at its first byte), a well-formed 300 MB
# message over the default 25 MiB "Maximum Message Size" (refused once the
# limit is passed) and a 20 MB message (queued):
#
#     bench/measure-sendmail-input.sh [BUILD_DIR]   (default: build/release)
#
# Runs against a scratch home whose relay is a closed loopback port, so the
# queued message stays queued; the runner is stopped at the end.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../build/release}"
mailhost="$build/bin/mailhost"
[ -x "$mailhost" ] || { echo "measure-sendmail-input: $mailhost not built" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "measure-sendmail-input: /usr/bin/time missing (scripts/install-deps)" >&2; exit 2; }
readonly run_limit=120

work="$(mktemp -d)"
export XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config" HOME="$work/home"
mkdir -p "$HOME"
cleanup() {
    local lock="$XDG_STATE_HOME/mailagent/runner.lock"
    if [ -s "$lock" ] && ! flock -n "$lock" true; then kill -- -"$(cat "$lock")" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
"$mailhost" settings set "Use Send Mailer" true
"$mailhost" settings set "Server Name" 127.0.0.1
"$mailhost" settings set "Server Port" 1
"$mailhost" settings set "Send Mail From" bench@example.org

# Prints "NAME  STATUS  SECONDS  PEAK_KB" for one run fed by the command in $2.
measure() {
    local name="$1" feed="$2" status=0
    bash -c "$feed" | timeout "$run_limit" /usr/bin/time -v "$mailhost" sendmail -i bob@example.net \
        2>"$work/time.txt" || status=$?
    local seconds peak
    seconds=$(awk '/Elapsed \(wall clock\)/ { n = split($NF, p, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + p[i]; print s }' "$work/time.txt")
    peak=$(awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }' "$work/time.txt")
    printf '%-22s exit %-3s %6.2f s  %7d kB  %s\n' "$name" "$status" "$seconds" "$peak" \
        "$(grep -m1 '^mailhost sendmail' "$work/time.txt" || true)"
}

message() {  # a header and SIZE_MB MB of 77-octet lines
    echo "printf 'From: a@example.org\\nTo: bob@example.net\\nSubject: bench\\n\\n';" \
         "yes $(printf 'x%.0s' $(seq 76)) | head -c $(( $1 * 1000 * 1000 ))"
}

measure "1 GB of zeros" "head -c 1000000000 /dev/zero"
measure "300 MB over the limit" "$(message 300)"
measure "20 MB message" "$(message 20)"
