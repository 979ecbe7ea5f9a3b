#!/usr/bin/env bash
# velbrook's benchmark: every figure side by side with its peer, in one run.
#
#   bash bench/run.sh [--quick] [FIGURE ...] [--sets=a,b] [--configs=a,b] [--peers-from-cache]
#
# FIGURE is any of: kernel classify regress defaults scaling predict wide sparse
# blas profile suite weights (all of them by default), or broad: the broad suite of
# bench/suite_broad.R (bench/README.md), which runs only when named, or cvpar:
# cv.velbrook() on 1, 2 and 4 workers (bench/cv_parallel.R), also only when named. --quick runs smaller grids and fewer repeats
# (about 10 minutes instead of 25, of which the suite takes 6 and 11). The
# suite's options pick its data sets and velbrook configurations (names in
# bench/suite.R and bench/suite_configs.R) and reuse the peers' figures of its
# last run. Tables go to the console and, with their CSV files, to
# build/bench/results/. Nothing here passes or fails on a time.
#
# Installs its peers from Debian's packages when they are missing (as root;
# otherwise it prints the apt-get line), builds and installs the package into
# build/bench-rlib, and leaves the machine's BLAS as it found it: OpenBLAS is
# used only by child processes pointed at it through the library path.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/common.sh"  # install_clean_package
bench="$root/bench"
work="$root/build/bench"
rlib="$root/build/bench-rlib"
out="$work/results"

quick=0
figures=()
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    kernel|classify|regress|defaults|scaling|predict|wide|sparse|blas|profile|suite|broad|weights|cvpar) figures+=("$arg") ;;
    --sets=*) export VELBROOK_SUITE_SETS="${arg#--sets=}" ;;
    --configs=*) export VELBROOK_SUITE_CONFIGS="${arg#--configs=}" ;;
    --peers-from-cache) export VELBROOK_SUITE_PEERS=0 ;;
    *) echo "usage: $0 [--quick] [kernel classify regress defaults scaling predict wide sparse blas profile suite weights broad cvpar]" \
            "[--sets=a,b] [--configs=a,b] [--peers-from-cache]" >&2
       exit 2 ;;
  esac
done
[[ ${#figures[@]} -eq 0 ]] && figures=(kernel classify regress defaults scaling predict wide sparse blas profile suite weights)
wants() { local f; for f in "${figures[@]}"; do [[ "$f" == "$1" ]] && return 0; done; return 1; }

multiarch=$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)

# ------------------------------------------------------------------ packages
# Installing libopenblas0-pthread makes it the system's BLAS (its alternative
# has the higher priority); the alternatives are put back as they were, so
# that only our child processes ever see OpenBLAS.
need=(r-base-core r-base-dev r-cran-mlbench r-cran-kernlab r-cran-e1071 r-cran-glmnet
      r-cran-mass r-cran-randomforest libdlib-dev libopenblas0-pthread pkg-config g++ make util-linux coreutils)
# The broad suite's data sets come from these packages too.
wants broad && need+=(r-cran-cba r-cran-caret r-cran-vcd r-cran-cardata r-cran-modeldata
                      r-cran-aer r-cran-palmerpenguins)
missing=()
for pkg in "${need[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "the benchmark needs these Debian packages: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "installing from Debian's packages: ${missing[*]}"
  install_debian_packages "${missing[@]}"   # scripts/common.sh: the BLAS stays as it was
fi

# -------------------------------------------------------------------- builds
mkdir -p "$work/tools" "$out"
echo "building and installing velbrook into $rlib"
install_clean_package "$work/pkg" "$rlib" || exit 1

# The kernel benchmark is built with R's own compiler and flags, so that it
# measures the code as the package runs it. The suites need none of the tools.
cxx=$(R CMD config CXX17)
[[ -n "$cxx" ]] || cxx=$(R CMD config CXX)
cxxflags=$(R CMD config CXX17FLAGS)
tools=0
for f in "${figures[@]}"; do [[ "$f" == suite || "$f" == broad || "$f" == weights || "$f" == cvpar ]] || tools=1; done
if [[ $tools -eq 1 ]]; then
  # shellcheck disable=SC2086
  $cxx $cxxflags -I"$root/src" -I"$root/src/kernel" -I"$root/src/matrix" "$bench/kernel_bench.cpp" \
    "$root/src/kernel/aa_kernel.cpp" "$bench/host_stub.cpp" -o "$work/tools/kernel_bench"
  cp "$bench/noop.c" "$work/tools/noop.c"
  (cd "$work/tools" && R CMD SHLIB -o noop.so noop.c >shlib.log 2>&1) || { cat "$work/tools/shlib.log"; exit 1; }
  # shellcheck disable=SC2046
  g++ -std=gnu++17 -O2 "$bench/dlib_rvm.cpp" -o "$work/tools/dlib_rvm" $(pkg-config --cflags --libs dlib-1)
  gcc -O2 -shared -fPIC "$bench/dgemm_census.c" -o "$work/tools/dgemm_census.so" -ldl
fi

# ------------------------------------------------------------- environments
openblas="/usr/lib/$multiarch/openblas-pthread"
r_lib_path="$(R RHOME)/lib:/usr/lib/$multiarch"
export R_LIBS="$rlib${R_LIBS:+:$R_LIBS}"
export VELBROOK_BENCH_DIR="$bench" VELBROOK_BENCH_OUT="$out"
export VELBROOK_BENCH_DLIB="$work/tools/dlib_rvm" VELBROOK_BENCH_NOOP="$work/tools/noop.so"
[[ $quick -eq 1 ]] && export VELBROOK_BENCH_QUICK=1

# Runs a command under one BLAS: "system" (whatever R has; here Debian's
# reference BLAS), "openblas1" (OpenBLAS, one thread) or "openblas" (all
# cores). R's start-up script puts its own library path in front of
# LD_LIBRARY_PATH, so OpenBLAS goes into R_LD_LIBRARY_PATH as well.
with_blas() {
  local blas=$1
  shift
  case "$blas" in
    system) env -u OPENBLAS_NUM_THREADS VELBROOK_BENCH_TAG=system "$@" ;;
    openblas1) env R_LD_LIBRARY_PATH="$openblas:$r_lib_path" LD_LIBRARY_PATH="$openblas" \
                   OPENBLAS_NUM_THREADS=1 VELBROOK_BENCH_TAG=openblas1 "$@" ;;
    openblas) env -u OPENBLAS_NUM_THREADS R_LD_LIBRARY_PATH="$openblas:$r_lib_path" \
                  LD_LIBRARY_PATH="$openblas" VELBROOK_BENCH_TAG=openblas "$@" ;;
  esac
}

