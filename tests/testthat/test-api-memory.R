# The passes that keep memory and time down: the basis that velbrook() makes
# itself and scales in place, the training link and variance from native
# passes, the one-pass 0/1 check, and the link variance of new cases without
# their kernel. Each is held against the plain computation it replaces.

# Runs that copy the basis before scaling it, as a caller's basis is
# copied: the same fits but for the switch itself, which the fit records.
copied <- velbrook_control(scale_in_place = FALSE)
without_switch <- function(fit) {
  fit$control$scale_in_place <- NULL
  fit
}

test_that("a fit on the basis it makes itself is the fit on the same basis given as 'basis'", {
  # The basis = route copies the caller's matrix for the run and reads it with
  # R's products afterwards: the computation the x route used to make.
  set.seed(11)
  lambda <- 0.56
  y3 <- factor(sample(c("a", "b", "c"), nrow(fp_x), TRUE))
  y3[fp_x[, 1] == 1] <- "a"
  yg <- rowSums(fp_x[, 1:6]) + stats::rnorm(nrow(fp_x), sd = 0.3)
  candidates <- seq(1L, nrow(fp_x), by = 3L)
  cases <- list(
    list("two classes", fp_y, NULL),
    list("regression", yg, NULL),
    list("three classes (one shared basis)", y3, NULL),
    list("candidate columns", fp_y, candidates))
  for (case in cases) {
    label <- case[[1]]
    chosen <- case[[3]]
    k <- aa_kernel(fp_x, if (!is.null(chosen)) fp_x[chosen, ], lambda = lambda, scaled = TRUE)
    # Copies of their own (a plain assignment would share the vector).
    k_before <- unserialize(serialize(k, NULL))
    x_before <- unserialize(serialize(fp_x, NULL))
    fit_x <- function(columns = "kernel", control = velbrook_control()) suppressWarnings(
      velbrook(fp_x, case[[2]], lambda = lambda, candidates = chosen, min_delta_log_alpha = 1,
               columns = columns, control = control))
    fit_basis <- function(control = velbrook_control()) suppressWarnings(
      velbrook(y = case[[2]], basis = k, min_delta_log_alpha = 1, control = control))
    by_x <- fit_x()
    by_basis <- fit_basis()
    # The same fits from runs that copy the basis before scaling it (an
    # optimised BLAS may round otherwise where the arrays lie otherwise).
    # Feature columns beside the kernel's as well (the default for classes),
    # and alone.
    by_both <- fit_x("both")
    by_features <- fit_x("features")
    by_copy <- lapply(list(x = fit_x(control = copied), basis = fit_basis(copied),
                           both = fit_x("both", copied), features = fit_x("features", copied)),
                      without_switch)
    same <- if (reference_blas()) expect_identical
            else function(a, b, ...) expect_equal(a, b, tolerance = 1e-10, ...)
    same(without_switch(by_x), by_copy$x, label = label)
    same(without_switch(by_basis), by_copy$basis, label = label)
    same(without_switch(by_both), by_copy$both, label = label)
    same(without_switch(by_features), by_copy$features, label = label)
    expect_identical(k, k_before, label = label)
    expect_identical(fp_x, x_before, label = label)
    columns_are <- if (is.null(chosen)) seq_len(nrow(fp_x)) else chosen
    expect_identical(by_x$index, columns_are[by_basis$index], label = label)
    for (field in c("weights", "bias_weights", "log_ml", "noise_std"))
      expect_identical(by_x[[field]], by_basis[[field]], label = paste(label, field))
    expect_identical(by_x$runs$iterations, by_basis$runs$iterations, label = label)
    # Afterwards the x route reads no kernel columns but sums in native
    # passes, as predict() does: the same doubles where the BLAS sums each
    # element alone, in order.
    tol <- if (reference_blas()) 0 else 1e-12
    expect_equal(unname(by_x$linear.predictors), unname(by_basis$linear.predictors),
                 tolerance = tol, label = label)
    expect_equal(by_x$link_variance, by_basis$link_variance, tolerance = tol, label = label)
    expect_equal(unname(as.matrix(predict(by_x, fp_x, type = "link"))),
                 unname(by_x$linear.predictors), tolerance = tol, label = label)
  }
})

