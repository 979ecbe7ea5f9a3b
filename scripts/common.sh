# Shared by the scripts: builds the package tarball from the checkout and
# installs it into a private library, so that stale objects in src/ never
# reach a build and the user's own library is left alone.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work="$root/build"
rlib="$work/rlib"
mkdir -p "$work"

# The package's sources are UTF-8. A machine with no locale set (a fresh
# container, a CI runner) runs in the C locale, where R CMD check warns that it
# cannot switch to a UTF-8 one; C.UTF-8 is always there on Debian.
if [[ "$(locale charmap 2>/dev/null)" != "UTF-8" ]]; then
  export LC_ALL=C.UTF-8
fi

install_package() {
  mkdir -p "$work/pkg" "$rlib"
  rm -f "$work"/pkg/velbrook_*.tar.gz
  # The tarball carries the built vignette, as R CMD check expects of it.
  (cd "$work/pkg" && R CMD build --no-manual "$root" >build.log 2>&1) ||
    { cat "$work/pkg/build.log"; return 1; }
  tarball=$(ls "$work"/pkg/velbrook_*.tar.gz)
  R CMD INSTALL --no-multiarch -l "$rlib" "$tarball" >"$work/pkg/install.log" 2>&1 ||
    { cat "$work/pkg/install.log"; return 1; }
  export R_LIBS="$rlib${R_LIBS:+:$R_LIBS}"
}
