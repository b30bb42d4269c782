#!/usr/bin/env bash
# Runs the browser tests against a built veskapp ($VESKAPP, default
# build/veskapp); the Jira pages' tests against the Jira test build
# ($VESKAPP_JIRA_TEST, default build/tests/app/veskapp_jira_test). Extra arguments go to `node --test`, e.g.
#   tests/e2e/run.sh --test-name-pattern=health
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"

fail() {
  echo "tests/e2e/run.sh: $*" >&2
  exit 1
}

[[ -x /usr/bin/chromium ]] || fail "/usr/bin/chromium is missing: install Debian's chromium package (apt-get install chromium)"
command -v node >/dev/null || fail "node is missing: install Node.js 20 or later"
command -v npm >/dev/null || fail "npm is missing: install npm"

# Absolute before the cd below, so a path relative to the caller still works.
VESKAPP="$(realpath -m "${VESKAPP:-$repo/build/veskapp}")"
export VESKAPP
[[ -x "$VESKAPP" ]] || fail "server executable not found: $VESKAPP (build it, or set VESKAPP)"
VESKAPP_JIRA_TEST="$(realpath -m "${VESKAPP_JIRA_TEST:-$repo/build/tests/app/veskapp_jira_test}")"
export VESKAPP_JIRA_TEST
[[ -x "$VESKAPP_JIRA_TEST" ]] ||
  fail "Jira test build not found: $VESKAPP_JIRA_TEST (build the target veskapp_jira_test, or set VESKAPP_JIRA_TEST)"

cd "$here"

# npm writes node_modules/.package-lock.json on every install; a lock file
# newer than it means the installed packages no longer match.
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json \
      || package.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund
fi

# The page scripts keep one dialect; a lint error fails the run before any
# page is driven.
(cd "$repo" && "$here/node_modules/.bin/eslint" --config "$here/eslint.config.mjs" assets) ||
  fail "the page scripts under assets/ do not pass the lint (tests/e2e/eslint.config.mjs)"

shopt -s nullglob
tests=(*.test.mjs)
(( ${#tests[@]} > 0 )) || fail "no *.test.mjs files in $here"
exec node --test "$@" "${tests[@]}"