test_that("the 0/1 check names the column of the first missing value, else of the first other value", {
  x <- fp_x[1:6, 1:5]
  d <- data.frame(f = factor(c("a", "b", "c", "a", "b", "c")), g = x[, 2], h = x[, 3])
  bad <- list(
    list("a value before an NA: the NA is named",
         function() { x[1, 4] <- 2; x[5, 2] <- NA; x },
         "has missing values (NA or NaN) in column 'bit02'"),
    list("NaN", function() { x[6, 5] <- NaN; x }, "missing values (NA or NaN) in column 'bit05'"),
    list("Inf", function() { x[2, 3] <- Inf; x }, "column 'bit03' has the value Inf"),
    list("the first column in memory order",
         function() { x[6, 2] <- 0.5; x[1, 4] <- 3; x }, "column 'bit02' has the value 0.5"),
    list("integer NA", function() { m <- x; storage.mode(m) <- "integer"; m[3, 5] <- NA; m },
         "missing values (NA or NaN) in column 'bit05'"),
    list("logical NA", function() { m <- x == 1; m[2, 1] <- NA; m },
         "missing values (NA or NaN) in column 'bit01'"),
    list("a data frame column after a factor's indicators",
         function() { d$h[4] <- -1; d }, "column 'h' has the value -1"),
    list("a factor's missing value", function() { d$f[2] <- NA; d },
         "missing values (NA or NaN) in column 'f'"))
  for (case in bad) {
    new <- case[[2]]()
    expect_error(velbrook(new, fp_y[1:6]), case[[3]], fixed = TRUE, label = case[[1]])
  }
  # -0 is 0.
  expect_silent(velbrook:::check_binary(matrix(c(-0, 1, 0, 1), 2), "x"))
})

test_that("the link variance of new cases is the same in one native pass and in chunks of rows", {
  set.seed(12)
  new <- matrix(stats::rbinom(900 * ncol(fp_x), 1, 0.4), 900, dimnames = list(NULL, colnames(fp_x)))
  yg <- rowSums(fp_x[, 1:6]) + stats::rnorm(nrow(fp_x), sd = 0.3)
  y3 <- factor(sample(c("a", "b", "c"), nrow(fp_x), TRUE))
  y3[fp_x[, 1] == 1] <- "a"
  fit <- function(...) suppressWarnings(velbrook(..., min_delta_log_alpha = 1))
  fits <- list(
    two = fit(fp_x, fp_y, lambda = fp_lambda),
    three = fit(fp_x, y3, lambda = fp_lambda),
    gaussian = fit(fp_x, yg, lambda = fp_lambda),
    features = fit(fp_x, yg, lambda = fp_lambda, columns = "both"),
    basis = fit(y = yg, basis = aa_kernel(fp_x, lambda = fp_lambda, scaled = TRUE)))
  tol <- if (reference_blas()) 0 else 1e-12
  for (name in names(fits)) {
    f <- fits[[name]]
    newdata <- if (name == "basis") aa_kernel(new, fp_x, lambda = fp_lambda, scaled = TRUE) else new
    link <- velbrook:::new_cases_link(f, newdata)
    whole <- velbrook:::link_variance(f, velbrook:::kept_columns(f, link))
    expect_equal(velbrook:::new_cases_variance(f, link), whole, tolerance = tol, label = name)
    expect_equal(velbrook:::new_cases_variance(f, link, chunk = 97L), whole,
                 tolerance = tol, label = name)
  }
  # A data frame of factors predicts what the 0/1 matrix it encodes does.
  dtrain <- as.data.frame(lapply(as.data.frame(fp_x), factor, levels = c("0", "1")))
  dnew <- as.data.frame(lapply(as.data.frame(new), factor, levels = c("0", "1")))
  by_frame <- fit(dtrain, fp_y, lambda = fp_lambda)
  expect_identical(predict(by_frame, dnew), predict(fits$two, new))
  expect_identical(predict(by_frame, dnew, type = "class"), predict(fits$two, new, type = "class"))
})

test_that("the feature columns are those a pivoted QR keeps, with or without the QR", {
  # What feature_columns() did before it tested the Gram matrix first: the
  # QR of the constant and every offered column.
  by_qr <- function(cases, offered, bias) {
    q <- qr(cbind(if (bias) 1, cases[, offered, drop = FALSE]), tol = 1e-7)
    pivot <- q$pivot[seq_len(q$rank)] - bias
    offered[sort(pivot[pivot > 0L])]
  }
  set.seed(11)
  full <- matrix(as.double(rbinom(300 * 40, 1, 0.4)), 300)
  complement <- full; complement[, 7] <- 1 - complement[, 8]
  near <- full; near[-1, 9] <- near[-1, 10]; near[1, 9] <- 1 - near[1, 10]
  sum_of <- full; sum_of[sum_of[, 11] == 1, 13] <- 0
  sum_of[, 12] <- sum_of[, 11] + sum_of[, 13]
  cases <- list(full = full, complement = complement, near_duplicate = near,
                sum = sum_of, wide = full[1:30, ], square = full[1:41, ])
  for (name in names(cases)) for (bias in c(TRUE, FALSE)) {
    x <- cases[[name]]
    enc <- velbrook:::learn_encoding(x)
    offered <- which(colMeans(x) > 0 & colMeans(x) < 1)
    expect_identical(velbrook:::feature_columns(x, enc, bias), by_qr(x, offered, bias),
                     label = paste(name, bias))
  }
  # The Gram test settles the full-rank cases alone and leaves the others.
  expect_true(velbrook:::independent_columns(full, 1:40, TRUE))
  expect_true(velbrook:::independent_columns(near, 1:40, TRUE))
  expect_false(velbrook:::independent_columns(complement, 1:40, TRUE))
  expect_true(velbrook:::independent_columns(complement, 1:40, FALSE))
  expect_false(velbrook:::independent_columns(sum_of, 1:40, FALSE))
  expect_false(velbrook:::independent_columns(full[1:30, ], 1:40, FALSE))
  expect_identical(.Call(velbrook:::C_vb_cooccurrences, full, c(3L, 1L)),
                   unname(crossprod(full[, c(3, 1)])))
})

