# Inputs in the forms users of wide binary data bring: Matrix's sparse
# classes, formulas without an intercept or with interactions, and new data
# wider than the training columns.

fp <- velbrook::fingerprints
train <- 1:160
test <- 161:240

# A fit without the parts that say how it was called or how long it took,
# which differ between equal fits.
fit_result <- function(fit) {
  fit$call <- NULL
  if (!is.null(fit$average))
    fit$average$members <- lapply(fit$average$members, fit_result)
  fit
}
cv_result <- function(cv) {
  cv$call <- NULL
  cv$fit <- fit_result(cv$fit)
  cv$folds$seconds <- NULL
  cv$seconds <- NULL
  cv
}
same_run <- function(a, b, ...) {
  if (reference_blas()) expect_identical(a, b, ...)
  else expect_equal(a, b, tolerance = run_tolerance, ...)
}

# The Matrix classes a user may hold 0/1 data in, each made from the dense
# matrix `x` as Matrix makes it.
sparse_forms <- function(x) {
  dgc <- Matrix::Matrix(x, sparse = TRUE)
  list(dgCMatrix = dgc,
       lgCMatrix = methods::as(dgc, "lMatrix"),
       ngCMatrix = methods::as(dgc, "nMatrix"),
       dgTMatrix = methods::as(dgc, "TsparseMatrix"),
       dgRMatrix = methods::as(dgc, "RsparseMatrix"),
       dgeMatrix = Matrix::Matrix(x, sparse = FALSE))
}

test_that("every sparse class gives the fit and the predictions of the dense matrix", {
  skip_if_not_installed("Matrix")
  x <- fp_x[train, ]
  dense <- velbrook(x, fp_y[train], lambda = fp_lambda, columns = "both")
  forms <- sparse_forms(x)
  new_forms <- sparse_forms(fp_x[test, ])
  for (cls in names(forms)) {
    expect_true(is(forms[[cls]], cls), label = cls)
    fit <- velbrook(forms[[cls]], fp_y[train], lambda = fp_lambda, columns = "both")
    same_run(fit_result(fit), fit_result(dense), label = cls)
    # New cases may come in any of the forms, whatever the training form was.
    expect_identical(predict(fit, new_forms[[cls]]), predict(dense, fp_x[test, ]), label = cls)
    expect_identical(predict(dense, new_forms[[cls]], type = "link"),
                     predict(dense, fp_x[test, ], type = "link"), label = cls)
  }
  # The default fit (its choice of columns and lambda) and the kernel too.
  same_run(fit_result(velbrook(forms$dgCMatrix, fp_y[train])),
           fit_result(velbrook(x, fp_y[train])))
  expect_identical(aa_kernel(forms$dgCMatrix, new_forms$ngCMatrix, lambda = fp_lambda),
                   aa_kernel(x, fp_x[test, ], lambda = fp_lambda))
  # Case names travel with the rows, and a matrix without names stays so.
  named <- x
  rownames(named) <- paste0("case", train)
  expect_identical(names(predict(dense, Matrix::Matrix(named[1:3, ], sparse = TRUE))),
                   paste0("case", 1:3))
  bare <- velbrook(Matrix::Matrix(unname(x), sparse = TRUE), fp_y[train], lambda = fp_lambda,
                   columns = "both")
  same_run(fit_result(bare), fit_result(velbrook(unname(x), fp_y[train], lambda = fp_lambda,
                                                 columns = "both")))
})

test_that("a sparse matrix of many entries is expanded without a misplaced one", {
  skip_if_not_installed("Matrix")
  # More stored entries than are expanded at once (a block of columns at a
  # time), columns of every fill from empty to full (and none empty where the
  # blocks meet): the kernel against dense cases sees any entry put in
  # another place.
  set.seed(21)
  n <- 300
  fill <- c(0, 1, runif(2798, 0.02, 0.98))
  x <- vapply(fill, function(f) as.double(runif(n) < f), double(n))
  colnames(x) <- paste0("w", seq_len(ncol(x)))
  s <- Matrix::Matrix(x, sparse = TRUE)
  expect_gt(length(s@x), 2^18 + 2^17)
  others <- x[sample(n, 12), ]
  others[, 1:40] <- 1 - others[, 1:40]
  want <- aa_kernel(x, others, lambda = 0.51, scaled = TRUE)
  # (The raw kernel of so many features underflows to 0.)
  expect_gt(min(want), 0)
  for (form in list(s, methods::as(s, "nMatrix")))
    expect_identical(aa_kernel(form, others, lambda = 0.51, scaled = TRUE), want)
})

