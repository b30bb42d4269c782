#!/usr/bin/env bash
# Drives the Windows program under Wine from Linux as a user's browser would,
# beside the Linux program on the same data, and compares what both answer:
#   tests/windows/drive.sh LINUX_VESKAPP WINDOWS_VESKAPP_EXE
# Each runs from a folder of its own holding the program, the NIST catalog
# and a Security NFR catalog; the Windows one's path has non-ASCII folders.
# The report page, the workbook and the data-set export must be the same
# bytes apart from the time stamps they carry. Everything stays on loopback.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
# shellcheck source=checks.sh
source "$here/checks.sh"
begin_drive drive "$1" "$2" curl unzip cmp

# A folder with the program, the two catalogs and the documentation beside
# it, as a user unpacks a release.
stage() {  # stage DIR EXE NAME
  mkdir -p "$1"
  cp "$2" "$1/$3"
  cp "$repo/data/nist_requirements.json" "$1/"
  cp "$repo/tests/e2e/fixtures/security_nfrs.json" "$1/"
  cp "$repo"/docs/{CHANGELOG,FAQ,JIRA_CONNECTOR,RUNTIME_ARGS}.md "$1/"
}

start() {  # start NAME DIR PROGRAM...: sets ${NAME}_port, ${NAME}_pid
  local name=$1 dir=$2
  shift 2
  local port
  port=$(free_port)
  # Both in a zone with summer time and a name of its own, which Windows (under
  # Wine set from TZ) and Linux must write alike.
  (cd "$dir" && exec env -u SQLITE_PATH -u DATABASE_URL -u SYNC_TO -u SYNC_FROM -u DOCS_DIR TZ=Europe/Berlin \
     "$@" -listen-addr "127.0.0.1:$port" -update-check=false >"$dir/out.log" 2>"$dir/err.log") &
  local pid=$!
  pids+=("$pid")
  await_health "$name" "$port" "$pid" && return 0
  echo "drive.sh: $name did not answer /health" >&2
  cat "$dir/out.log" "$dir/err.log" >&2
  exit 1
}

# GET or POST a path of both servers into lin/NAME and win/NAME; the status
# of each must be 200.
both() {  # both NAME CURL-ARGUMENTS... PATH
  local name=$1
  shift
  local path=${*: -1} status_lin status_win
  local args=("${@:1:$#-1}")
  status_lin=$(curl -sS -o "$work/lin/$name" -w '%{http_code}' "${args[@]}" "http://127.0.0.1:$lin_port$path")
  status_win=$(curl -sS -o "$work/win/$name" -w '%{http_code}' "${args[@]}" "http://127.0.0.1:$win_port$path")
  [[ $status_lin == 200 && $status_win == 200 ]] ||
    { echo "  $path: Linux $status_lin, Windows $status_win: $(head -c 300 "$work/win/$name")" >&2; return 1; }
}

same() {  # same NAME: the two answers are the same bytes
  cmp "$work/lin/$1" "$work/win/$1"
}

# Time stamps in a text: ISO 8601 ones (the document properties' W3CDTF
# dates among them) and the clock reading of the workbook's dated line, whose
# date and zone must agree (the two downloads may fall in different minutes).
unstamp() {
  sed -E -e 's/[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?(Z|[+-][0-9]{2}:?[0-9]{2})?/STAMP/g' \
    -e 's/(Data as of [0-9]{1,2} [A-Z][a-z]+ [0-9]{4} )[0-9]{2}:[0-9]{2}( [^ :<]+:)/\1HH:MM\2/g' "$1"
}

# The workbook's dated line in the zone both programs run in: Berlin's
# abbreviation, summer or winter, as tzdata names it.
dated_in_berlin() {  # dated_in_berlin SIDE
  grep -Eqs 'Data as of [0-9]{1,2} [A-Z][a-z]+ [0-9]{4} [0-9]{2}:[0-9]{2} CES?T:' \
    "$work/$1/workbook/xl/"*.xml "$work/$1/workbook/xl/worksheets/"*.xml
}

same_unstamped() {  # same_unstamped NAME
  cmp <(unstamp "$work/lin/$1") <(unstamp "$work/win/$1")
}

