#!/usr/bin/env bash
# valgrind memcheck on representative R runs of velbrook (the scenarios of
# tests/memcheck/scenarios.R: kernels, both likelihoods with a deletion and a
# deferral, the iteration limit, a failed factorisation, a zero basis,
# non-finite weights, storage exhaustion, argument errors, the R API), each in
# its own R process under valgrind. Fails on any memcheck error (invalid
# access, use of uninitialised values, mismatched or invalid frees) and on any
# definite leak whose allocation passes through velbrook's library. Usage:
#   bash scripts/memcheck.sh [SCENARIO...]     (default: all of them)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_deps test

# A package of its own, built from a clean tarball (see common.sh).
pkg="$work/pkg-memcheck"
lib="$work/rlib-memcheck"
logs="$work/memcheck"
rm -rf "$logs"
mkdir -p "$logs"
install_clean_package "$pkg" "$lib"
export R_LIBS="$lib"

script="$root/tests/memcheck/scenarios.R"
if [[ $# -gt 0 ]]; then
  scenarios=("$@")
else
  mapfile -t scenarios < <(Rscript "$script" --list)
fi

# Leaks are listed, not counted as errors: R keeps some storage for good on
# purpose, so only a definite leak that velbrook's code allocated fails.
valgrind="valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
--errors-for-leak-kinds=none --track-origins=yes --num-callers=40"

# A frame of velbrook's: in its library, or at a line of one of its sources.
sources=$(cd "$root/src" && find . -name '*.cpp' -printf '%f\n' | sed 's/[.]/[.]/' | paste -sd '|')
ours_pattern="velbrook[.]so|[(]($sources):[0-9]+[)]"

# Runs one scenario under valgrind and writes its verdict line into
# $logs/NAME.status ("ok" last when clean).
check_scenario() {
  local name=$1 log="$logs/$1.log" start=$SECONDS rc=0 errors ours status
  R -d "$valgrind --log-file=$log" --vanilla --slave -f "$script" --args "$name" \
    >"$logs/$name.out" 2>&1 || rc=$?
  errors=$(sed -nE 's/.*ERROR SUMMARY: ([0-9]+) errors.*/\1/p' "$log" | tail -1)
  # Definite-leak records (from their header to the blank line that ends
  # them) with a frame of velbrook's.
  ours=$(awk -v ours="$ours_pattern" '
              /are definitely lost in loss record/ { rec = $0; inrec = 1; next }
              inrec && /^==[0-9]+== *$/ { if (rec ~ ours) n++; inrec = 0; next }
              inrec { rec = rec "\n" $0 }
              END { print n + 0 }' "$log")
  status="ok"
  if [[ $rc -ne 0 || -z "$errors" ]]; then
    status="the R run failed (exit $rc): see $logs/$name.out"
  elif [[ $errors -ne 0 ]]; then
    status="$errors memcheck errors: see $log"
  elif [[ $ours -ne 0 ]]; then
    status="$ours definite leaks from velbrook: see $log"
  fi
  printf '%-22s %4ds  %s\n' "$name" $((SECONDS - start)) "$status" >"$logs/$name.status"
}

# Each scenario is its own single-threaded process: run as many at once as
# there are cores.
jobs=$(nproc 2>/dev/null || echo 2)
for name in "${scenarios[@]}"; do
  while [[ $(jobs -rp | wc -l) -ge $jobs ]]; do wait -n || true; done
  check_scenario "$name" &
done
wait

failed=()
for name in "${scenarios[@]}"; do
  cat "$logs/$name.status" 2>/dev/null || echo "$name: no verdict"
  grep -q '  ok$' "$logs/$name.status" 2>/dev/null || failed+=("$name")
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "memcheck failed: ${failed[*]}"
  exit 1
fi
echo "memcheck: ${#scenarios[@]} scenarios, no memcheck errors, no definite leaks from velbrook"