test_that("cv.velbrook on a sparse matrix selects and refits as on the dense one", {
  skip_if_not_installed("Matrix")
  x <- fp_x[train, ]
  s <- Matrix::Matrix(x, sparse = TRUE)
  set.seed(3)
  dense <- cv.velbrook(x, fp_y[train], lambda = c(0.505, 0.515, 0.525), nfolds = 3)
  set.seed(3)
  sparse <- cv.velbrook(s, fp_y[train], lambda = c(0.505, 0.515, 0.525), nfolds = 3)
  same_run(cv_result(sparse), cv_result(dense))
  expect_identical(predict(sparse, s[1:10, ]), predict(dense, x[1:10, ]))
})

test_that("sparse input is checked as dense input is, with the same messages", {
  skip_if_not_installed("Matrix")
  x <- fp_x[1:40, ]
  y <- fp_y[1:40]
  dgc <- Matrix::Matrix(x, sparse = TRUE)
  # Each case: the dense matrix and its sparse form, broken the same way.
  cases <- list(
    "NA in a stored entry" = local({
      d <- x; d[3, 5] <- NA
      list(d, Matrix::Matrix(d, sparse = TRUE))
    }),
    "NA in a logical matrix" = local({
      d <- x == 1; d[8, 12] <- NA
      list(d, Matrix::Matrix(d, sparse = TRUE))
    }),
    "a value of 2" = local({
      d <- x; d[2, 7] <- 2
      list(d, Matrix::Matrix(d, sparse = TRUE))
    }),
    # Matrix sums the entries of a repeated triplet: two 1s at one place
    # are a 2, not a 1.
    "a repeated triplet" = local({
      at <- which(x == 1, arr.ind = TRUE)
      first <- at[1L, ]
      i <- c(at[, 1L], first[[1L]])
      j <- c(at[, 2L], first[[2L]])
      d <- x; d[first[[1L]], first[[2L]]] <- 2
      list(d, Matrix::sparseMatrix(i = i, j = j, x = 1, dims = dim(x),
                                   dimnames = dimnames(x), repr = "T"))
    }),
    "a negative value in an unnamed matrix" = local({
      d <- unname(x); d[6, 1] <- -1
      list(d, Matrix::Matrix(d, sparse = TRUE))
    }),
    "no columns" = list(x[, 0], dgc[, 0]))
  for (label in names(cases)) {
    dense_error <- tryCatch(velbrook(cases[[label]][[1]], y), error = conditionMessage)
    expect_type(dense_error, "character")
    calls <- count_native_calls(
      expect_error(velbrook(cases[[label]][[2]], y), dense_error, fixed = TRUE, label = label))
    expect_identical(calls, c(kernel = 0L, training = 0L), label = label)
  }
  # The same checks on new cases.
  fit <- velbrook(dgc, y, lambda = fp_lambda)
  bad <- dgc[1:4, ]
  bad[2, 3] <- 5
  expect_error(predict(fit, bad), "'newdata' must hold 0/1 features: column 'bit03' has the value 5",
               fixed = TRUE)
  expect_error(predict(fit, dgc[1:4, -9]), "'newdata' lacks columns of the training data: 'bit09'",
               fixed = TRUE)
  expect_error(predict(fit, Matrix::Matrix(unname(x[1:4, -9]), sparse = TRUE)),
               "'newdata' has 63 columns but the training data has 64", fixed = TRUE)
})