# The workbook's parts, each compared with its time stamps taken out.
same_workbook() {
  local side
  for side in lin win; do
    mkdir -p "$work/$side/workbook"
    unzip -q -o "$work/$side/workbook.xlsx" -d "$work/$side/workbook"
  done
  diff <(cd "$work/lin/workbook" && find . -type f | sort) <(cd "$work/win/workbook" && find . -type f | sort) || return 1
  local part
  while IFS= read -r part; do
    cmp <(unstamp "$work/lin/workbook/$part") <(unstamp "$work/win/workbook/$part") || { echo "  differs: $part" >&2; return 1; }
  done < <(cd "$work/lin/workbook" && find . -type f | sort)
}

mkdir -p "$work/lin" "$work/win"
lin_dir=$work/linux
win_dir="$work/Müller/データ"
stage "$lin_dir" "$linux_exe" veskapp
stage "$win_dir" "$windows_exe" veskapp.exe
start lin "$lin_dir" "$lin_dir/veskapp"
start win "$win_dir" "$repo/cmake/wine-run" "$wine_prefix" "$win_dir/veskapp.exe"

imported_line() {  # the start-up import's lines name the folder beside the program
  local log=$win_dir/err.log
  grep -aq "catalog files: imported [0-9]* records from .*nist_requirements.json" "$log" &&
    grep -aq 'catalog files: imported 4 records from Z:\\.*\\Müller\\データ\\security_nfrs.json' "$log" &&
    grep -aq "catalog files: linked [0-9]* requirement references" "$log" ||
    { grep -a "catalog files" "$log" >&2; return 1; }
}
check "the start-up import's log lines, from a folder named Müller/データ" imported_line
check "/health" both health /health
check "the SQLite file made in the program's folder" test -s "$win_dir/veskapp.db"
check "/requirements/data is the same" both requirements.json /requirements/data
check "  the same bytes" same requirements.json
check "/security-nfrs/data" both nfrs.json /security-nfrs/data
check "  the same bytes" same nfrs.json

exercise='scope=1&scope=2&scope=a%2Fb+c%26%3Cx%3E&key=1&key=a%2Fb+c%26%3Cx%3E&partial=1'
check "/reports for an exercise" both reports.html "/reports?$exercise"
check "  the same bytes" same reports.html
check "/reports/dora for the exercise" both dora.html "/reports/dora?$exercise"
check "  the same bytes" same dora.html
check "the workbook download" both workbook.xlsx "/reports/exceptions-workbook/download?$exercise"
check "  the same parts apart from time stamps" same_workbook
check "  the dated line in Berlin's time" dated_in_berlin lin
check "  the dated line in Berlin's time under Wine" dated_in_berlin win
check "/utilities/export" both export.json /utilities/export
check "  the same bytes apart from time stamps" same_unstamped export.json
check "/utilities/backup" both backup.db /utilities/backup
check "  a SQLite file" grep -aq '^SQLite format 3' "$work/win/backup.db"
check "  no backup folder left in the temporary folder" \
  bash -c "! ls '$wine_prefix/drive_c/users/'*/AppData/Local/Temp 2>/dev/null | grep -q veskapp-backup-"
check "/utilities/integrity-check" both integrity.json /utilities/integrity-check
check "  the same answer" same integrity.json

# A catalog import through the page's endpoint: the same answer, the same
# catalog afterwards.
printf '%s' '{"9": {"Summary": "Keys are rotated", "ID": "9", "Domain": "Crypto", "Weight": 4, "NIST Mapping": "SC-12, SC-99"}}' \
  >"$work/import.json"
