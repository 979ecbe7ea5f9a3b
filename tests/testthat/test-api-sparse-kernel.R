# Sparse cases read from their stored ones: the kernel, the fits and the
# predictions of a dgCMatrix are those of its dense 0/1 matrix, and no step
# of a fit, a cross-validation, a prediction or a kernel makes a dense copy
# of the cases.

# Wide sparse 0/1 cases (about `density` ones) whose class follows a few
# denser columns, with the awkward cases of such data: a case without ones,
# a repeated case, a column without ones, a repeated column, and stored
# zeros (Matrix keeps an explicit 0 that is put into its entries).
sparse_fixture <- function(n, p, density, seed) {
  set.seed(seed)
  cells <- sample.int(n * p, round(n * p * density))
  x <- Matrix::sparseMatrix(i = (cells - 1L) %% n + 1L, j = (cells - 1L) %/% n + 1L,
                            x = 1, dims = c(n, p))
  x[, 1:4] <- stats::rbinom(4 * n, 1, 0.4)
  score <- rowSums(as.matrix(x[, 1:4])) + stats::rnorm(n, sd = 0.6)
  x[, 6] <- 0
  x[, 9] <- x[, 8]
  x[3, ] <- 0
  x[7, ] <- x[5, ]
  x <- Matrix::drop0(x)
  zeros <- which(!x@i %in% c(4L, 6L))[c(2L, 50L, 100L)]
  x@x[zeros] <- 0
  list(x = x, dense = as.matrix(x), class = factor(score > 1.6, labels = c("no", "yes")),
       value = score)
}

fx <- sparse_fixture(80, 400, 0.03, 21)
fit_result <- function(fit) {
  fit$call <- NULL
  if (!is.null(fit$average))
    fit$average$members <- lapply(fit$average$members, fit_result)
  fit
}
same_run <- function(a, b, ...) {
  if (reference_blas()) expect_identical(a, b, ...)
  else expect_equal(a, b, tolerance = run_tolerance, ...)
}

test_that("the fixture holds what it is meant to", {
  skip_if_not_installed("Matrix")
  expect_true(any(fx$x@x == 0))
  expect_identical(sum(fx$dense[3, ]), 0)
  expect_identical(fx$dense[7, ], fx$dense[5, ])
  expect_true(all(fx$dense[, 6] == 0))
  expect_identical(fx$dense[, 9], fx$dense[, 8])
  expect_true(all(fx$dense %in% c(0, 1)))
})

test_that("the kernel of sparse cases is the dense kernel, bit for bit", {
  skip_if_not_installed("Matrix")
  s <- fx$x
  d <- fx$dense
  rows <- c(1, 3, 5, 7, 20:30)
  # Sparse on either side or both, each form and a lambda below 0.5.
  sides <- list(
    list("sparse alone", s, NULL, d, NULL),
    list("sparse against sparse", s, s[rows, ], d, d[rows, ]),
    list("sparse against dense", s, d[rows, ], d, d[rows, ]),
    list("dense against sparse", d[rows, ], s, d[rows, ], d),
    list("pattern against logical", methods::as(Matrix::drop0(s), "nMatrix"),
         methods::as(s[rows, ], "lMatrix"), d, d[rows, ]),
    # A third of the fingerprints' bits are set: counted on packed bits.
    list("many ones", Matrix::Matrix(fp_x, sparse = TRUE),
         Matrix::Matrix(fp_x[rows, ], sparse = TRUE), fp_x, fp_x[rows, ]))
  for (side in sides) for (lambda in c(0.3, 0.6, 0.97)) for (scaled in c(FALSE, TRUE)) {
    label <- sprintf("%s, lambda %g, scaled %s", side[[1]], lambda, scaled)
    expect_identical(aa_kernel(side[[2]], side[[3]], lambda = lambda, scaled = scaled),
                     aa_kernel(side[[4]], side[[5]], lambda = lambda, scaled = scaled),
                     label = label)
  }
})

test_that("a fit on sparse cases is the fit on the dense matrix, and so are its predictions", {
  skip_if_not_installed("Matrix")
  new_s <- fx$x[c(3, 5, 11:25), ]
  new_d <- fx$dense[c(3, 5, 11:25), ]
  # Each route of the x fit that reads the cases: the default lambda (pair
  # counts) and kernel, candidates spread over the data, the feature columns
  # (constant and repeated columns dropped, their Gram matrix), a kernel on
  # some columns, regression (its calibration refits on folds) and three
  # classes (one model each).
  three <- factor(cut(fx$value, 3), labels = c("low", "mid", "high"))
  settings <- list(
    list("default", fx$class, list()),
    list("spread candidates", fx$class, list(candidates = 15)),
    list("kernel and features", fx$class, list(columns = "both", lambda = 0.52)),
    list("features alone", fx$class, list(columns = "features")),
    list("kernel on some columns", fx$class, list(kernel_columns = 1:150)),
    list("regression", fx$value, list()),
    list("three classes", three, list(candidates = 30)))
  for (s in settings) {
    label <- s[[1]]
    fit_s <- suppressWarnings(do.call(velbrook, c(list(fx$x, s[[2]]), s[[3]])))
    fit_d <- suppressWarnings(do.call(velbrook, c(list(fx$dense, s[[2]]), s[[3]])))
    same_run(fit_result(fit_s), fit_result(fit_d), label = label)
    # The variance of the link: in the se of a regression, in the
    # moderated probabilities of classes.
    se <- is.numeric(s[[2]])
    for (type in c("link", "response")) {
      p_d <- predict(fit_d, new_d, type = type, se.fit = se)
      same_run(predict(fit_s, new_s, type = type, se.fit = se), p_d, label = label)
      # A fit on dense cases predicts sparse new cases alike.
      same_run(predict(fit_d, new_s, type = type, se.fit = se), p_d, label = label)
    }
  }
})

