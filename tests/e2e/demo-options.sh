#!/usr/bin/env bash
# scripts/demo with a bad command line: exit code 1 and one line "demo: ...",
# before it installs, builds or starts anything.
set -u
demo=${1:?the path of scripts/demo}
failed=0
check() {
  local err rc
  err=$(timeout 60 "$demo" "$@" 2>&1 >/dev/null)
  rc=$?
  if [ "$rc" -ne 1 ] || [ "$(printf '%s\n' "$err" | wc -l)" -ne 1 ] || [[ "$err" != demo:* ]]; then
    echo "FAIL: scripts/demo $* -> exit $rc, standard error:"
    printf '%s\n' "$err"
    failed=1
  fi
}
check --bogus
check --seconds
check --seconds 0
check --seconds abc
check --mode
check --mode fast
exit "$failed"
