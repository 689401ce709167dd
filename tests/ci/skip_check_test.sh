#!/usr/bin/env bash
# The check that makes CI refuse skipped tests, on planted ctest entries: a gtest binary
# (built with the tree's test main) that passes, one that skips a test, one that skips one
# test and fails another, and a script that skips with 77. ctest must show the skips as
# Skipped and the failure as Failed, and scripts/ctest-skips --refuse must fail exactly when
# something was skipped, naming the entry and its reason. Also: no entry of the tree may use
# SKIP_REGULAR_EXPRESSION, which makes ctest report a failing test that printed the pattern
# as Skipped.
#
#   skip_check_test.sh CTEST FIXTURE CTEST_SKIPS BUILD_DIR
set -euo pipefail
ctest=$1 fixture=$2 ctest_skips=$3 build_dir=$4

source "$(dirname "$0")/harness.sh"

# plant DIR ENTRY...: a ctest folder with the named entries (no configure step needed).
plant() {
  local dir=$1
  shift
  mkdir -p "$dir"
  : >"$dir/CTestTestfile.cmake"
  for entry in "$@"; do
    case $entry in
      gtest_*)
        printf 'add_test(%s "%s")\nset_tests_properties(%s PROPERTIES SKIP_RETURN_CODE 77 ENVIRONMENT "MARLIX_SKIP_FIXTURE=%s")\n' \
          "$entry" "$fixture" "$entry" "${entry#gtest_}" >>"$dir/CTestTestfile.cmake"
        ;;
      script_pass)
        printf 'add_test(%s sh -c "echo fine")\nset_tests_properties(%s PROPERTIES SKIP_RETURN_CODE 77)\n' \
          "$entry" "$entry" >>"$dir/CTestTestfile.cmake"
        ;;
      script_skip)
        printf 'add_test(%s sh -c "echo \\"skipped: planted script reason\\"; exit 77")\nset_tests_properties(%s PROPERTIES SKIP_RETURN_CODE 77)\n' \
          "$entry" "$entry" >>"$dir/CTestTestfile.cmake"
        ;;
    esac
  done
}

# run DIR: runs ctest there; sets ctest_status, and refuse_status/refuse_out from the check.
run() {
  ctest_status=0
  (cd "$1" && "$ctest" --output-junit junit.xml >ctest.out 2>&1) || ctest_status=$?
  refuse_status=0
  refuse_out=$("$ctest_skips" --refuse "$1/junit.xml" 2>&1) || refuse_status=$?
  report_status=0
  "$ctest_skips" "$1/junit.xml" >/dev/null 2>&1 || report_status=$?
}

plant "$work/passing" gtest_pass script_pass
run "$work/passing"
[ "$ctest_status" -eq 0 ] || fail "passing entries: ctest exited $ctest_status: $(cat "$work/passing/ctest.out")"
[ "$refuse_status" -eq 0 ] || fail "passing entries were refused: $refuse_out"

plant "$work/gtest-skip" gtest_pass gtest_skip
run "$work/gtest-skip"
grep -q 'gtest_skip .*Skipped' "$work/gtest-skip/ctest.out" || fail "a skipped gtest is not shown as Skipped: $(cat "$work/gtest-skip/ctest.out")"
[ "$ctest_status" -eq 0 ] || fail "a skip alone made ctest exit $ctest_status"
[ "$refuse_status" -eq 1 ] || fail "a skipped gtest was not refused (status $refuse_status)"
[[ $refuse_out == *"gtest_skip (SKIP_RETURN_CODE=77)"* ]] || fail "the refusal does not name the entry: $refuse_out"
[[ $refuse_out == *"SkipFixture.SkipsWhenPlanted: planted skip reason"* ]] || fail "the refusal does not give the reason: $refuse_out"
[[ $refuse_out != *gtest_pass* ]] || fail "the refusal names a passing entry: $refuse_out"
[ "$report_status" -eq 0 ] || fail "without --refuse a skip failed the report (status $report_status)"

plant "$work/gtest-skip-and-fail" gtest_skip_and_fail
run "$work/gtest-skip-and-fail"
grep -q 'gtest_skip_and_fail .*Failed' "$work/gtest-skip-and-fail/ctest.out" || fail "a gtest that skipped and failed is not shown as Failed: $(cat "$work/gtest-skip-and-fail/ctest.out")"
[ "$ctest_status" -ne 0 ] || fail "a failing gtest that also skipped left ctest at 0"

plant "$work/script-skip" script_pass script_skip
run "$work/script-skip"
grep -q 'script_skip .*Skipped' "$work/script-skip/ctest.out" || fail "a script's 77 is not shown as Skipped"
[ "$refuse_status" -eq 1 ] || fail "a skipped script was not refused (status $refuse_status)"
[[ $refuse_out == *"skipped: planted script reason"* ]] || fail "the refusal does not give the script's reason: $refuse_out"

if "$ctest_skips" --refuse "$work/no-such-junit.xml" >/dev/null 2>&1; then
  fail "a missing JUnit file was accepted"
fi

if (cd "$build_dir" && "$ctest" --show-only=json-v1) | grep -q SKIP_REGULAR_EXPRESSION; then
  fail "an entry of the tree uses SKIP_REGULAR_EXPRESSION; exit 77 with SKIP_RETURN_CODE instead"
fi

finish "the skip check refuses every planted skip and nothing else"
