#!/usr/bin/env bash
# The own product (src/linalg/own_product.h) against the reference BLAS and
# OpenBLAS on one thread:
#
#   [OWN_PRODUCT_FITS=train,default,cv] bash bench/own_product.sh [--quick] [--turns=T] [--no-fits]
#
# 1. the product alone at the training's shapes, all three in one process
#    (bench/own_product.cpp; GFLOP/s, timed in turns);
# 2. the DNA fits of bench/own_product.R (the training .Call and the default
#    velbrook() fit on the 2000 training cases), T turns (3; 1 with --quick),
#    each turn running one R process per setting, in order:
#      system     Debian's reference BLAS, as R has it here
#      own        the same, with bench/own_product.cpp's preload library
#                 answering every dgemm_ of beta = 0 from the own product
#      openblas1  OpenBLAS on one thread
#    then the median seconds per fit and setting.
# Writes build/bench/results/own_product*.txt. Builds the package into
# build/bench-own-rlib and the tools with R's own compiler and flags. Nothing
# here passes or fails on a time.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/common.sh"  # install_clean_package
bench="$root/bench"
work="$root/build/bench-own"
out="$root/build/bench/results"
quick=0 turns=3 fits=1
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1; turns=1 ;;
    --turns=*) turns=${arg#--turns=} ;;
    --no-fits) fits=0 ;;
    *) echo "usage: $0 [--quick] [--turns=T] [--no-fits]" >&2; exit 2 ;;
  esac
done
mkdir -p "$work" "$out"
multiarch=$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)
openblas="/usr/lib/$multiarch/openblas-pthread"
reference="/usr/lib/$multiarch/blas/libblas.so.3"

cxx=$(R CMD config CXX17)
[[ -n "$cxx" ]] || cxx=$(R CMD config CXX)
cxxflags=$(R CMD config CXX17FLAGS)
includes=(-I"$root/src/linalg" -I"$root/src/matrix")
core=("$root/src/linalg/own_product.cpp" "$root/src/matrix/matrix.cpp" "$root/src/matrix/diagnostics.cpp")
# shellcheck disable=SC2086
$cxx -std=gnu++17 $cxxflags "${includes[@]}" "$bench/own_product.cpp" "${core[@]}" \
  "$bench/host_stub.cpp" -ldl -o "$work/own_product"
# The preload library keeps every symbol but dgemm_ to itself, so that its
# copy of the core's matrix class never stands in for the package's.
# shellcheck disable=SC2086
$cxx -std=gnu++17 $cxxflags -fPIC -shared -fvisibility=hidden -DOWN_PRODUCT_AS_DGEMM \
  "${includes[@]}" "$bench/own_product.cpp" "${core[@]}" -ldl -o "$work/own_product_dgemm.so"

cpu=$(awk -F': ' '/^model name/{print $2; exit}' /proc/cpuinfo 2>/dev/null || true)
{
  echo "own product, $(date -u '+%Y-%m-%d %H:%M UTC'); ${cpu:-unknown processor}, $(nproc) cores; $($cxx --version | head -1), $cxxflags"
  args=()
  [[ $quick -eq 1 ]] && args+=(--quick)
  "$work/own_product" "${args[@]}" --reference="$reference" --openblas="$openblas/libblas.so.3"
} | tee "$out/own_product.txt"
[[ $fits -eq 1 ]] || exit 0

echo "building and installing velbrook into $work/rlib"
install_clean_package "$work/pkg" "$work/rlib" || exit 1
export R_LIBS="$work/rlib${R_LIBS:+:$R_LIBS}" VELBROOK_BENCH_DIR="$bench" VELBROOK_BENCH_OUT="$out"
r_lib_path="$(R RHOME)/lib:/usr/lib/$multiarch"
run() {
  case "$1" in
    system) env -u OPENBLAS_NUM_THREADS VELBROOK_BENCH_TAG=system Rscript "$bench/own_product.R" ;;
    own) env -u OPENBLAS_NUM_THREADS VELBROOK_BENCH_TAG=own OWN_PRODUCT_COUNT=1 \
           LD_PRELOAD="$work/own_product_dgemm.so" Rscript "$bench/own_product.R" ;;
    openblas1) env R_LD_LIBRARY_PATH="$openblas:$r_lib_path" LD_LIBRARY_PATH="$openblas" \
                 OPENBLAS_NUM_THREADS=1 VELBROOK_BENCH_TAG=openblas1 Rscript "$bench/own_product.R" ;;
  esac
}
lines="$work/fits.txt"
: >"$lines"
for ((t = 1; t <= turns; t++)); do
  for setting in system own openblas1; do
    run "$setting" 2>&1 | tee -a "$lines"
  done
done
Rscript - "$lines" <<'RS' | tee "$out/own_product_fits.txt"
l <- readLines(commandArgs(TRUE)[1])
l <- l[grepl("^(system|own|openblas1) [a-z]+ [0-9.]+ ", l)]
d <- utils::read.table(text = l, col.names = c("setting", "fit", "seconds", "vectors", "accuracy"))
cat("\nDNA, 2000 training cases: median seconds over", max(table(d$setting, d$fit)), "turns\n")
for (f in unique(d$fit)) {
  s <- d[d$fit == f, ]
  med <- tapply(s$seconds, s$setting, stats::median)[c("system", "own", "openblas1")]
  cat(sprintf("  %-8s reference %7.2f s | own product %7.2f s | OpenBLAS 1 thread %7.2f s | reference/own %.2f, own/OpenBLAS %.2f | vectors %s, accuracy %s\n",
              f, med[1], med[2], med[3], med[1] / med[2], med[2] / med[3],
              paste(unique(s$vectors), collapse = "/"), paste(unique(sprintf("%.4f", s$accuracy)), collapse = "/")))
}
RS