test_that("cv.velbrook on sparse cases selects, refits and predicts as on the dense matrix", {
  skip_if_not_installed("Matrix")
  args <- list(lambda = c(0.53, 0.56), nfolds = 3, columns = c("kernel", "both"),
               candidates = 30)
  # The folds are drawn: the same draw for both.
  set.seed(3)
  cv_s <- suppressWarnings(do.call(cv.velbrook, c(list(fx$x, fx$class), args)))
  set.seed(3)
  cv_d <- suppressWarnings(do.call(cv.velbrook, c(list(fx$dense, fx$class), args)))
  strip <- function(cv) {
    cv$call <- NULL
    cv$fit <- fit_result(cv$fit)
    cv$folds$seconds <- NULL
    cv$seconds <- NULL
    cv
  }
  same_run(strip(cv_s), strip(cv_d))
  # Workers of a fresh cluster have not loaded Matrix, whose methods
  # subset the sparse cases of their folds.
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  set.seed(3)
  cv_cl <- suppressWarnings(do.call(cv.velbrook, c(list(fx$x, fx$class), args, list(cl = cl))))
  same_run(strip(cv_cl), strip(cv_s))
  same_run(predict(cv_s, fx$x[1:12, ], type = "response"),
           predict(cv_d, fx$dense[1:12, ], type = "response"))
})

test_that("no step on sparse cases allocates a dense copy of them", {
  skip_if_not_installed("Matrix")
  skip_if_not(capabilities("profmem"), "R was built without memory profiling")
  # 120 x 50000 cases at 0.4 %: their dense doubles take 48 MB, a logical
  # or integer copy 24 MB, the fit's own arrays far less (the basis 120 x
  # 121, the relevance vectors a few rows of 50000).
  big <- sparse_fixture(120, 50000, 0.004, 5)
  y <- big$value
  x <- big$x
  limit <- 4 * prod(dim(x))
  largest <- function(expr) {
    log <- tempfile()
    on.exit(unlink(log))
    utils::Rprofmem(log, threshold = limit / 4)
    tryCatch(force(expr), finally = utils::Rprofmem(NULL))
    lines <- readLines(log)
    bytes <- suppressWarnings(as.numeric(sub("^([0-9]+) :.*$", "\\1", lines)))
    max(c(0, bytes), na.rm = TRUE)
  }
  steps <- list(
    "a default fit" = quote(fit <- suppressWarnings(velbrook(x, big$class))),
    "spread candidates" = quote(suppressWarnings(velbrook(x, big$class, candidates = 40))),
    "moderated probabilities" = quote(predict(fit, x, type = "response")),
    "a regression fit" = quote(reg <- suppressWarnings(velbrook(x, y, candidates = 40))),
    "predictions with their se" = quote(predict(reg, x, se.fit = TRUE)),
    "the kernel" = quote(aa_kernel(x, x[1:30, ], lambda = 0.6)),
    "cv.velbrook" = quote(suppressWarnings(cv.velbrook(x, big$class, lambda = 0.55, nfolds = 3,
                                                        columns = "kernel"))))
  env <- environment()
  for (step in names(steps))
    expect_lt(largest(eval(steps[[step]], env)), limit, label = step)
})

test_that("malformed sparse cases are refused before the native code reads them", {
  skip_if_not_installed("Matrix")
  s <- fx$x[1:10, 1:20]
  broken <- list(
    "a case number past the last case" = function(m) { m@i[1L] <- 10L; m },
    "a negative case number" = function(m) { m@i[1L] <- -1L; m },
    "case numbers out of order in a column" = function(m) {
      k <- which(diff(m@p) >= 2L)[1L]
      at <- m@p[k] + 1:2
      m@i[at] <- rev(m@i[at])
      m
    },
    "offsets that decrease" = function(m) { m@p[3L] <- m@p[4L] + 1L; m },
    "offsets past the entries" = function(m) { m@p[21L] <- length(m@i) + 5L; m },
    "too few offsets" = function(m) { m@p <- m@p[-1L]; m })
  for (what in names(broken)) {
    m <- broken[[what]](s)
    expect_error(.Call(velbrook:::C_vb_kernel, m, NULL, 0.6, TRUE), "malformed", label = what)
    expect_error(.Call(velbrook:::C_vb_disagreements, m), "malformed", label = what)
  }
})
