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
runs=${3:-7}

# shellcheck source=wine_pair.sh
source "$here/wine_pair.sh" upload_wine.sh "$1" "$2"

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
