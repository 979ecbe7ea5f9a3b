#!/usr/bin/env bash
# Runs every test: the native GoogleTest suite under CTest and the R tests
# through the installed package.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_deps test

jobs=$(nproc 2>/dev/null || echo 2)

echo "== native unit tests"
cmake -S "$root" -B "$work/native" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; exit 1; }
cmake --build "$work/native" -j "$jobs" >"$work/native-build.log" 2>&1 ||
  { tail -50 "$work/native-build.log"; exit 1; }
native_rc=0
rm -f "$work/ctest.xml"
(cd "$work/native" && ctest -j "$jobs" --output-on-failure --output-junit "$work/ctest.xml") |
  tee "$work/ctest.log" || native_rc=1

echo "== R package"
install_package
echo "installed into $rlib"

# The four stages on the installed package are independent of one another:
# they run at once (each with its own build and library where it needs one),
# and once all have ended each one's output is printed whole, in this order.
# On few cores this costs nothing against running them one after another; on
# many it takes the time of the longest.
stage_rc() { cat "$work/stage-$1.rc" 2>/dev/null || echo 1; }
start_stage() {
  local name=$1
  shift
  rm -f "$work/stage-$name.rc"
  ( rc=0; "$@" >"$work/stage-$name.log" 2>&1 || rc=$?; echo "$rc" >"$work/stage-$name.rc" ) &
  stage_pids+=($!)
}
stage_pids=()

r_tests() {
  rm -f "$work/testthat.counts"
  Rscript "$root/scripts/run-testthat.R" "$root/tests/testthat" "$work/testthat.counts"
}
# R CMD check runs the same test files, in parallel too (testthat's own
# workers: TESTTHAT_PARALLEL/TESTTHAT_CPUS).
r_check() {
  mkdir -p "$work/check"
  (cd "$work/check" && _R_CHECK_FORCE_SUGGESTS_=false TESTTHAT_PARALLEL=TRUE TESTTHAT_CPUS=$jobs \
    R CMD check --no-manual "$(ls "$work"/pkg/velbrook_*.tar.gz)" >check.log 2>&1)
}
start_stage rtests r_tests
start_stage check r_check
start_stage sanitize bash "$root/scripts/sanitize.sh"
start_stage memcheck bash "$root/scripts/memcheck.sh"
# A stage whose script is killed leaves no status: it counts as failed.
wait "${stage_pids[@]}" || true

echo "== R tests"
cat "$work/stage-rtests.log"
r_rc=$(stage_rc rtests)

echo "== R CMD check"
check_rc=$(stage_rc check)
check_status=$(grep -E '^Status:' "$work/check/check.log" 2>/dev/null || echo "Status: check did not finish")
echo "R CMD check: $check_status"
if [[ $check_rc -ne 0 ]] || grep -qE 'ERROR|WARNING' <<<"$check_status"; then
  check_rc=1
  tail -60 "$work/check/check.log"
  # The tests' own output, where they failed.
  for f in "$work"/check/velbrook.Rcheck/tests/*.Rout.fail; do
    [[ -e "$f" ]] && tail -80 "$f"
  done
fi

echo "== sanitizers (ASan + UBSan)"
san_rc=$(stage_rc sanitize)
cp "$work/stage-sanitize.log" "$work/sanitize.log"
tail -3 "$work/sanitize.log"
[[ $san_rc -eq 0 ]] || { echo "sanitizer run failed; see $work/sanitize.log"; tail -40 "$work/sanitize.log"; }

echo "== valgrind memcheck"
mem_rc=$(stage_rc memcheck)
cp "$work/stage-memcheck.log" "$work/memcheck.log"
tail -3 "$work/memcheck.log"
[[ $mem_rc -eq 0 ]] || { echo "memcheck failed; see $work/memcheck.log"; tail -40 "$work/memcheck.log"; }

# Totals from the tools' machine-readable output: CTest's JUnit file and the
# counts scripts/run-testthat.R takes from testthat's results.
read -r native_total native_failed < <(junit_counts "$work/ctest.xml" 2>/dev/null || echo "0 1")
[[ -s "$work/ctest.xml" ]] || { native_total=0; native_failed=1; }
native_line="$(( native_total - native_failed )) of $native_total passed"
read -r r_passed r_failed r_skipped <"$work/testthat.counts" || { r_passed=0; r_failed=1; r_skipped=0; }
passed=$(( native_total - native_failed + r_passed ))
failed=$(( native_failed + r_failed ))
echo
echo "native: $native_line"
echo "R: $r_passed passed, $r_failed failed, $r_skipped skipped"
echo "R CMD check: $check_status"
echo "sanitizers: $([[ $san_rc -eq 0 ]] && echo clean || echo FAILED); memcheck: $([[ $mem_rc -eq 0 ]] && echo clean || echo FAILED)"
echo "$passed passed, $failed failed, $r_skipped skipped"
[[ $native_rc -eq 0 && $r_rc -eq 0 && $check_rc -eq 0 && $san_rc -eq 0 && $mem_rc -eq 0 &&
   $failed -eq 0 ]]