check "a Security NFR catalog import" both import-answer.json --data-binary "@$work/import.json" /security-nfrs/import
check "  the same answer" same import-answer.json
check "  the same catalog afterwards" both nfrs-after.json /security-nfrs/data
check "  the same bytes" same nfrs-after.json
check "  the same links afterwards" both links-after.json /security-nfrs/links/data
check "  the same bytes" same links-after.json
check "the knowledge files beside the program" both faq.md /knowledge/faq
check "  the file's bytes" cmp "$work/win/faq.md" "$repo/docs/FAQ.md"
check "the change log beside the program" both changelog.html /changelog
check "  the same page" same changelog.html
check "every fixed page answers" bash -c '
  [[ $(curl -sS -o /dev/null -w "%{http_code} %{redirect_url}" "http://127.0.0.1:'"$win_port"'/") == "302 "*/exceptions ]] ||
    { echo "  / does not send the user on to /exceptions" >&2; exit 1; }
  for path in /requirements /security-nfrs /security-nfrs/links /exceptions /reports/exceptions-workbook \
              /utilities /help /appearance /docs /changelog /jira/json /jira/reports; do
    code=$(curl -sS -o /dev/null -w "%{http_code}" "http://127.0.0.1:'"$win_port"'$path")
    [[ $code == 200 ]] || { echo "  $path: $code" >&2; exit 1; }
  done'

# Request shapes that once ended the Linux server: each gets an answer or a
# closed connection, and the program still answers /health afterwards.
# The expression's `host` is the program's own Host header: with any other
# the address guard answers before the body is read.
raw_request() {  # raw_request PORT PYTHON-BYTES-EXPRESSION: sends it, reads what comes back
  python3 - "$1" "$2" <<'PY'
import socket, sys
host = f"Host: 127.0.0.1:{sys.argv[1]}\r\n".encode()
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
answer = b""
try:
    s.sendall(eval(sys.argv[2]))
    s.shutdown(socket.SHUT_WR)
    while piece := s.recv(65536):
        answer += piece
except OSError:
    pass
print(answer.split(b"\r\n", 1)[0].decode("latin-1"))
PY
}
survives_shape() {  # survives_shape PYTHON-BYTES-EXPRESSION
  local status_line
  status_line=$(raw_request "$win_port" "$1")
  # A refusal by the address guard would mean the shape never reached the reader.
  [[ $status_line != *" 403 "* ]] || { echo "  $status_line" >&2; return 1; }
  kill -0 "$win_pid" 2>/dev/null || { echo "  the program ended" >&2; return 1; }
  [[ $(curl -sS -o /dev/null -w '%{http_code}' --max-time 20 "http://127.0.0.1:$win_port/health") == 200 ]]
}
shapes=(
  "a header value of 1 MiB|b'GET /health HTTP/1.1\\r\\n' + host + b'X-Long: ' + b'v' * (1 << 20) + b'\\r\\n\\r\\n'"
  "a declared length of 2^63 - 1|b'POST /requirements/import HTTP/1.1\\r\\n' + host + b'Content-Length: 9223372036854775807\\r\\n\\r\\n{'"
  "a declared length past 64 bits|b'POST /requirements/import HTTP/1.1\\r\\n' + host + b'Content-Length: 99999999999999999999999\\r\\n\\r\\n'"
  "a chunk size past 64 bits|b'POST /requirements/import HTTP/1.1\\r\\n' + host + b'Transfer-Encoding: chunked\\r\\n\\r\\nfffffffffffffffffff\\r\\nx\\r\\n'"
  "a chunk size that is not hex|b'POST /requirements/import HTTP/1.1\\r\\n' + host + b'Transfer-Encoding: chunked\\r\\n\\r\\nzz\\r\\nx\\r\\n0\\r\\n\\r\\n'"
  "a chunk cut short by the end of the stream|b'POST /requirements/import HTTP/1.1\\r\\n' + host + b'Transfer-Encoding: chunked\\r\\n\\r\\n10000\\r\\nabc'"
)
for shape in "${shapes[@]}"; do
  check "survives ${shape%%|*}" survives_shape "${shape#*|}"
done

# Ctrl+C: the server shuts down and ends with status 0.
stopped_on_interrupt() {  # stopped_on_interrupt PID LOG
  kill -INT "$1"
  local status=0
  wait "$1" || status=$?
  [[ $status == 0 ]] || { echo "  status $status" >&2; cat "$2" >&2; return 1; }
}
check "Ctrl+C (SIGINT) ends the Windows program with status 0" stopped_on_interrupt "$win_pid" "$win_dir/err.log"
kill -INT "$lin_pid" 2>/dev/null && wait "$lin_pid" 2>/dev/null || true

