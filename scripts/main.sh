#!/usr/bin/env bash
# The main job: installs what is missing, builds and installs velbrook, and
# runs the demonstration on mlbench's DNA data.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_deps main
echo "== building and installing velbrook"
install_package
echo "== demonstration"
Rscript "$root/scripts/demo.R"
