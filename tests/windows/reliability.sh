#!/usr/bin/env bash
# The reliability checks the Linux program passes, run on the Windows program
# under Wine (a lean subset of each), beside the Linux program where the
# answers must match:
#   tests/windows/reliability.sh LINUX_VESKAPP WINDOWS_VESKAPP_EXE
# - killed mid catalog import, mid Security NFR import and mid data-set
#   import, it comes back with its data as before the cut request or as after
#   it, the integrity check clean and the links as a fresh rebuild makes them;
# - /health answers while several hundred stalled uploads are held;
# - a stored document as deep as the reader takes is read back as written;
# - names Windows keeps for its devices are refused with the Linux program's
#   words on every route and option that takes a name, and no file is made.
# Everything stays on loopback.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
# shellcheck source=checks.sh
source "$here/checks.sh"
begin_drive reliability "$1" "$2" curl cmp python3

stage() {  # stage DIR EXE NAME
  mkdir -p "$1"
  cp "$2" "$1/$3"
  cp "$repo/data/nist_requirements.json" "$1/"
  cp "$repo/tests/e2e/fixtures/security_nfrs.json" "$1/"
}

start() {  # start NAME DIR PROGRAM...: sets ${NAME}_port, ${NAME}_pid
  local name=$1 dir=$2
  shift 2
  local port
  port=$(free_port)
  (cd "$dir" && exec env -u SQLITE_PATH -u DATABASE_URL -u SYNC_TO -u SYNC_FROM -u DOCS_DIR \
     "$@" -listen-addr "127.0.0.1:$port" -update-check=false >>"$dir/out.log" 2>>"$dir/err.log") &
  local pid=$!
  pids+=("$pid")
  await_health "$name" "$port" "$pid" && return 0
  echo "reliability.sh: $name did not answer /health" >&2
  tail -n 20 "$dir/out.log" "$dir/err.log" >&2
  exit 1
}

win_path() { printf 'Z:%s' "${1//\//\\}"; }

lin_dir=$work/linux
win_dir=$work/windows
stage "$lin_dir" "$linux_exe" veskapp
stage "$win_dir" "$windows_exe" veskapp.exe
# With the Jira export's route, which writes a file named from the request.
start_win() { start win "$win_dir" "$repo/cmake/wine-run" "$wine_prefix" "$win_dir/veskapp.exe" -allow-json-save=true; }
start lin "$lin_dir" "$lin_dir/veskapp" -allow-json-save=true
start_win

url() { printf 'http://127.0.0.1:%s%s' "$1" "$2"; }

# ---------------------------------------------------------------------------
# Killed mid import. The kill is SIGKILL to the process Wine runs
# veskapp.exe in: it ends at once with no handler run and no file closed, as
# after a crash or a forced end from the task manager.

# Catalogs that differ from the ones the program starts with: every NIST
# control renamed, and 2,000 Security NFRs (as the Linux kill test has) so
# that each import takes long enough to be cut in the middle.
python3 - "$repo/data/nist_requirements.json" "$work" <<'PY'
import json, sys
nist = json.load(open(sys.argv[1], encoding="utf-8"))
for entry in nist.values():
    if isinstance(entry, dict) and isinstance(entry.get("nist"), dict):
        entry["nist"]["name"] = entry["nist"].get("name", "") + " (revised)"
json.dump(nist, open(sys.argv[2] + "/nist_revised.json", "w", encoding="utf-8"))
mappings = ["AC-2, SC-7(3)", "AU-6, ZZ-9", "", "IA-2(1), IA-2.1, CM-6", "SI-4; RA-5"]
for name in ("First", "Second"):
    nfrs = {str(i): {"Summary": f"{name} {i}", "Domain": f"D{i % 7}", "NIST Mapping": mappings[i % 5]}
            for i in range(1, 2001)}
    json.dump(nfrs, open(f"{sys.argv[2]}/nfrs_{name}.json", "w", encoding="utf-8"))
PY

post_ok() {  # post_ok PATH FILE: an acknowledged request
  local code
  code=$(curl -sS -o "$work/answer" -w '%{http_code}' --max-time 120 --data-binary "@$2" "$(url "$win_port" "$1")")
  [[ $code == 200 ]] || { echo "  POST $1: $code $(head -c 300 "$work/answer")" >&2; return 1; }
}
# What the data stands at: a digest of each catalog as the program serves it.
catalogs() {  # catalogs: "REQUIREMENTS NFRS"
  local r n
  r=$(curl -fsS --max-time 60 "$(url "$win_port" /requirements/data)" | sha256sum | cut -c1-16)
  n=$(curl -fsS --max-time 60 "$(url "$win_port" /security-nfrs/data)" | sha256sum | cut -c1-16)
  echo "$r $n"
}

