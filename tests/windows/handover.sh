#!/usr/bin/env bash
# The self-update between Windows builds under Wine, driven from Linux: one
# real hand-over (1.0.0 installs 1.0.1, which answers at the same address and
# removes veskapp.exe.old at its start) and one rollback (a 1.0.2 that ends
# at once: 1.0.0 back in place and answering).
#   tests/windows/handover.sh UPDATE_SERVER WINDOWS_BUILD_FOLDER
# UPDATE_SERVER is the Linux build's tests/app/update_server; everything
# stays on 127.0.0.1.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
update_server=$(realpath "$1")
builds=$(realpath "$2")/tests/app
old=$builds/veskapp_test_1_0_0.exe
new=$builds/veskapp_test_1_0_1.exe
broken=$builds/veskapp_test_1_0_2_exits.exe

work=$(mktemp -d /tmp/vesk-wine-handover.XXXXXX)
# A prefix of its own, so that ending its Wine server ends nothing else.
wine_prefix=$(realpath "$2")/wineprefix-handover
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null
  WINEPREFIX=$wine_prefix wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=checks.sh
source "$here/checks.sh"
fail() {
  echo "handover.sh: $*" >&2
  exit 1
}
# The Windows path of a Linux one, on Wine's drive for the root folder.
windows_path() {
  local path=${1//\//\\}
  echo "Z:$path"
}

mkfifo "$work/server-in"
"$update_server" "$work" windows-amd64 1.0.1 "$new" 1.0.2 "$broken" <"$work/server-in" >"$work/server-out" &
server_pid=$!
exec 7>"$work/server-in"
for _ in $(seq 100); do [[ -s $work/server-out ]] && break; sleep 0.1; done
read -r update_port update_key <"$work/server-out" || fail "the update server did not start"

# Starts the program in FOLDER under Wine, pointed at the update server;
# sets program_pid and listen.
start() {  # start FOLDER
  local folder=$1
  listen=127.0.0.1:$(free_port)
  (cd "$folder" && exec env -u SQLITE_PATH -u DATABASE_URL \
     VESK_TEST_UPDATE_MANIFEST_URL="https://127.0.0.1:$update_port/latest.json" \
     VESK_TEST_UPDATE_PUBLIC_KEY="$update_key" \
     VESK_TEST_UPDATE_CA_FILE="$(windows_path "$work/ca.pem")" \
     "$repo/cmake/wine-run" "$wine_prefix" "$folder/veskapp.exe" -listen-addr "$listen" \
     >>"$folder/out.log" 2>>"$folder/err.log") &
  program_pid=$!
  answers_within 300 || { cat "$folder/err.log" >&2; fail "the program in $folder did not answer /health"; }
}
answers_within() {  # answers_within TENTHS: /health answers 200 within that time
  for _ in $(seq "$1"); do
    curl -fsS --max-time 2 -o /dev/null "http://$listen/health" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
current_version() {
  curl -fsS --max-time 20 "http://$listen/utilities/update" | sed -n 's/.*"current":"\([^"]*\)".*/\1/p'
}
install() {  # install VERSION: the answer's status
  curl -sS -o "$work/install-answer" -w '%{http_code}' --max-time 120 -H 'Content-Type: application/json' \
    --data "{\"version\":\"$1\"}" "http://$listen/utilities/update/install"
}
ended_with_zero() {  # the process started last ended by itself with status 0
  local status=0
  for _ in $(seq 900); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
  wait "$program_pid" || status=$?
  [[ $status == 0 ]] || { echo "  status $status" >&2; return 1; }
}
gone_within() {  # gone_within SECONDS PATH
  for _ in $(seq "$1"); do [[ -e $2 ]] || return 0; sleep 1; done
  return 1
}

# --- The hand-over ------------------------------------------------------
app=$work/handover
mkdir -p "$app"
cp "$old" "$app/veskapp.exe"
start "$app"
check "1.0.0 answers" test "$(current_version)" = 1.0.0
check "installing 1.0.1 is answered 202" test "$(install 1.0.1)" = 202
check "  the 1.0.0 process ends with status 0" ended_with_zero
check "  1.0.1 answers at the same address" answers_within 600
check "  and says it is 1.0.1" test "$(current_version)" = 1.0.1
check "  veskapp.exe is the 1.0.1 build" cmp -s "$app/veskapp.exe" "$new"
check "  the database was copied before" bash -c "ls '$app' | grep -q '^veskapp-before-1.0.1-'"
check "  the 1.0.0 build kept as veskapp.exe.old" cmp -s "$app/veskapp.exe.old" "$old"
check "  the new program removes veskapp.exe.old once the old one has gone" gone_within 120 "$app/veskapp.exe.old"
curl -sS -o /dev/null --max-time 5 "http://$listen/health" || true
WINEPREFIX=$wine_prefix wineserver -k 2>/dev/null || true

# --- The rollback -------------------------------------------------------
echo next >&7
app=$work/rollback
mkdir -p "$app"
cp "$old" "$app/veskapp.exe"
start "$app"
check "installing the 1.0.2 that ends at once is answered 202" test "$(install 1.0.2)" = 202
check "  1.0.0 answers again at the same address" bash -c '
  for _ in $(seq 900); do
    v=$(curl -fsS --max-time 2 "http://'"$listen"'/utilities/update" 2>/dev/null | sed -n "s/.*\"current\":\"\([^\"]*\)\".*/\1/p")
    [[ $v == 1.0.0 ]] && exit 0
    sleep 0.1
  done
  exit 1'
check "  veskapp.exe is the 1.0.0 build again" cmp -s "$app/veskapp.exe" "$old"
check "  the log says the new program was put back" grep -aq 'update to 1.0.2 failed: .*; going back to the previous version' "$app/err.log"

if ((failures > 0)); then
  for log in "$work"/*/err.log; do echo "== $log" >&2; tail -20 "$log" >&2; done
  echo "handover.sh: $failures checks failed" >&2
  exit 1
fi
echo "handover.sh: the Windows builds handed over and rolled back"