# Options and variables naming folders outside ASCII and outside every ANSI
# code page at once, as Windows spells a path; and the words of a missing
# file and of a folder read as a file, the same on both systems.
win_path() { printf 'Z:%s' "${1//\//\\}"; }
odd_setup() {  # odd_setup DIR EXE NAME: a folder where a catalog file should be, docs without a change log
  stage "$1" "$2" "$3"
  rm -f "$1/security_nfrs.json" "$1/CHANGELOG.md"
  mkdir -p "$1/security_nfrs.json" "$1/docs"
  cp "$repo/docs/FAQ.md" "$1/docs/"
}
lin2_dir=$work/linux2
win2_dir="$work/Jörg Müller/データ"
odd_setup "$lin2_dir" "$linux_exe" veskapp
odd_setup "$win2_dir" "$windows_exe" veskapp.exe
start lin2 "$lin2_dir" "$lin2_dir/veskapp" -sqlite-path "$lin2_dir/v.db" -docs-dir "$lin2_dir/docs"
start win2 "$win2_dir" "$repo/cmake/wine-run" "$wine_prefix" "$win2_dir/veskapp.exe" \
  -sqlite-path "$(win_path "$win2_dir/v.db")" -docs-dir "$(win_path "$win2_dir/docs")"
check "-sqlite-path under Jörg Müller/データ makes the file there" test -s "$win2_dir/v.db"
check "-docs-dir under Jörg Müller/データ serves its files" bash -c '
  [[ $(curl -sS -o "'"$work/win/faq2.md"'" -w "%{http_code}" "http://127.0.0.1:'"$win2_port"'/knowledge/faq") == 200 ]] &&
    cmp "'"$work/win/faq2.md"'" "'"$repo/docs/FAQ.md"'"'
# The reason after the path: the paths differ by system.
change_log_error() {  # change_log_error PORT
  curl -sS "http://127.0.0.1:$1/changelog" | grep -o 'Failed to read change log: [^<]*' | sed -E 's/: open .*CHANGELOG\.md: /: open CHANGELOG.md: /'
}
same_change_log_error() {
  local lin win
  lin=$(change_log_error "$lin2_port")
  win=$(change_log_error "$win2_port")
  [[ -n $lin && $lin == "$win" ]] || { echo "  Linux: $lin" >&2; echo "  Windows: $win" >&2; return 1; }
}
check "  a missing change log in the same words" same_change_log_error
folder_read_error() {  # folder_read_error LOG
  grep -a 'security_nfrs.json: ' "$1" | grep -ao 'read .*security_nfrs\.json: .*' | sed -E 's/^read .*security_nfrs\.json: //' | tr -d '\r'
}
same_folder_read_error() {
  local lin win
  lin=$(folder_read_error "$lin2_dir/err.log")
  win=$(folder_read_error "$win2_dir/err.log")
  [[ $lin == "Is a directory" && $win == "$lin" ]] || { echo "  Linux: $lin" >&2; echo "  Windows: $win" >&2; return 1; }
}
check "  a folder read as a catalog file in the same words" same_folder_read_error
check "  Ctrl+C ends it" stopped_on_interrupt "$win2_pid" "$win2_dir/err.log"
kill -INT "$lin2_pid" 2>/dev/null && wait "$lin2_pid" 2>/dev/null || true

# The same folders through the variables.
start win3 "$win2_dir" env SQLITE_PATH="$(win_path "$win2_dir/v3.db")" DOCS_DIR="$(win_path "$win2_dir/docs")" \
  "$repo/cmake/wine-run" "$wine_prefix" "$win2_dir/veskapp.exe"
check "SQLITE_PATH under Jörg Müller/データ makes the file there" test -s "$win2_dir/v3.db"
check "DOCS_DIR under Jörg Müller/データ serves its files" bash -c '
  [[ $(curl -sS -o /dev/null -w "%{http_code}" "http://127.0.0.1:'"$win3_port"'/knowledge/faq") == 200 ]]'
check "  Ctrl+C ends it" stopped_on_interrupt "$win3_pid" "$win2_dir/err.log"

if ((failures > 0)); then
  echo "drive.sh: $failures checks failed" >&2
  exit 1
fi
echo "drive.sh: the Windows program answered as the Linux one"
