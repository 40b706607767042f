# What the benchmark scripts share, sourced by them: a free loopback port,
# the wait for a peer to listen, and Postfix's smtp-sink. A script that
# sources this sets `bench_name` (for its messages) first.

bench_free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Returns once something listens on 127.0.0.1:PORT; ends the script, saying
# so, when nothing does within ten seconds.
bench_wait_listening() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "$bench_name: nothing listens on port $1" >&2
  exit 1
}

# smtp-sink on 127.0.0.1:PORT with its output in LOG, as a user it may run
# as; its pid in sink_pid once it listens.
bench_start_sink() {
  local sink_user="nobody"
  [ "$(id -u)" -eq 0 ] || sink_user="$(id -un)"
  smtp-sink -u "$sink_user" "127.0.0.1:$1" 1024 >"$2" 2>&1 &
  sink_pid=$!
  bench_wait_listening "$1"
}
