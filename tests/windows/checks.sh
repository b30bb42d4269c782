# What tests/windows/drive.sh and handover.sh share; sourced by both.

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

# A loopback port nothing listens on at the moment of asking.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