test_that("the basis takes its feature columns from the cases by index, as binding them on did", {
  # A data frame whose factor loses an indicator to the constant, with a
  # repeated and a constant column; kernel columns of all cases and of some.
  d <- data.frame(f = factor(rep(c("a", "b", "c"), length.out = nrow(fp_x))),
                  g = fp_x[, 2], h = fp_x[, 2], k = 1, fp_x[, 3:8])
  enc <- velbrook:::learn_encoding(d)
  cases <- velbrook:::apply_encoding(enc, d)
  idx <- velbrook:::feature_columns(cases, enc, TRUE)
  expect_false(1L %in% idx)
  expect_identical(unname(velbrook:::repeated_columns(cases)), as.vector(duplicated(t(cases))))
  for (vectors in list(NULL, cases[c(2, 9, 30), ])) {
    kernel <- .Call(velbrook:::C_vb_kernel, cases, vectors, 0.6, TRUE)
    for (bias in c(TRUE, FALSE))
      expect_identical(velbrook:::basis_matrix(cases, vectors, 0.6, TRUE, cases, idx, bias),
                       unname(cbind(kernel, cases[, idx], if (bias) 1)))
  }
  expect_identical(velbrook:::basis_matrix(NULL, NULL, NA_real_, TRUE, cases, idx, TRUE),
                   unname(cbind(cases[, idx], 1)))
})

test_that("a basis beyond the memory available is refused before it is made, naming 'candidates'", {
  # The machine's memory as the check sees it, and an allocation that
  # fails, stood in for: 16 MB available, where every candidate of 2000
  # cases needs 31 MB and the default 500 candidates 8 MB.
  ns <- asNamespace("velbrook")
  swap <- function(name, f) {
    original <- ns[[name]]
    unlockBinding(name, ns)
    assign(name, f, envir = ns)
    function() {
      assign(name, original, envir = ns)
      lockBinding(name, ns)
    }
  }
  restore <- swap("memory_available", function() 16 * 2^20)
  on.exit(restore())
  set.seed(5)
  x <- matrix(rbinom(2000 * 12, 1, 0.5), 2000)
  y <- factor(x[, 1] + rbinom(2000, 1, 0.2) > 0)
  cases <- list(
    list(quote(velbrook(x, y, lambda = 0.6, candidates = "all")),
         "the basis of 2000 cases against 2000 candidates ('candidates' = \"all\": every case), 2001 columns in all, needs 31 MB of memory, more than the 16 MB this machine has available: give fewer 'candidates'"),
    list(quote(velbrook(x, y, lambda = 0.6, candidates = 1500, columns = "both")),
         "the basis of 2000 cases against 1500 candidates ('candidates' = 1500), 1513 columns in all, needs 23 MB"))
  for (case in cases) {
    label <- deparse(case[[1]], width.cutoff = 500L)
    calls <- count_native_calls(expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                                             label = label))
    expect_identical(calls, c(kernel = 0L, training = 0L), label = label)
  }
  expect_length(suppressWarnings(velbrook(x, y, lambda = 0.6, columns = "kernel"))$candidates$index,
                500L)
  # Where the machine does not say, an allocation that fails is named so.
  restore()
  restore <- swap("memory_available", function() NA_real_)
  undo <- swap("source_basis", function(src, into = NULL)
    stop("cannot allocate vector of size 18.7 Gb", call. = FALSE))
  on.exit(undo(), add = TRUE)
  expect_error(velbrook(x, y, lambda = 0.6, candidates = "all"),
               "needs 31 MB of memory, more than this session could allocate: give fewer 'candidates'",
               fixed = TRUE)
})
