#!/usr/bin/env bash
# A 6.5 MB upload to POST /requirements/import, timed by curl on loopback,
# against the Linux program and the Windows program under Wine in one run:
#   bench/upload_wine.sh LINUX_VESKAPP WINDOWS_VESKAPP_EXE [RUNS]
# The body is not JSON, so the handler refuses it at its first byte and the
# figure is the time to take the body off the socket. Prints the median and
# the fastest of RUNS (default 7) for each program.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
linux_exe=$(realpath "$1")
windows_exe=$(realpath "$2")
runs=${3:-7}

work=$(mktemp -d /tmp/vesk-upload-bench.XXXXXX)
wine_prefix=$(dirname "$windows_exe")/wineprefix-bench
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  sleep 1
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  WINEPREFIX=$wine_prefix wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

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
  echo "upload_wine.sh: $* did not answer /health" >&2
  exit 1
}

head -c 6500000 /dev/zero | tr '\0' 'x' >"$work/body"
lin_port=$(start "$work/linux" "$linux_exe")
win_port=$(start "$work/windows" "$repo/cmake/wine-run" "$wine_prefix" "$windows_exe")

times() {  # times PORT: one line of seconds per run
  for _ in $(seq "$runs"); do
    curl -sS -o /dev/null -w '%{time_total}\n' -H 'Expect:' --data-binary "@$work/body" \
      "http://127.0.0.1:$1/requirements/import"
  done
}
summary() {  # summary NAME: median and fastest of the lines on stdin
  sort -n | awk -v name="$1" '{ t[NR] = $1 } END { printf "%-22s median %.3f s  fastest %.3f s\n", name, t[int((NR + 1) / 2)], t[1] }'
}
times "$lin_port" >/dev/null  # warm both before timing
times "$win_port" >/dev/null
times "$lin_port" | summary "Linux program"
times "$win_port" | summary "Windows program (Wine)"
