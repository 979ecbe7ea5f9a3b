#!/usr/bin/env bash
# Runs bench/refactor_check.R against the package of this checkout: builds and
# installs it into build/check-rlib first (leaving build/rlib, which the tests
# use, alone), then passes the arguments on.
#
#   bash bench/refactor_check.sh record OUT.rds
#   bash bench/refactor_check.sh compare OLD.rds        (records afresh, then compares)
#   bash bench/refactor_check.sh compare OLD.rds NEW.rds   (two records: no install)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/common.sh"  # install_clean_package, $work

if [[ "${1:-}" != compare || $# -ne 3 ]]; then
  install_clean_package "$work/check-pkg" "$work/check-rlib"
  export R_LIBS="$work/check-rlib${R_LIBS:+:$R_LIBS}"
fi
exec Rscript "$root/bench/refactor_check.R" "$@"
