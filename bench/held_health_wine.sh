#!/usr/bin/env bash
# /health while several hundred connections are held, against the Linux
# program and the Windows program under Wine in one run:
#   bench/held_health_wine.sh LINUX_VESKAPP WINDOWS_VESKAPP_EXE [CONNECTIONS] [RUNS]
# Each run opens CONNECTIONS (default 400) stalled uploads (a header and the
# body's first bytes), then times, each on a connection of its own:
#   burst:   /health sent right after the last connect, so it queues behind
#            the accepts of all the others;
#   settled: /health once every held connection has been answered by its
#            thread (the server has read each one's first bytes);
#   idle:    /health with nothing held, for comparison.
# Prints the median and the fastest of RUNS (default 5) of each.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
connections=${3:-400}
runs=${4:-5}

# shellcheck source=wine_pair.sh
source "$here/wine_pair.sh" held_health_wine.sh "$1" "$2"

lin_port=$(start "$work/linux" "$linux_exe")
win_port=$(start "$work/windows" "$repo/cmake/wine-run" "$wine_prefix" "$windows_exe")

# One line per run: "burst settled idle" in seconds.
measure() {  # measure PORT
  python3 - "$1" "$connections" "$runs" <<'PY'
import socket, sys, time
port, count, runs = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
host = f"Host: 127.0.0.1:{port}\r\n".encode()

def health():
    start = time.monotonic()
    h = socket.create_connection(("127.0.0.1", port), timeout=120)
    h.sendall(b"GET /health HTTP/1.1\r\n" + host + b"Connection: close\r\n\r\n")
    answer = b""
    while True:
        piece = h.recv(65536)
        if not piece:
            break
        answer += piece
    h.close()
    assert answer.startswith(b"HTTP/1.1 200"), answer[:100]
    return time.monotonic() - start

# A route whose handler is never reached while the body is short: its read
# waits on the socket, as a stalled upload does.
upload = (b"POST /requirements/import HTTP/1.1\r\n" + host + b"Content-Type: application/json\r\n"
          b"Content-Length: 1000000\r\n\r\n{\"AC-1\":")
for _ in range(runs + 1):  # the first run warms
    held = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=120)
        s.sendall(upload)
        held.append(s)
    burst = health()
    # Every thread has started once a request after them all is answered
    # and a little time has passed; then the same again, settled.
    time.sleep(2)
    health()
    settled = min(health() for _ in range(3))
    for s in held:
        s.close()
    time.sleep(2)
    idle = min(health() for _ in range(3))
    print(f"{burst:.4f} {settled:.4f} {idle:.4f}", flush=True)
PY
}
summary() {  # summary NAME: median and fastest of each column on stdin
  python3 -c '
import statistics, sys
rows = [list(map(float, line.split())) for line in sys.stdin][1:]
name = sys.argv[1]
for i, what in enumerate(["burst", "settled", "idle"]):
    col = sorted(r[i] for r in rows)
    print(f"{name:24} {what:8} median {statistics.median(col):.3f} s  fastest {col[0]:.3f} s")
' "$1"
}
measure "$lin_port" | summary "Linux program"
measure "$win_port" | summary "Windows program (Wine)"
