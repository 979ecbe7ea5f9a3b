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

echo "== R tests"
r_rc=0
Rscript "$root/scripts/run-testthat.R" "$root/tests/testthat" "$work/testthat.counts" || r_rc=1

echo "== R CMD check"
check_rc=0
mkdir -p "$work/check"
(cd "$work/check" && _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual \
  "$(ls "$work"/pkg/velbrook_*.tar.gz)" >check.log 2>&1) || check_rc=1
check_status=$(grep -E '^Status:' "$work/check/check.log" || echo "Status: check did not finish")
echo "R CMD check: $check_status"
if [[ $check_rc -ne 0 ]] || grep -qE 'ERROR|WARNING' <<<"$check_status"; then
  check_rc=1
  tail -60 "$work/check/check.log"
fi

echo "== sanitizers (ASan + UBSan)"
san_rc=0
bash "$root/scripts/sanitize.sh" >"$work/sanitize.log" 2>&1 || san_rc=1
tail -3 "$work/sanitize.log"
[[ $san_rc -eq 0 ]] || { echo "sanitizer run failed; see $work/sanitize.log"; tail -40 "$work/sanitize.log"; }

echo "== valgrind memcheck"
mem_rc=0
bash "$root/scripts/memcheck.sh" >"$work/memcheck.log" 2>&1 || mem_rc=1
tail -3 "$work/memcheck.log"
[[ $mem_rc -eq 0 ]] || { echo "memcheck failed; see $work/memcheck.log"; tail -40 "$work/memcheck.log"; }

# Totals from the tools' machine-readable output: CTest's JUnit file and the
# counts scripts/run-testthat.R takes from testthat's results.
read -r native_total native_failed < <(junit_counts "$work/ctest.xml" 2>/dev/null || echo "0 1")
[[ -s "$work/ctest.xml" ]] || { native_total=0; native_failed=1; }
native_line="$(( native_total - native_failed )) of $native_total passed"
read -r r_passed r_failed r_skipped <"$work/testthat.counts"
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
