# Sourced by the checks' own tests: a scratch folder that goes on every exit, `fail` to count
# an expectation that did not hold, and `finish` to report them and set the exit status.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# finish MESSAGE: exits 1 after the count of failures, or prints MESSAGE when there were none.
finish() {
  if [[ $failures -ne 0 ]]; then
    echo "$failures failure(s)"
    exit 1
  fi
  echo "$1"
}
