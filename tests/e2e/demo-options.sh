#!/usr/bin/env bash
# scripts/demo with a bad command line: exit code 1 and one line "demo: ...",
# before it installs, builds or starts anything; --help prints its comment.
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
# --help: exit 0 and the comment at the script's top, nothing of its code.
help=$(timeout 60 "$demo" --help)
rc=$?
if [ "$rc" -ne 0 ] || ! grep -q -- '--wayland' <<<"$help"; then
  echo "FAIL: scripts/demo --help -> exit $rc, the options not listed"
  failed=1
fi
while IFS= read -r line; do
  if ! grep -qxF -- "# $line" "$demo" && ! { [ -z "$line" ] && grep -qx '#' "$demo"; }; then
    echo "FAIL: scripts/demo --help prints a line that is not the comment's: $line"
    failed=1
  fi
done <<<"$help"
exit "$failed"
