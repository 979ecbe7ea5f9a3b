#!/usr/bin/env bash
# Installs, from Debian's packages, whatever velbrook's commands need and this
# machine lacks. Usage: scripts/deps.sh [main|test|site] (bench/run.sh
# installs the benchmark's peers itself).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"  # install_debian_packages

# knitr, rmarkdown and pandoc build the vignette (into the tarball of the
# tests, the check and the demonstration), which uses mlbench and kernlab;
# progressr, future, future.apply, future.batchtools (a batch plan of forked
# jobs), caret, generics, tibble and Matrix (sparse input; Debian's
# r-base-core lacks it) are optional for the package and
# exercised by the tests. The tests also train under OpenBLAS in child
# processes pointed at it (libopenblas0-pthread), without making it the
# machine's BLAS: see below.
need=(r-base-core r-base-dev r-cran-testthat r-cran-mlbench cmake make g++
      googletest libgtest-dev libblas-dev liblapack-dev r-cran-kernlab
      r-cran-bit64 r-cran-knitr r-cran-rmarkdown pandoc)
case "${1:-test}" in
  main) ;;
  test) need+=(valgrind r-cran-progressr r-cran-future r-cran-future.apply r-cran-future.batchtools r-cran-caret
               r-cran-generics r-cran-tibble r-cran-matrix libopenblas0-pthread) ;;
  site) need+=(r-cran-pkgdown chromium chromium-driver python3 libjs-mathjax fonts-mathjax) ;;
  *) echo "usage: $0 [main|test|site]" >&2; exit 2 ;;
esac

missing=()
for pkg in "${need[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
# The site takes any working npm (one may have come with a nodejs from
# elsewhere, which Debian's npm would conflict with); Debian's only where
# there is none.
if [[ "${1:-test}" == site ]] && ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "velbrook needs these Debian packages, which are not installed:" >&2
  echo "  sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "Installing from Debian's packages: ${missing[*]}"
install_debian_packages "${missing[@]}"
