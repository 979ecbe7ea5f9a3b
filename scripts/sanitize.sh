#!/usr/bin/env bash
# Memory and undefined-behaviour checks: the native unit tests built with
# AddressSanitizer + UBSan, then the package itself built with the same flags
# and loaded into R (the sanitizer runtimes preloaded) for the whole R suite.
# Any sanitizer report, in R or in any process R starts, fails the run.
# Runs alone (bash scripts/sanitize.sh) or from scripts/test.sh.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_deps test
jobs=$(nproc 2>/dev/null || echo 2)

echo "== native unit tests under ASan + UBSan"
cmake -S "$root" -B "$work/native-asan" -DVELBROOK_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/cmake-asan.log" 2>&1 ||
  { cat "$work/cmake-asan.log"; exit 1; }
cmake --build "$work/native-asan" -j "$jobs" >"$work/native-asan-build.log" 2>&1 ||
  { tail -50 "$work/native-asan-build.log"; exit 1; }
# UBSan findings are fatal through -fno-sanitize-recover; ASan halts on its
# first report and LeakSanitizer reports at exit, so any finding fails a test.
native_rc=0
rm -f "$work/ctest-asan.xml"
(cd "$work/native-asan" &&
  ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest -j "$jobs" --output-on-failure --output-junit "$work/ctest-asan.xml") |
  tee "$work/ctest-asan.log" || native_rc=1

echo "== R tests against a sanitized build of the package"
# The package is built from a clean tarball of its own (see common.sh) with
# the sanitizer flags.
pkg="$work/pkg-asan"
asan_lib="$work/rlib-asan"
flags="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all"
# The package compiles as C++17, so R reads CXX17FLAGS; CXXFLAGS is set too
# in case the standard of the package changes.
cat >"$work/asan.mk" <<MK
CXXFLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = -fsanitize=address,undefined
MK
# Not test-loaded here: an instrumented library loads only into a process
# that has the sanitizer runtime preloaded, which R CMD INSTALL has not.
R_MAKEVARS_USER="$work/asan.mk" install_clean_package "$pkg" "$asan_lib" --no-test-load
so="$asan_lib/velbrook/libs/velbrook.so"
# Not grep -q: it would stop reading early, and under pipefail the SIGPIPE
# that nm gets then would fail the check.
nm -D "$so" | grep __asan_report >/dev/null ||
  { echo "the installed $so is not instrumented: see $pkg/install.log"; exit 1; }

# R itself is not instrumented, so the runtimes are preloaded, and leak
# detection (which would list R's own never-freed allocations) is off here:
# leaks are valgrind's job in scripts/memcheck.sh. Reports go to files, so
# that one from a worker process of a cluster (whose output R discards) is
# seen as well.
reports="$work/asan-reports"
rm -rf "$reports"
mkdir -p "$reports"
preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
r_rc=0
rm -f "$work/testthat-asan.counts"
LD_PRELOAD="$preload" \
  ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:log_path=$reports/asan" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan" \
  R_LIBS="$asan_lib" VELBROOK_SANITIZED=1 \
  Rscript "$root/scripts/run-testthat.R" "$root/tests/testthat" "$work/testthat-asan.counts" \
  >"$work/testthat-asan.log" 2>&1 || r_rc=$?
cat "$work/testthat-asan.log"

echo
if [[ -s "$work/ctest-asan.xml" ]]; then
  read -r total failed_native < <(junit_counts "$work/ctest-asan.xml")
  echo "native under ASan + UBSan: $(( total - failed_native )) of $total passed"
  [[ $failed_native -eq 0 ]] || native_rc=1
else
  echo "native under ASan + UBSan: did not finish"
  native_rc=1
fi
if compgen -G "$reports/*" >/dev/null; then
  echo "R under ASan + UBSan: sanitizer reports:"
  for f in "$reports"/*; do echo "--- $f"; head -60 "$f"; done
  r_rc=1
elif [[ -s "$work/testthat-asan.counts" ]]; then
  read -r p f s <"$work/testthat-asan.counts"
  echo "R under ASan + UBSan: $p passed, $f failed, $s skipped, no sanitizer reports"
  [[ $f -eq 0 ]] || r_rc=1
else
  echo "R under ASan + UBSan: the run did not finish (exit $r_rc)"
  r_rc=1
fi
[[ $native_rc -eq 0 && $r_rc -eq 0 ]]
