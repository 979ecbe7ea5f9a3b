#!/usr/bin/env bash
# Builds the package's web site with pkgdown into build/site (reference pages
# with their examples run, the vignette, the news, the benchmark pages), then
# opens every page in headless Chromium and fails on a page that does not
# load, a link or image inside the site that leads nowhere, a script, style
# or image loaded from outside the site, math left untypeset, or an error in
# the page's console.
#
# The site is self-contained: the scripts, styles and fonts that pkgdown's
# template would load from CDNs are served from its vendor/ folder, from the
# npm registry at the versions the template names (pkgdown/package.json and
# its lock) and from Debian's MathJax.
#
# Installs what it needs from Debian's packages (r-cran-pkgdown, chromium,
# chromium-driver, python3, libjs-mathjax, and nodejs/npm where there is no
# npm). The pages are served by python3's http.server and the browser is
# driven through chromedriver, both on loopback only, started here and
# stopped by their pids.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_deps site

site="$work/site"
echo "== package"
install_clean_package "$work/site-pkg" "$work/site-rlib"
export R_LIBS="$work/site-rlib${R_LIBS:+:$R_LIBS}"

# What pkgdown's template (its head.html) loads from CDNs, and what the site
# serves in its place. First the files that npm has byte for byte (the
# template's integrity hashes hold for them, and the browser checks them):
# the CDN folder, the folder of vendor/ that replaces it, the npm package,
# and what of the package goes into that folder ("dist/." is dist's files).
vendor=(
  "https://cdnjs.cloudflare.com/ajax/libs/font-awesome/5.12.1/ font-awesome @fortawesome/fontawesome-free css webfonts LICENSE.txt"
  "https://cdnjs.cloudflare.com/ajax/libs/headroom/0.11.0/ headroom headroom.js dist/. LICENSE"
  "https://cdnjs.cloudflare.com/ajax/libs/clipboard.js/2.0.6/ clipboard clipboard dist/. LICENSE"
  "https://cdnjs.cloudflare.com/ajax/libs/fuse.js/6.4.6/ fuse fuse.js dist/. LICENSE"
  "https://cdnjs.cloudflare.com/ajax/libs/autocomplete.js/0.38.0/ autocomplete autocomplete.js dist/. LICENSE"
  "https://cdnjs.cloudflare.com/ajax/libs/mark.js/8.11.1/ mark mark.js dist/. LICENSE"
)
# Then the tags replaced whole, since their files differ from the CDN's: the
# address they load (an extended regular expression) and the site's file.
# MathJax is Debian's (2.7, as the template's); bootstrap-toc is on no
# registry, so the site has its own small Toc.init (pkgdown/assets/toc.js).
tags=(
  'https://cdn\.jsdelivr\.net/gh/afeld/bootstrap-toc@v1\.0\.1/dist/bootstrap-toc\.min\.js toc.js'
  '[^"]*/MathJax\.js vendor/mathjax/MathJax.js'
  '[^"]*/mathjax/2\.7\.[0-9]+/config/TeX-AMS-MML_HTMLorMML\.js vendor/mathjax/config/TeX-AMS-MML_HTMLorMML.js'
)
mathjax=/usr/share/javascript/mathjax

echo "== assets"
npmdir="$work/site-npm"
assets="$work/site-vendor"
rm -rf "$npmdir" "$assets"
mkdir -p "$npmdir" "$assets"
cp "$root/pkgdown/package.json" "$root/pkgdown/package-lock.json" "$npmdir/"
(cd "$npmdir" && npm ci --ignore-scripts --no-audit --no-fund) >"$work/site-npm.log" 2>&1 ||
  { cat "$work/site-npm.log"; exit 1; }
for entry in "${vendor[@]}"; do
  read -r url dir pkg files <<<"$entry"
  want=${url%/}
  want=${want##*/}
  have=$(cd "$npmdir" && node -p "require('$pkg/package.json').version")
  if [[ "$have" != "$want" ]]; then
    echo "pkgdown's template loads $pkg $want; pkgdown/package-lock.json pins $have" >&2
    exit 1
  fi
  mkdir -p "$assets/$dir"
  for f in $files; do cp -r "$npmdir/node_modules/$pkg/$f" "$assets/$dir/"; done
done
# Debian's MathJax, less its unminified copy and its tests; -L because
# Debian may link its fonts from elsewhere.
mkdir -p "$assets/mathjax"
for f in "$mathjax"/*; do
  case "${f##*/}" in unpacked|test) ;; *) cp -rL "$f" "$assets/mathjax/" ;; esac
