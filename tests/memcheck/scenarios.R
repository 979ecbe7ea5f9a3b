# Representative runs of velbrook for valgrind's memcheck, one per process:
#   Rscript scenarios.R NAME      (scripts/memcheck.sh runs each under valgrind)
#   Rscript scenarios.R --list    (the names)
# Each scenario checks that it went down the path it is meant to cover (a
# deletion, a deferral, the iteration limit, a failure exit...), so that a
# clean valgrind log means that path is clean, and stops with an error if
# not. Problems are small: under valgrind every instruction costs some fifty.

suppressPackageStartupMessages(library(velbrook))

# The same direct calls of the entry points as the testthat suite makes.
local({
  # Rscript names this file as --file=, R -f (as under valgrind) after -f.
  args <- commandArgs(trailingOnly = FALSE)
  file <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
  if (!length(file)) file <- args[match("-f", args) + 1L]
  here <- dirname(normalizePath(file[1L]))
  source(file.path(here, "..", "testthat", "helper-native.R"), local = globalenv())
})

expect <- function(ok, what) if (!isTRUE(ok)) stop("scenario did not go as planned: ", what)

untouched <- function(run)
  all(run$used == no_index) && all(run$weights == no_weight)

# 40 DNA cases (180 binary features, class "n" against the rest) and their
# kernel, with a copy of column 1 as an extra candidate: the run adds,
# deletes and defers.
dna_problem <- function() {
  data("DNA", package = "mlbench", envir = environment())
  set.seed(4)
  rows <- sample(nrow(DNA), 40)
  x <- sapply(DNA[rows, 1:180], function(f) as.numeric(as.character(f)))
  n <- nrow(x)
  k <- .C("aakernel", as.double(x), 0.505, kernel = double(n * n), n, 180L,
          PACKAGE = "velbrook")$kernel
  k <- matrix(k, n)
  list(x = x, y = as.numeric(DNA$Class[rows] == "n"), basis = cbind(k, k[, 1]))
}

# 30 points of a noisy sinc, RBF basis with a copy of column 1.
sinc_problem <- function() {
  set.seed(5)
  x <- sort(runif(30, -10, 10))
  k <- exp(-outer(x, x, "-")^2 / 4)
  list(y = sin(x) / x + rnorm(30, sd = 0.1), basis = cbind(k, k[, 1]))
}

counts_of <- function(console) {
  grab <- function(label) {
    line <- grep(paste0("^", label, "\t"), console, value = TRUE)
    if (length(line)) as.integer(sub("^[A-Za-z]+\t+ *([0-9]+) .*", "\\1", line)) else 0L
  }
  c(added = grab("Added"), deleted = grab("Deleted"), deferred = grab("Deferred"))
}