# The states each acknowledged request leaves, and a data set of one of them.
setup_states() {
  post_ok /requirements/import "$work/nist_revised.json" &&
    post_ok /security-nfrs/import "$work/nfrs_Second.json" || return 1
  revised_second=$(catalogs)
  curl -fsS --max-time 60 -o "$work/dataset_revised_second.json" "$(url "$win_port" /utilities/export)" || return 1
  post_ok /requirements/import "$win_dir/nist_requirements.json" &&
    post_ok /security-nfrs/import "$work/nfrs_First.json" || return 1
  original_first=$(catalogs)
  [[ ${revised_second% *} != "${original_first% *}" && ${revised_second#* } != "${original_first#* }" ]] ||
    { echo "  the two states do not differ: $revised_second / $original_first" >&2; return 1; }
}
check "the catalogs and a data set to cut imports of" setup_states

kill_win() {
  kill -KILL "$win_pid" 2>/dev/null || true
  wait "$win_pid" 2>/dev/null || true
}

# One cut: from the acknowledged state BEFORE, the request that would make
# AFTER is killed DELAY seconds after it is sent; after a restart the data is
# one of the two, whole, with a clean integrity check and links as a fresh
# rebuild makes them.
cut_import() {  # cut_import PATH FILE DELAY
  local path=$1 file=$2 delay=$3 before after got
  # The state the cut starts from must differ from the one it would make:
  # where the last cut's request went through, its catalog is put back.
  before=$(catalogs)
  case $path in
    /requirements/import | /utilities/import)
      [[ ${before% *} != "${revised_second% *}" ]] || post_ok /requirements/import "$win_dir/nist_requirements.json" ;;
    /security-nfrs/import)
      [[ ${before#* } != "${revised_second#* }" ]] || post_ok /security-nfrs/import "$work/nfrs_First.json" ;;
  esac || return 1
  before=$(catalogs)
  case $path in
    /requirements/import) after="${revised_second% *} ${before#* }" ;;
    /security-nfrs/import) after="${before% *} ${revised_second#* }" ;;
    /utilities/import) after=$revised_second ;;
  esac
  curl -sS -o /dev/null --max-time 120 --data-binary "@$file" "$(url "$win_port" "$path")" 2>/dev/null &
  local sender=$!
  sleep "$delay"
  kill_win
  wait "$sender" 2>/dev/null || true
  start_win
  got=$(catalogs)
  [[ $got == "$before" || $got == "$after" ]] ||
    { echo "  the catalogs are neither as before nor as after: $got (before $before, after $after)" >&2; return 1; }
  curl -fsS --max-time 60 "$(url "$win_port" /utilities/integrity-check)" >"$work/integrity.json" || return 1
  grep -q '"ok":true' "$work/integrity.json" || { echo "  $(cat "$work/integrity.json")" >&2; return 1; }
  curl -fsS --max-time 60 "$(url "$win_port" /security-nfrs/links/data)" >"$work/links_after_restart.json" &&
    curl -fsS --max-time 120 -X POST "$(url "$win_port" /security-nfrs/links/rebuild)" >/dev/null &&
    curl -fsS --max-time 60 "$(url "$win_port" /security-nfrs/links/data)" >"$work/links_rebuilt.json" || return 1
  cmp -s "$work/links_after_restart.json" "$work/links_rebuilt.json" ||
    { echo "  the links after the restart differ from a fresh rebuild" >&2; return 1; }
}
cuts=(
  "the NIST catalog import|/requirements/import|$work/nist_revised.json"
  "the Security NFR import|/security-nfrs/import|$work/nfrs_Second.json"
  "the data-set import|/utilities/import|$work/dataset_revised_second.json"
)
# From while the body is read to about when the answer goes.
for cut in "${cuts[@]}"; do
  IFS='|' read -r what path file <<<"$cut"
  for delay in 0.2 0.8; do
    check "killed ${delay} s into $what: nothing acknowledged lost, no stale links" cut_import "$path" "$file" "$delay"
  done
done

# ---------------------------------------------------------------------------
# Several hundred uploads that stall after their first bytes hold as many
# connections (the Windows build has no open-file limit to derive a lower
# ceiling from); /health still answers, and so does every upload's end.
hold_stalled() {  # hold_stalled PORT COUNT: prints /health's status while COUNT stalled uploads are held
  python3 - "$1" "$2" <<'PY'
import socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
host = f"Host: 127.0.0.1:{port}\r\n".encode()
upload = (b"POST /requirements/import HTTP/1.1\r\n" + host + b"Content-Type: application/json\r\n"
          b"Content-Length: 1000000\r\n\r\n{\"AC-1\":")
held = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(upload)
    held.append(s)
h = socket.create_connection(("127.0.0.1", port), timeout=60)
h.sendall(b"GET /health HTTP/1.1\r\n" + host + b"Connection: close\r\n\r\n")
answer = b""
while True:
    piece = h.recv(65536)
    if not piece:
        break
    answer += piece
print(answer.split(b" ", 2)[1].decode() if answer.startswith(b"HTTP/1.1 ") else "none")
for s in held:
    s.close()
PY
}
health_while_stalled() {
  local status
  status=$(hold_stalled "$win_port" 400) || return 1
  [[ $status == 200 ]] || { echo "  /health answered $status" >&2; return 1; }
  kill -0 "$win_pid" 2>/dev/null || { echo "  the program ended" >&2; return 1; }
  [[ $(curl -sS -o /dev/null -w '%{http_code}' --max-time 60 "$(url "$win_port" /health)") == 200 ]]
}
check "/health answers while 400 stalled uploads are held" health_while_stalled

# ---------------------------------------------------------------------------
# A stored document one level within the reader's cap of 10,000 (its body
# one more), each object's members out of order and each array's number to
# rewrite: saved, then read back on a server thread's stack, as the Linux
# program reads it back.
python3 - "$work" <<'PY'
import sys
levels = 9999
saved, read = [], []
for i in range(levels):
    saved.append('{"z":1.50,"a":' if i % 2 == 0 else "[")
    read.append('{"a":' if i % 2 == 0 else "[")
saved.append('"<"')
read.append('"\\u003c"')
for i in reversed(range(levels)):
    saved.append("}" if i % 2 == 0 else ",-0.0]")
    read.append(',"z":1.5}' if i % 2 == 0 else ",-0]")
open(sys.argv[1] + "/deep_body.json", "w").write('{"name":"deep","content":' + "".join(saved) + "}")
open(sys.argv[1] + "/deep_read.json", "w").write('{"content":' + "".join(read) + ',"created_at":"')
PY
read_back_deep() {  # read_back_deep SIDE PORT
  local id
  curl -fsS --max-time 60 --data-binary "@$work/deep_body.json" "$(url "$2" /stored-json)" >"$work/$1-deep-saved.json" || return 1
  id=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["id"])' "$work/$1-deep-saved.json") || return 1
  curl -sS --max-time 60 -o "$work/$1-deep.json" "$(url "$2" "/stored-json/$id")" || return 1
  local want_size
  want_size=$(stat -c %s "$work/deep_read.json")
  cmp -s -n "$want_size" "$work/deep_read.json" "$work/$1-deep.json" ||
    { echo "  $1 read back: $(head -c 200 "$work/$1-deep.json")" >&2; return 1; }
  kill -0 "$3" 2>/dev/null
}
check "a stored document at the nesting cap is read back as written (Linux)" read_back_deep lin "$lin_port" "$lin_pid"
check "  the same under Wine" read_back_deep win "$win_port" "$win_pid"