test_that("predict() takes the columns it needs by name from wider new data", {
  skip_if_not_installed("Matrix")
  x <- fp_x[train, ]
  fit <- velbrook(x, fp_y[train], lambda = fp_lambda, columns = "both")
  frame_fit <- velbrook(fp[train, -1], fp_y[train], lambda = fp_lambda, columns = "both")
  want <- predict(fit, fp_x[test, ])
  new <- fp_x[test, ]
  wider <- list(
    # The whole table the model came from, response and all.
    "the data frame with its response" = fp[test, ],
    "a matrix with columns of its own, reordered" =
      cbind(extra = 1, new[, 64:1], other = 2),
    "a sparse matrix with an extra column" =
      cbind(Matrix::Matrix(new, sparse = TRUE), Class = 1))
  for (label in names(wider)) {
    expect_identical(unname(predict(fit, wider[[label]])), unname(want), label = label)
    expect_identical(unname(predict(frame_fit, wider[[label]])), unname(want), label = label)
  }
  expect_identical(predict(fit, cbind(new, extra = 7), type = "link"),
                   predict(fit, new, type = "link"))
  # Only missing columns are refused; extra ones cannot stand in for them.
  refused <- list(
    list(function() predict(fit, cbind(new[, -64], extra = 1)),
         "'newdata' lacks columns of the training data: 'bit64'"),
    list(function() predict(frame_fit, fp[test, -(3:4)]),
         "'newdata' lacks columns of the training data: 'bit02', 'bit03'"),
    list(function() predict(fit, cbind(new, bit05 = 1)),
         "'newdata' has more than one column named 'bit05'"),
    # Without names, the width alone places the columns.
    list(function() predict(fit, unname(cbind(new, 1))),
         "'newdata' has 65 columns but the training data has 64"))
  for (case in refused)
    expect_error(case[[1]](), case[[2]], fixed = TRUE)
})

test_that("a formula without its intercept fits without the constant column", {
  d <- fp[train, ]
  by_x <- velbrook(fp_x[train, ], fp_y[train], lambda = fp_lambda, bias = FALSE,
                   columns = "both")
  for (f in list(activity ~ . - 1, activity ~ . + 0, activity ~ 0 + .)) {
    label <- deparse(f)
    fit <- velbrook(f, data = d, lambda = fp_lambda, columns = "both")
    expect_false(fit$bias, label = label)
    same_run(coef(fit), coef(by_x), label = label)
    same_run(unname(predict(fit, fp[test, ])), predict(by_x, fp_x[test, ]), label = label)
    expect_output(print(fit), "Relevance vectors: [0-9]+ of 160 cases, no bias", label = label)
    expect_output(print(summary(fit)), "Relevance vectors: [0-9]+ of 160, no bias", label = label)
  }
  with_bias <- velbrook(activity ~ ., data = d, lambda = fp_lambda)
  expect_true(with_bias$bias)
  expect_output(print(with_bias), "plus a bias", fixed = TRUE)
  # update() reaches the intercept through the formula.
  expect_false(update(with_bias, . ~ . - 1)$bias)
  # 'bias' still takes the constant out of a formula that has it, and may
  # agree with one that has not; a contradiction is refused.
  expect_false(velbrook(activity ~ ., data = d, lambda = fp_lambda, bias = FALSE)$bias)
  expect_false(velbrook(activity ~ . - 1, data = d, lambda = fp_lambda, bias = FALSE)$bias)
  expect_error(velbrook(activity ~ . - 1, data = d, bias = TRUE),
               "the formula has no intercept (\"- 1\" or \"+ 0\") but 'bias' is TRUE",
               fixed = TRUE)
})

without_degeneracy <- function(expr)
  withCallingHandlers(expr, velbrook_degenerate_model = function(w) invokeRestart("muffleWarning"))

# A data frame of 0/1 numbers, a logical, two-level and three-level factors
# (one ordered), with a response that depends on interactions.
interaction_frame <- function(n, seed) {
  set.seed(seed)
  d <- data.frame(a = rbinom(n, 1, 0.5), b = rbinom(n, 1, 0.5),
                  flag = runif(n) < 0.4,
                  sex = factor(sample(c("f", "m"), n, TRUE), levels = c("f", "m")),
                  colour = factor(sample(c("red", "green", "blue"), n, TRUE),
                                  levels = c("blue", "green", "red")),
                  size = factor(sample(c("S", "M", "L"), n, TRUE), levels = c("S", "M", "L"),
                                ordered = TRUE))
  signal <- 2 * (d$a * d$b) - 1.5 * (d$colour == "red") * d$flag + rnorm(n, sd = 0.7)
  d$y <- factor(ifelse(signal > 0, "yes", "no"))
  d
}

