# What the benchmarks that time the Linux program beside the Windows program
# under Wine share; sourced after `set -euo pipefail`:
#   source "$here/wine_pair.sh" NAME LINUX_VESKAPP WINDOWS_VESKAPP_EXE
# Sets linux_exe, windows_exe, work (a folder cleared away at exit) and
# wine_prefix, and gives start, which starts a program in a folder of its own
# on a free loopback port and prints the port once /health answers.
bench_name=$1
linux_exe=$(realpath "$2")
windows_exe=$(realpath "$3")

work=$(mktemp -d "/tmp/vesk-${bench_name%.sh}.XXXXXX")
wine_prefix=$(dirname "$windows_exe")/wineprefix-bench
pids=()
end_pair() {
  local pid
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  sleep 1
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  WINEPREFIX=$wine_prefix wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap end_pair EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start() {  # start DIR PROGRAM...: prints the port
  local dir=$1 port
  shift
  port=$(free_port)
  mkdir -p "$dir"
  (cd "$dir" && exec "$@" -listen-addr "127.0.0.1:$port" -update-check=false -sqlite-path bench.db \
     >"$dir/out.log" 2>"$dir/err.log") &
  pids+=("$!")
  for _ in $(seq 600); do
    curl -fsS --max-time 2 -o /dev/null "http://127.0.0.1:$port/health" 2>/dev/null && { echo "$port"; return 0; }
    sleep 0.1
  done
  echo "$bench_name: $* did not answer /health" >&2
  exit 1
}