failed=()
figure() {  # figure NAME BLAS command...; a failing figure is reported at the end
  local name=$1 blas=$2
  shift 2
  echo
  echo "######## $name ($blas)"
  with_blas "$blas" "$@" 2>&1 | tee "$out/$name-$blas.txt" || failed+=("$name ($blas)")
}

# The machine line of the native figure (the R scripts print their own).
machine() {
  local cpu
  cpu=$(awk -F': ' '/^model name/{print $2; exit}' /proc/cpuinfo 2>/dev/null || true)
  echo "   machine: $(date -u +%F); ${cpu:-unknown processor}, $(nproc) cores; $($cxx --version | head -1); no BLAS involved"
}

started=$(date +%s)
echo "velbrook benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores; results in $out"

if wants kernel; then
  figure kernel-r system Rscript "$bench/kernel.R"
  machine >"$out/machine.txt"
  figure kernel-native system bash -c 'cat "$1"; exec "$2" 11 "$3" 3186 180' _ \
    "$out/machine.txt" "$work/tools/kernel_bench" "$out/dna_cases.bin"
fi
if wants classify; then
  thresholds=1,1.5,0.001
  [[ $quick -eq 1 ]] && thresholds=1,1.5
  VELBROOK_BENCH_MIN_DELTA=$thresholds figure classify-dna openblas1 Rscript "$bench/classify.R" dna
  VELBROOK_BENCH_MIN_DELTA=1 figure classify-dna openblas Rscript "$bench/classify.R" dna
  VELBROOK_BENCH_MIN_DELTA=1,0.3,0.001 figure classify-votes openblas1 Rscript "$bench/classify.R" votes
fi
if wants blas; then
  VELBROOK_BENCH_MIN_DELTA=1 figure blas-dna system Rscript "$bench/classify.R" dna velbrook-only
  figure blas-summary system Rscript "$bench/blas.R" "$out"
fi
if wants regress; then
  figure regress system Rscript "$bench/regress.R"
fi
if wants defaults; then
  figure defaults openblas1 Rscript "$bench/defaults.R"
fi
if wants scaling; then
  figure scaling openblas1 Rscript "$bench/scaling.R"
fi
if wants predict; then
  figure predict openblas1 Rscript "$bench/predict.R"
fi
if wants wide; then
  VELBROOK_BENCH_MIN_DELTA=1 figure wide openblas1 Rscript "$bench/wide.R"
fi
if wants sparse; then
  # One child process per case, each with at most 3 OpenMP threads.
  figure sparse openblas1 Rscript "$bench/sparse.R"
fi
if wants suite; then
  # Up to 6 worker processes, each on one OpenBLAS thread.
  figure suite openblas1 Rscript "$bench/suite.R"
fi
if wants broad; then
  # The broad suite: up to 6 worker processes, each on one OpenBLAS thread.
  figure broad openblas1 Rscript "$bench/suite_broad.R"
fi
if wants weights; then
  figure weights openblas1 Rscript "$bench/weights.R"
fi
if wants cvpar; then
  # cv.velbrook() on 1, 2 and 4 workers (named only: it needs 4 spare cores).
  figure cvpar system env OPENBLAS_NUM_THREADS=1 Rscript "$bench/cv_parallel.R"
fi
if wants profile; then
  figure profile openblas1 env VELBROOK_CENSUS="$out/census.tsv" \
    LD_PRELOAD="$work/tools/dgemm_census.so" Rscript "$bench/profile.R"
  figure profile-report openblas1 Rscript "$bench/profile.R" --report "$out/census.tsv"
fi

echo
echo "benchmark done in $(( ($(date +%s) - started) / 60 )) min; tables and CSV files in $out"
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "figures that failed: ${failed[*]}" >&2
  exit 1
fi
