#!/usr/bin/env bash
# Builds the package's web site with pkgdown into build/site (reference pages
# with their examples run, the vignette, the news), then opens every page in
# headless Chromium and fails on a page that does not load, a link or image
# inside the site that leads nowhere, or an error in the page's console.
# Installs what it needs from Debian's packages (r-cran-pkgdown, chromium,
# chromium-driver, python3). The pages are served by python3's http.server
# and the browser is driven through chromedriver, both on loopback only,
# started here and stopped by their pids.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_deps main

need=(r-cran-pkgdown chromium chromium-driver python3)
missing=()
for pkg in "${need[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "the site needs these Debian packages: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing from Debian's packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi

site="$work/site"
echo "== package"
install_clean_package "$work/site-pkg" "$work/site-rlib"
export R_LIBS="$work/site-rlib${R_LIBS:+:$R_LIBS}"

echo "== site"
rm -rf "$site"
# The site is built from a copy of the checkout without build/, so that
# pkgdown does not walk the build folders.
src="$work/site-src"
rm -rf "$src"
mkdir -p "$src"
(cd "$root" && tar --exclude=./build --exclude=./.git -cf - .) | tar -xf - -C "$src"
# pkgdown asks CRAN whether the package is there unless told there is no
# network (there is none but the package registries).
(cd "$src" && Rscript -e 'options(pkgdown.internet = FALSE)
                          pkgdown::build_site(".", override = list(destination = commandArgs(TRUE)[1]),
                                               preview = FALSE, install = FALSE, new_process = FALSE)' \
  "$site") >"$work/site-build.log" 2>&1 || { tail -40 "$work/site-build.log"; exit 1; }
echo "built $(find "$site" -name '*.html' | wc -l) pages into $site"

echo "== pages in headless Chromium"
pids=()
stop_all() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; }
trap stop_all EXIT
base=$(( 20000 + RANDOM % 20000 ))
python3 -m http.server --bind 127.0.0.1 --directory "$site" "$base" >"$work/site-server.log" 2>&1 &
pids+=($!)
chromedriver --port="$(( base + 1 ))" --allowed-ips=127.0.0.1 >"$work/chromedriver.log" 2>&1 &
pids+=($!)
Rscript "$root/scripts/site-check.R" "$site" "http://127.0.0.1:$base" "http://127.0.0.1:$(( base + 1 ))" \
  "$work/site-index.png"