done

echo "== site"
rm -rf "$site"
# The site is built from a copy of the checkout without build/, so that
# pkgdown does not walk the build folders.
src="$work/site-src"
rm -rf "$src"
mkdir -p "$src"
(cd "$root" && tar --exclude=./build --exclude=./.git -cf - .) | tar -xf - -C "$src"

# The copy gets templates of its own, made from pkgdown's: head.html loading
# the files above from the site, and the page headers showing the logo only
# where there is one (pkgdown 2.0.7 writes an <img src=""> when there is none).
bs5=$(Rscript -e 'cat(system.file("BS5", "templates", package = "pkgdown"))')
mkdir -p "$src/pkgdown/templates"
head=$(<"$bs5/head.html")
for entry in "${vendor[@]}"; do
  read -r url dir _ <<<"$entry"
  if [[ "$head" != *"$url"* ]]; then
    echo "pkgdown's head.html no longer loads $url: update the table in scripts/site.sh" >&2
    exit 1
  fi
  head=${head//"$url"/"{{#site}}{{root}}{{/site}}vendor/$dir/"}
done
# The site's icon (pkgdown links icons only in the PNG sizes that its
# build_favicons() makes through a web service); without one the browser
# asks for a favicon.ico that is not there.
head=${head/"{{#has_favicons}}"/"<link rel=\"icon\" type=\"image/svg+xml\" href=\"{{#site}}{{root}}{{/site}}favicon.svg\">
{{#has_favicons}}"}
printf '%s\n' "$head" >"$src/pkgdown/templates/head.html"
for entry in "${tags[@]}"; do
  read -r from file <<<"$entry"
  if ! grep -Eq "<script src=\"$from\"" "$src/pkgdown/templates/head.html"; then
    echo "pkgdown's head.html no longer loads $from: update the table in scripts/site.sh" >&2
    exit 1
  fi
  sed -E -i "s|<script src=\"$from\"[^>]*></script>|<script src=\"{{#site}}{{root}}{{/site}}$file\"></script>|" \
    "$src/pkgdown/templates/head.html"
done
for t in "$bs5"/content-*.html; do
  sed -e 's|{{#logo}}|{{#logo.src}}|g' -e 's|{{/logo}}|{{/logo.src}}|g' "$t" \
    >"$src/pkgdown/templates/${t##*/}"
done

# pkgdown asks CRAN whether the package is there unless told there is no
# network (there is none but the package registries).
(cd "$src" && Rscript - "$site" <<'EOF'
options(pkgdown.internet = FALSE)
site <- commandArgs(TRUE)[1]
pkgdown::build_site(".", override = list(destination = site),
                    preview = FALSE, install = FALSE, new_process = FALSE)
# README.md links the benchmark pages and NEWS.md as files beside it; the
# site has them at the same places: the benchmark pages rendered as pkgdown
# renders the other Markdown pages (with code linked to the reference), and
# NEWS.html sending the reader on to the news.
pkg <- pkgdown:::section_init(".", depth = 1L, override = list(destination = site))
dir.create(file.path(site, "bench"), showWarnings = FALSE)
for (md in c("bench/README.md", "bench/decisions.md")) {
  body <- pkgdown:::markdown_body(normalizePath(md), strip_header = TRUE)
  # pkgdown turns links to .md files into links to their pages, but not
  # links to an anchor in them.
  body[] <- gsub('href="([^":#]*)[.]md#', 'href="\\1.html#', body)
  pkgdown::render_page(pkg, "title-body",
                       list(pagetitle = attr(body, "title"), body = body),
                       sub("[.]md$", ".html", md))
}
writeLines(c('<!DOCTYPE html>',
             '<html lang="en"><head><meta charset="utf-8">',
             sprintf('<title>Changelog \u2022 %s</title>', pkg$package),
             '<meta http-equiv="refresh" content="0; url=news/index.html">',
             '</head><body><p><a href="news/index.html">The changelog</a></p></body></html>'),
           file.path(site, "NEWS.html"), useBytes = TRUE)
EOF
) >"$work/site-build.log" 2>&1 || { tail -40 "$work/site-build.log"; exit 1; }
# The device that pkgdown runs the examples on leaves its empty pages behind.
rm -f "$site"/reference/Rplot[0-9]*.png
cp -r "$assets" "$site/vendor"
echo "built $(find "$site" -name '*.html' -not -path "$site/vendor/*" | wc -l) pages into $site"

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
  "$work/site-shots"
