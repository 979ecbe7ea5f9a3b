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

# Checks (and installs, on Debian) what the commands need, once per run of
# the scripts: a script that another one started finds it done.
ensure_deps() {
  if [[ "${VELBROOK_DEPS_CHECKED:-}" != "$1" && "${VELBROOK_DEPS_CHECKED:-}" != test ]]; then
    bash "$root/scripts/deps.sh" "$1"
    export VELBROOK_DEPS_CHECKED=$1
  fi
}

# Builds the package tarball from the checkout into the folder $1, unpacks
# it there and removes any object file that came into it from an in-tree
# build (make would otherwise link those stale objects), then installs the
# unpacked package into the library $2; further arguments go to
# R CMD INSTALL. Both folders are made afresh. The tarball stays in $1.
install_clean_package() {
  local pkg=$1 lib=$2
  shift 2
  rm -rf "$pkg" "$lib"
  mkdir -p "$pkg/src" "$lib"
  # Vignettes only where asked for (VELBROOK_BUILD_VIGNETTES=1): building
  # them runs their code on a second installation of the package.
  local vignettes=--no-build-vignettes
  [[ "${VELBROOK_BUILD_VIGNETTES:-}" == 1 ]] && vignettes=
  (cd "$pkg" && R CMD build $vignettes --no-manual "$root" >build.log 2>&1) ||
    { cat "$pkg/build.log"; return 1; }
  tar -xzf "$pkg"/velbrook_*.tar.gz -C "$pkg/src"
  find "$pkg/src/velbrook/src" \( -name '*.o' -o -name '*.so' \) -delete
  rm -rf "$pkg/src/velbrook/.rlib"
  R CMD INSTALL --no-multiarch "$@" -l "$lib" "$pkg/src/velbrook" >"$pkg/install.log" 2>&1 ||
    { cat "$pkg/install.log"; return 1; }
}

# The package for the tests and R CMD check: tarball in $work/pkg, library
# $rlib, which R_LIBS then names first.
install_package() {
  # The tarball that R CMD check checks carries the built vignette.
  VELBROOK_BUILD_VIGNETTES=1 install_clean_package "$work/pkg" "$rlib"
  export R_LIBS="$rlib${R_LIBS:+:$R_LIBS}"
}

# Counts of a CTest run from its JUnit file: "total failed".
junit_counts() {
  local suite
  suite=$(tr '\n\t' '  ' <"$1" | grep -o '<testsuite [^>]*>' | head -1)
  local total failures errors
  total=$(sed -nE 's/.* tests="([0-9]+)".*/\1/p' <<<"$suite")
  failures=$(sed -nE 's/.* failures="([0-9]+)".*/\1/p' <<<"$suite")
  errors=$(sed -nE 's/.* errors="([0-9]+)".*/\1/p' <<<"$suite")
  echo "${total:-0} $(( ${failures:-0} + ${errors:-0} ))"
}

# Installs the Debian packages named (as root) and leaves the machine's BLAS
# and LAPACK as they were: installing OpenBLAS would make it the machine's
# BLAS (its alternative has the higher priority), and the tests pin the
# reference BLAS's results. The alternatives are put back as they were, or,
# on a machine that had none (a fresh one, where R comes with this very
# installation), set to the reference libraries that R gets without OpenBLAS.
install_debian_packages() {
  local multiarch alt mode value now lib base
  multiarch=$(gcc -print-multiarch 2>/dev/null || dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null ||
              echo x86_64-linux-gnu)
  local -A before=()
  for alt in "libblas.so.3-$multiarch" "liblapack.so.3-$multiarch"; do
    # A fresh machine has no such alternative yet: update-alternatives fails,
    # which must not end the script (set -e, pipefail).
    before[$alt]=$(update-alternatives --query "$alt" 2>/dev/null |
                   awk '/^Status:/{s=$2} /^Value:/{v=$2} END{if (v != "") print s, v}' || true)
  done
  DEBIAN_FRONTEND=noninteractive apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@" >/dev/null
  for alt in "${!before[@]}"; do
    mode= value=
    read -r mode value <<<"${before[$alt]}" || true
    if [[ -z "${value:-}" ]]; then
      lib=${alt%%-"$multiarch"}      # libblas.so.3, in .../blas/
      base=${lib%%.so.3}
      value=/usr/lib/$multiarch/${base#lib}/$lib
      [[ -e "$value" ]] || continue
      mode=manual
    fi
    now=$(update-alternatives --query "$alt" 2>/dev/null | awk '/^Value:/{print $2}' || true)
    [[ "$now" == "$value" && "$mode" == auto ]] && continue
    update-alternatives --set "$alt" "$value" >/dev/null
  done
}