scenarios <- list(
  kernels = function() {
    set.seed(1)
    x <- matrix(rbinom(30 * 70, 1, 0.4), 30)
    x[, 5] <- 0
    x[7, ] <- x[3, ]
    k <- .C("aakernel", as.double(x), 0.6, kernel = double(900), 30L, 70L,
            PACKAGE = "velbrook")$kernel
    kp <- .C("aapredict", as.double(x[1:9, ]), as.double(x), 0.6,
             kernel = double(9 * 30), 9L, 70L, 30L, PACKAGE = "velbrook")$kernel
    expect(identical(matrix(kp, 9), matrix(k, 30)[1:9, ]), "aapredict rows equal aakernel's")
    # A value other than 0/1 takes the general loop.
    x[2, 2] <- 0.5
    g <- .C("aakernel", as.double(x), 0.6, kernel = double(900), 30L, 70L,
            PACKAGE = "velbrook")$kernel
    expect(isSymmetric(matrix(g, 30)), "a symmetric kernel")
    for (scaled in c(FALSE, TRUE)) {
      a <- .Call(velbrook:::C_vb_kernel, x, NULL, 0.6, scaled)
      b <- .Call(velbrook:::C_vb_kernel, x[1:4, ], x, 0.6, scaled)
      expect(identical(b, a[1:4, ]), "vb_kernel rows equal")
    }
    expect(identical(.Call(velbrook:::C_vb_kernel, x, NULL, 0.6, FALSE), matrix(g, 30)),
           "vb_kernel equals aakernel")
  },

  bernoulli = function() {
    p <- dna_problem()
    run <- c_initial(p$basis, p$y, 1000L, 1L, min_delta_log_alpha = 0.01)
    counts <- counts_of(run$console)
    expect(run$size > 1 && all(counts[c("deleted", "deferred")] > 0),
           "a Bernoulli run that deletes and defers")
    res <- call_train(p$basis, p$y, 1000L, 1L, min_delta_log_alpha = 0.01)
    expect(res$ok && identical(res$columns, run$used[seq_len(run$size)] + 1L),
           "the .Call entry gives the same model")
  },

  gaussian = function() {
    p <- sinc_problem()
    run <- c_initial(p$basis, p$y, 1000L, 0L, noise_std = 0.3)
    counts <- counts_of(run$console)
    expect(run$size > 1 && all(counts[c("deleted", "deferred")] > 0),
           "a Gaussian run that deletes and defers")
    res <- call_train(p$basis, p$y, 1000L, 0L, noise_std = 0.3)
    expect(res$ok && identical(res$weights, run$weights[seq_len(run$size)]),
           "the .Call entry gives the same model")
  },

  iteration_limit = function() {
    p <- dna_problem()
    s <- sinc_problem()
    for (run in list(c_initial(p$basis, p$y, 5L, 1L), c_initial(s$basis, s$y, 5L, 0L, 0.3)))
      expect(run$size >= 1 &&
               "** Iteration limit: algorithm did not converge" %in% run$console,
             "the limit ends the run with results")
  },

  failed_factorisation = function() {
    # q^2 < p: a negative first precision, refused by the first factorisation.
    run <- c_initial(diag(2), c(0.5, 0.2), 10L, 0L)
    expect(untouched(run) && any(grepl("Ill conditioned Hessian", run$console)),
           "a failed first factorisation writes nothing")
    res <- call_train(diag(2), c(0.5, 0.2), 10L, 0L)
    expect(!res$ok && res$failure == "cholesky", "the .Call entry reports it")
  },

  # A rank-deficient Bernoulli start cannot be reached from R with the
  # reference LAPACK: its least-squares solver returns the zero solution for
  # an all-zero column instead of reporting it (the native tests reach that
  # exit through a stand-in solver). The zero basis runs here all the same.
  zero_basis = function() {
    run <- c_initial(matrix(0, 6, 4), c(1, 0, 1, 1, 0, 0), 20L, 1L)
    expect(run$size >= 1 && all(is.finite(run$weights[seq_len(run$size)])),
           "a zero basis gives a zero model")
  },

  non_finite = function() {
    # Zero targets: rounding lets the negative first precision through, and
    # the model turns NaN; nothing is written.
    basis <- matrix(c(0.25, 0.5, 0.5, 0.75, 0.5, 0.5, 0.75, 0.5, 0.5, 0.5, 0.25, 1), 4)
    run <- c_initial(basis, rep(0, 4), 100L, 0L, noise_std = 0.57578021610067642)
    expect(untouched(run) && any(grepl("not finite", run$console)),
           "non-finite weights are not written")
  },

  no_memory = function() {
    # Claimed sizes whose storage cannot be had: reported, nothing written.
    console <- utils::capture.output(
      out <- .C("initial", 1, c(1, 0), .Machine$integer.max, .Machine$integer.max,
                used = rep(no_index, 2), weights = rep(no_weight, 2), 10L, 1L, 1, 0.1,
                PACKAGE = "velbrook"))
    expect(identical(out$used, rep(no_index, 2)) && any(grepl("not enough memory", console)),
           "storage exhaustion writes nothing")
  },

  bad_arguments = function() {
    # Rejected before any C++ object exists: R's error() jumps over nothing.
    bad <- list(list(limit = 10L, likelihood = 2L, noise = 1),
                list(limit = 0L, likelihood = 1L, noise = 1),
                list(limit = 10L, likelihood = 0L, noise = 0))
    for (b in bad) {
      r <- try(.C("initial", as.double(diag(3)), c(1, 0, 1), 3L, 3L, integer(3), double(3),
                  b$limit, b$likelihood, b$noise, 0.1, PACKAGE = "velbrook"), silent = TRUE)
      expect(inherits(r, "try-error"), "an argument error")
    }
    r <- try(.Call(velbrook:::C_vb_train, diag(3), c(1, 0), 10L, 1L, 1, 0.1), silent = TRUE)
    expect(inherits(r, "try-error"), "a .Call argument error")
  },

  api = function() {
    p <- dna_problem()
    train <- 1:30
    fit <- velbrook(p$x[train, ], factor(p$y[train], labels = c("other", "n")),
                    min_delta_log_alpha = 0.1)
    # The fit's own basis scaled in place, and predictions with the link's
    # variance (two classes are moderated) from the native passes.
    probs <- predict(fit, p$x[-train, ])
    expect(all(is.finite(probs)), "finite predictions")
    bad <- p$x[-train, ]
    bad[2, 3] <- NA
    r <- try(predict(fit, bad), silent = TRUE)
    expect(inherits(r, "try-error") && grepl("missing values (NA or NaN) in column 'V3'", r, fixed = TRUE), "the 0/1 check names the column")
    r <- try(velbrook(p$x[train, ], rep(1, 30)), silent = TRUE)
    expect(inherits(r, "try-error"), "a one-class response is refused")
  }
)

args <- commandArgs(trailingOnly = TRUE)
if (identical(args, "--list")) {
  writeLines(names(scenarios))
} else {
  for (name in args) {
    if (is.null(scenarios[[name]])) stop("no scenario ", name)
    scenarios[[name]]()
    cat("memcheck scenario", name, "ok\n")
  }
}