# ---------------------------------------------------------------------------
# Names Windows keeps for its devices.
device_names=("con" "NUL" "Com1" "lpt1" "aux" "prn" "nul.json" "con.txt" "AUX.tar.gz" "com1." "lpt1 " "nul . json"
              "conin\$" "COM¹")
# The export's name keeps letters, digits, dots, "_" and "-" only, so the
# blanks, "$" and "¹" above become other names there.
export_names=("con" "NUL" "Com1" "lpt1" "aux" "prn" "nul.json" "con.txt" "AUX.tar.gz" "com1." "CON.." "aux  ")

# Each answer of a route for a name, the same bytes from both programs, a
# refusal in the reserved name's words, and no file made.
refused_alike() {  # refused_alike WHAT PATH BODY-TEMPLATE NAMES... (%s is the name, JSON-quoted)
  local what=$1 path=$2 template=$3 name quoted body side port status files_before files_after
  files_before=$(cd "$win_dir" && find . -newer "$win_dir/veskapp.exe" -not -name '*.log' -not -name 'veskapp.db*' | sort)
  shift 3
  for name in "$@"; do
    quoted=$(python3 -c 'import json, sys; print(json.dumps(sys.argv[1], ensure_ascii=False))' "$name")
    # shellcheck disable=SC2059
    body=$(printf "$template" "$quoted")
    for side in lin win; do
      port=${side}_port
      status=$(curl -sS -o "$work/$side-refusal" -w '%{http_code}' --max-time 60 --data-binary "$body" \
        "$(url "${!port}" "$path")") || return 1
      [[ $status == 400 ]] || { echo "  $what $quoted on $side: $status $(head -c 200 "$work/$side-refusal")" >&2; return 1; }
    done
    grep -q 'the name is reserved for a device on Windows' "$work/win-refusal" &&
      cmp -s "$work/lin-refusal" "$work/win-refusal" ||
      { echo "  $what $quoted: Linux $(cat "$work/lin-refusal"), Windows $(cat "$work/win-refusal")" >&2; return 1; }
  done
  files_after=$(cd "$win_dir" && find . -newer "$win_dir/veskapp.exe" -not -name '*.log' -not -name 'veskapp.db*' | sort)
  [[ $files_before == "$files_after" ]] || { echo "  files made: $(comm -13 <(echo "$files_before") <(echo "$files_after"))" >&2; return 1; }
}
# The Jira export is refused before Jira is asked; its address is loopback
# all the same, so a build that asked would reach nothing outside.
check "a stored document's name" refused_alike "a stored document named" /stored-json '{"name":%s,"content":{"a":1}}' "${device_names[@]}"
check "the Jira export's file name" refused_alike "a Jira export named" /jira/json/export \
  '{"base_url":"http://127.0.0.1:9","email":"a@example.com","api_token":"t","project_key":"P","file_name":%s}' "${export_names[@]}"