test_that("interactions of 0/1 terms become their product columns, in fit and predict", {
  d <- interaction_frame(150, 11)
  new <- interaction_frame(40, 12)
  # model.matrix's columns of the interactions, with every level of a factor
  # (velbrook encodes a factor by all its indicators).
  full_levels <- function(d, rhs)
    lapply(Filter(is.factor, d[all.vars(rhs)]), contrasts, contrasts = FALSE)
  # A logical column is a factor to model.matrix ("flagTRUE"); to velbrook
  # it is a 0/1 column that keeps its name, as a number would.
  mm <- function(rhs, d) {
    d$flag <- as.double(d$flag)
    m <- model.matrix(rhs, d, contrasts.arg = full_levels(d, rhs))
    m[, colnames(m) != "(Intercept)", drop = FALSE]
  }
  cases <- list(
    list(y ~ a * b, main = c("a", "b"), inter = ~ a:b - 1),
    list(y ~ a:b + flag, main = "flag", inter = ~ a:b - 1),
    list(y ~ (a + b + flag)^2, main = c("a", "b", "flag"),
         inter = ~ a:b + a:flag + b:flag - 1),
    list(y ~ a + colour:b, main = "a", inter = ~ colour:b - 1),
    list(y ~ colour * flag, main = c("colour", "flag"), inter = ~ colour:flag - 1),
    list(y ~ a:b:flag, main = character(), inter = ~ a:b:flag - 1))
  for (case in cases) {
    label <- deparse(case[[1]])
    # One product column alone leaves the cases few distinct rows, which
    # is said, alike for both fits.
    fit <- without_degeneracy(velbrook(case[[1]], data = d, lambda = 0.55, columns = "both"))
    inter <- mm(case$inter, d)
    expect_identical(fit$kernel$encoding$names, c(case$main, colnames(inter)), label = label)
    # The same fit as on the product columns given as columns of their own.
    own <- data.frame(d[case$main], inter, check.names = FALSE)
    by_columns <- without_degeneracy(velbrook(own, d$y, lambda = 0.55, columns = "both"))
    same_run(coef(fit), coef(by_columns), label = label)
    # predict() makes the same columns of new cases.
    new_own <- data.frame(new[case$main], mm(case$inter, new), check.names = FALSE)
    names(new_own) <- names(own)
    same_run(predict(fit, new), predict(by_columns, new_own), label = label)
  }
  # Two-level factors are one 0/1 column each (the second level coded 1),
  # and an ordered factor takes part through its indicators only.
  fit <- velbrook(y ~ sex:a + size:b, data = d, lambda = 0.55, columns = "both")
  expect_identical(fit$kernel$encoding$names, c("sex:a", "sizeS:b", "sizeM:b", "sizeL:b"))
  expect_identical(unname(fit$vectors[, "sex:a"]),
                   as.double((d$sex == "m") * d$a)[fit$index])
  # No warning is left for interactions.
  expect_silent(velbrook(y ~ a * b, data = d, lambda = 0.55, columns = "both"))
})

test_that("what cannot be a 0/1 product is refused, in fit and predict", {
  d <- interaction_frame(60, 5)
  d$count <- rep(0:2, 20)
  d$m <- cbind(p = d$a, q = d$b)
  fit <- velbrook(y ~ a:b + colour:flag, data = d, lambda = 0.55)
  new <- d[1:6, ]
  levels(new$colour)[levels(new$colour) == "green"] <- "purple"
  half <- d[1:6, ]
  half$b[2] <- 0.5
  gap <- d[1:6, ]
  gap$a[3] <- NA
  refused <- list(
    list(function() velbrook(y ~ a:count, data = d),
         "'x' must hold 0/1 features: column 'count' has the value 2, so the interaction 'a:count' cannot be made"),
    list(function() velbrook(y ~ a + m:b, data = d),
         "the interaction 'm:b' takes in the matrix 'm'"),
    list(function() predict(fit, half),
         "'newdata' must hold 0/1 features: column 'b' has the value 0.5, so the interaction 'a:b' cannot be made"),
    list(function() predict(fit, new),
         "'newdata' column 'colour' has the level 'purple', which the training data did not have"),
    list(function() predict(fit, gap),
         "'newdata' has missing values (NA or NaN) in column 'a:b'"),
    list(function() predict(fit, d[1:6, names(d) != "flag"]),
         "'newdata' lacks columns of the training data: 'flag'"))
  for (case in refused)
    expect_error(case[[1]](), case[[2]], fixed = TRUE)
})
