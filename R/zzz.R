# Which BLAS this R uses, and a word at start-up when it is the reference BLAS.
#
# Training is dense linear algebra on the N x N kernel, so R's BLAS decides
# its speed (bench/decisions.md#reference-blas-note). R loads the BLAS when it starts, so a
# package cannot change it; it can only say so.

# The BLAS library of this R session: its path and a short name, "reference"
# for the reference implementation (Debian's libblas, or R's own libRblas).
velbrook_blas <- function() {
  path <- tryCatch(unname(extSoftVersion()["BLAS"]), error = function(e) NA_character_)
  if (length(path) != 1L || is.na(path)) path <- ""
  resolved <- if (nzchar(path) && file.exists(path)) normalizePath(path) else path
  # The libraries that ship a libblas.so.3 of their own under a directory
  # named after them (Debian's alternatives), or under their own name.
  known <- c(OpenBLAS = "openblas", MKL = "mkl", ATLAS = "atlas", BLIS = "blis",
             FlexiBLAS = "flexiblas", Accelerate = "accelerate|veclib")
  kind <- names(known)[vapply(known, grepl, logical(1), tolower(resolved))]
  name <- if (length(kind)) kind[1L]
          else if (grepl("lib(r)?blas[.]", tolower(basename(resolved)))) "reference"
          else if (!nzchar(resolved)) "unknown (not reported by this R)"
          else "unknown"
  structure(list(name = name, path = resolved), class = "velbrook_blas")
}

print.velbrook_blas <- function(x, ...) {
  cat(gettextf("BLAS: %s%s\n", x$name, if (nzchar(x$path)) paste0(" (", x$path, ")") else ""))
  invisible(x)
}

# `path` is the reference BLAS's library; Debian's OpenBLAS lives beside its
# directory (/usr/lib/<arch>/blas and /usr/lib/<arch>/openblas-pthread).
blas_message <- function(path) {
  arch_lib <- if (nzchar(path)) dirname(dirname(path)) else "/usr/lib/x86_64-linux-gnu"
  openblas <- file.path(arch_lib, "openblas-pthread")
  paste0(
    "velbrook: R is using the reference BLAS, and training runs are slow with it\n",
    "(a fit on 2000 cases: about 40 s, against 2-3 s with OpenBLAS).\n",
    "For every session install Debian's libopenblas0-pthread, which becomes R's BLAS;\n",
    "for one session start R with\n",
    "  R_LD_LIBRARY_PATH=", openblas, ":", R.home("lib"), ":", arch_lib, " R\n",
    "Hide this note with suppressPackageStartupMessages() or\n",
    "options(velbrook.blas_message = FALSE).")
}

.onAttach <- function(libname, pkgname) {
  if (isFALSE(getOption("velbrook.blas_message")) ||
      isTRUE(getOption("velbrook.blas_message_shown")))
    return(invisible())
  blas <- velbrook_blas()
  if (identical(blas$name, "reference")) {
    # Once a session, even when the package is attached again.
    options(velbrook.blas_message_shown = TRUE)
    packageStartupMessage(blas_message(blas$path))
  }
}

# tidy(), glance() and augment() are generics of package generics, which
# velbrook only suggests: their methods are registered when generics is
# loaded (now, or later through its load hook), so that broom's and
# generics' users reach them and velbrook works without either.
tidy_methods <- list(tidy = c("velbrook", "cv.velbrook"), glance = c("velbrook", "cv.velbrook"),
                     augment = "velbrook")

register_tidy_methods <- function(...) {
  ns <- asNamespace("generics")
  mine <- topenv()
  for (generic in names(tidy_methods)) for (class in tidy_methods[[generic]])
    registerS3method(generic, class, get(paste0(generic, ".", class), envir = mine),
                     envir = ns)
  invisible()
}

.onLoad <- function(libname, pkgname) {
  if (isNamespaceLoaded("generics")) register_tidy_methods()
  setHook(packageEvent("generics", "onLoad"), register_tidy_methods)
}