check "  no export folder made" test ! -e "$win_dir/exports"

# Options and variables naming a device: the start is refused with status 1
# and the Linux program's words, and no database or folder is made.
refusal_words() {  # refusal_words LOG: the line naming the device, its path left out
  grep -a 'reserved for a device on Windows' "$1" | head -n 1 | sed -E 's/^[0-9/]+ [0-9:]+ //' | tr -d '\r'
}
start_refused() {  # start_refused LABEL LINUX-VALUE WINDOWS-VALUE ENV-OR-FLAG
  local label=$1 lin_value=$2 win_value=$3 how=$4 status_lin=0 status_win=0 dir
  dir=$work/refused-$label
  mkdir -p "$dir/lin" "$dir/win"
  local lin_args=() win_args=() lin_env=() win_env=()
  case $how in
    -*) lin_args=("$how" "$lin_value"); win_args=("$how" "$win_value") ;;
    *) lin_env=("$how=$lin_value"); win_env=("$how=$win_value") ;;
  esac
  # A program that started instead would serve until the time runs out.
  (cd "$dir/lin" && env -u SQLITE_PATH -u DATABASE_URL -u SYNC_TO -u SYNC_FROM -u DOCS_DIR "${lin_env[@]}" \
     timeout -s KILL 60 "$linux_exe" "${lin_args[@]}" -listen-addr 127.0.0.1:0 -update-check=false </dev/null >out.log 2>err.log) ||
    status_lin=$?
  (cd "$dir/win" && env -u SQLITE_PATH -u DATABASE_URL -u SYNC_TO -u SYNC_FROM -u DOCS_DIR "${win_env[@]}" \
     timeout -s KILL 120 "$repo/cmake/wine-run" "$wine_prefix" "$windows_exe" "${win_args[@]}" -listen-addr 127.0.0.1:0 -update-check=false \
     </dev/null >out.log 2>err.log) || status_win=$?
  [[ $status_lin == 1 && $status_win == 1 ]] ||
    { echo "  status: Linux $status_lin, Windows $status_win" >&2; tail -n 3 "$dir/win/err.log" >&2; return 1; }
  local lin_words win_words
  lin_words=$(refusal_words "$dir/lin/err.log")
  win_words=$(refusal_words "$dir/win/err.log")
  [[ -n $lin_words && $lin_words == "$win_words" ]] ||
    { echo "  Linux: $lin_words" >&2; echo "  Windows: $win_words" >&2; return 1; }
  [[ -z $(cd "$dir/win" && find . -mindepth 1 -not -name '*.log') ]] ||
    { echo "  made: $(cd "$dir/win" && find . -mindepth 1 -not -name '*.log')" >&2; return 1; }
}
options=(
  "sqlite-nul|NUL|NUL|-sqlite-path"
  "sqlite-aux-db|aux.db|aux.db|-sqlite-path"
  "sqlite-com1-db|$work/x/COM1.db|$(win_path "$work/x/COM1.db")|-sqlite-path"
  "sqlite-con-dots|data/con. .db|data\\con. .db|-sqlite-path"
  "sync-to-lpt1|lpt1.db|lpt1.db|-sync-to"
  "sync-from-prn|prn|prn|-sync-from"
  "docs-dir-con|con|con|-docs-dir"
  "docs-dir-under-nul|docs/nul/x|docs\\nul\\x|-docs-dir"
  "variable-sqlite-path|Nul.db|Nul.db|SQLITE_PATH"
  "variable-docs-dir|aux|aux|DOCS_DIR"
)
for option in "${options[@]}"; do
  IFS='|' read -r label lin_value win_value how <<<"$option"
  check "$how $win_value is refused at start in the Linux program's words" start_refused "$label" "$lin_value" "$win_value" "$how"
done

kill -INT "$lin_pid" 2>/dev/null && wait "$lin_pid" 2>/dev/null || true
kill_win
if ((failures > 0)); then
  echo "reliability.sh: $failures checks failed" >&2
  exit 1
fi
echo "reliability.sh: the Windows program kept its data and its guards as the Linux one"
