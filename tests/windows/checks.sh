# What tests/windows/drive.sh, reliability.sh and handover.sh share; sourced
# by each.

# begin_drive NAME LINUX_VESKAPP WINDOWS_VESKAPP_EXE TOOL...: the programs of a
# drive of both beside each other, the tools it needs, a work folder and a
# Wine prefix of its own (so that ending its Wine server ends no other test),
# all cleared away at exit with the programs started into `pids`.
begin_drive() {
  drive_name=$1
  linux_exe=$(realpath "$2")
  windows_exe=$(realpath "$3")
  shift 3
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$drive_name.sh: $tool is missing" >&2; exit 1; }
  done
  work=$(mktemp -d "/tmp/vesk-wine-$drive_name.XXXXXX")
  wine_prefix=$(dirname "$windows_exe")/wineprefix-$drive_name
  pids=()
  trap end_drive EXIT
}
end_drive() {
  local pid
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  WINEPREFIX=$wine_prefix wineserver -k 2>/dev/null || true
  rm -rf "$work"
}

# check WHAT COMMAND...: runs the command, says ok or FAILED, counts failures.
failures=0
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}

# await_health NAME PORT PID: once /health on PORT answers, sets ${NAME}_port
# and ${NAME}_pid; fails when PID ends first or a minute passes.
await_health() {
  local name=$1 port=$2 pid=$3
  for _ in $(seq 600); do
    if curl -fsS --max-time 2 "http://127.0.0.1:$port/health" >/dev/null 2>&1; then
      printf -v "${name}_port" %s "$port"
      printf -v "${name}_pid" %s "$pid"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# A loopback port nothing listens on at the moment of asking.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
