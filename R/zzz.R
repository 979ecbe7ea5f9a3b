# Which BLAS this R uses. Training is dense linear algebra on the kernel, and
# the reference BLAS runs its products an order of magnitude slower than an
# optimised one; where R uses it, training computes them with the package's
# own kernels instead (velbrook_control(products = "auto"), R/native.R), so
# no note at start-up asks the user to change the BLAS
# (bench/decisions.md#reference-blas-note).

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
