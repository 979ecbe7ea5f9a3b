# Bad input is stopped in R, with a message naming the argument, before any
# native code runs.

bad_fits <- list(
  list("NA in x", function(x, y) { x[3, 5] <- NA; velbrook(x, y) },
       "'x' has missing values (NA or NaN) in column 'bit05'"),
  list("NaN in a data frame column", function(x, y) {
         d <- as.data.frame(x); d$bit09[4] <- NaN; velbrook(d, y) },
       "'x' has missing values (NA or NaN) in column 'bit09'"),
  list("NA in an unnamed matrix", function(x, y) {
         x <- unname(x); x[7, 2] <- NA; velbrook(x, y) },
       "'x' has missing values (NA or NaN) in column 2"),
  list("a value other than 0/1", function(x, y) { x[2, 7] <- 2; velbrook(x, y) },
       "'x' must hold 0/1 features: column 'bit07' has the value 2"),
  list("a fraction in a data frame", function(x, y) {
         d <- as.data.frame(x); d$bit30[9] <- 0.5; velbrook(d, y) },
       "'x' must hold 0/1 features: column 'bit30' has the value 0.5"),
  list("a column of dates", function(x, y) {
         d <- data.frame(when = Sys.Date() + seq_len(nrow(x)), bit = x[, 1])
         velbrook(d, y) },
       "'x' column 'when' is neither numeric, logical nor a factor"),
  list("a character matrix", function(x, y) { velbrook(matrix("1", nrow(x), 3), y) },
       "'x' must be a numeric or logical matrix or a data frame"),
  list("NA in y", function(x, y) { y[10] <- NA; velbrook(x, y) },
       "'y' has missing values (NA or NaN)"),
  list("NaN in a numeric y", function(x, y) { velbrook(x, c(NaN, rnorm(nrow(x) - 1))) },
       "'y' has missing values (NA or NaN)"),
  list("lambda 0", function(x, y) velbrook(x, y, lambda = 0),
       "'lambda' must be a single number in (0, 1]"),
  list("lambda above 1", function(x, y) velbrook(x, y, lambda = 1.01),
       "'lambda' must be a single number in (0, 1]"),
  list("two lambdas", function(x, y) velbrook(x, y, lambda = c(0.51, 0.52)),
       "'lambda' must be a single number in (0, 1]"),
  list("lambda NA", function(x, y) velbrook(x, y, lambda = NA_real_),
       "'lambda' must be a single number in (0, 1]"),
  list("one case", function(x, y) velbrook(x[1, , drop = FALSE], y[1]),
       "at least two cases are needed; 'y' has 1"),
  list("one class only", function(x, y) velbrook(x[y == "active", ], y[y == "active"]),
       "'y' has one class only ('active'): at least two are needed"),
  list("a logical y without FALSE", function(x, y) velbrook(x, rep(TRUE, nrow(x))),
       "'y' has one class only ('TRUE'): at least two are needed"),
  list("y shorter than x", function(x, y) velbrook(x, y[-1]),
       "'x' has 240 rows but 'y' has 239 values"),
  list("a basis for other cases", function(x, y) velbrook(y = y[1:200], basis = diag(240)),
       "'basis' has 240 rows but 'y' has 200 values"),
  list("a basis with Inf", function(x, y) {
         b <- diag(240); b[5, 3] <- Inf; velbrook(y = y, basis = b) },
       "'basis' has non-finite values (NA, NaN or Inf) in column 3"),
  list("a basis that is a data frame", function(x, y) {
         velbrook(y = y, basis = as.data.frame(diag(240))) },
       "'basis' must be a numeric matrix, one row per case and one column per basis function"),
  list("both x and basis", function(x, y) velbrook(x, y, basis = diag(240)),
       "give either 'x' (for the Aitchison-Aitken kernel) or 'basis', not both"),
  list("lambda with a basis", function(x, y) velbrook(y = y, basis = diag(240), lambda = 0.6),
       "'lambda' has no use with a precomputed 'basis'"),
  list("neither x nor basis", function(x, y) velbrook(y = y),
       "'x' is missing: give the cases (or a precomputed 'basis')"),
  list("an unknown likelihood", function(x, y) velbrook(x, y, likelihood = "poisson"),
       "'likelihood' must be \"bernoulli\" or \"gaussian\""),
  list("Bernoulli on counts", function(x, y) {
         velbrook(x, rep(0:3, 60), likelihood = "bernoulli") },
       "'y' must be a factor, logical or 0/1 for the Bernoulli likelihood"),
  list("Gaussian on a factor", function(x, y) velbrook(x, y, likelihood = "gaussian"),
       "'y' must be numeric or logical for the Gaussian likelihood"),
  list("a constant numeric y", function(x, y) velbrook(x, rep(2.5, nrow(x))),
       "'y' is constant (every value is 2.5): there is nothing to learn"),
  list("an infinite numeric y", function(x, y) velbrook(x, c(Inf, rnorm(nrow(x) - 1))),
       "'y' must be finite for the Gaussian likelihood"),
  list("zero noise_std", function(x, y) velbrook(x, rnorm(nrow(x)), noise_std = 0),
       "'noise_std' must be a single positive number"),
  list("max_iterations 0", function(x, y) velbrook(x, y, max_iterations = 0),
       "'max_iterations' must be a whole number of at least 1"),
  list("fractional max_iterations", function(x, y) velbrook(x, y, max_iterations = 2.5),
       "'max_iterations' must be a whole number of at least 1"),
  list("negative min_delta_log_alpha", function(x, y) velbrook(x, y, min_delta_log_alpha = -1),
       "'min_delta_log_alpha' must be a single positive number"),
  list("bias not a flag", function(x, y) velbrook(x, y, bias = "yes"),
       "'bias' must be TRUE or FALSE"),
  list("verbose NA", function(x, y) velbrook(x, y, verbose = NA),
       "'verbose' must be TRUE or FALSE"),
  list("a misspelt argument", function(x, y) velbrook(x, y, lamda = 0.51),
       "unknown argument(s): 'lamda'"),
  list("a formula without features", function(x, y) {
         velbrook(activity ~ 1, data = velbrook::fingerprints) },
       "the formula has no features"),
  list("NA in a formula's data", function(x, y) {
         d <- velbrook::fingerprints; d$bit12[3] <- NA
         velbrook(activity ~ ., data = d) },
       "'x' has missing values (NA or NaN) in column 'bit12'")
)

test_that("each bad input to velbrook() gets its own error before any native call", {
  for (case in bad_fits) {
    label <- case[[1]]
    calls <- count_native_calls(
      expect_error(case[[2]](fp_x, fp_y), case[[3]], fixed = TRUE, label = label))
    expect_identical(calls, c(kernel = 0L, training = 0L), label = label)
  }
})

test_that("the spy sees the native calls of a valid fit", {
  # Guards the test above: a spy that never counted would let it pass.
  calls <- count_native_calls(velbrook(fp_x, fp_y, columns = "both"))
  expect_identical(calls, c(kernel = 1L, training = 1L))
  # The default on 240 cases of 64 columns, on all its attributes, fits the
  # kernel alone and both (the attribute search adds its own trial fits).
  expect_identical(count_native_calls(velbrook(fp_x, fp_y, kernel_columns = seq_len(ncol(fp_x)))),
                   c(kernel = 2L, training = 2L))
})

test_that("bad new data gets its own error before any kernel is computed", {
  fit <- velbrook(fp_x, fp_y)
  ffit <- velbrook(activity ~ ., data = velbrook::fingerprints)
  gfit <- velbrook(fp_x, rowSums(fp_x[, 1:5]) + 0.1 * seq_len(nrow(fp_x)) %% 3)
  bfit <- velbrook(y = fp_y, basis = aa_kernel(fp_x, lambda = fp_lambda))
  new <- fp_x[1:5, ]
  bad_predictions <- list(
    list("a missing column", function() predict(fit, new[, -64]),
         "'newdata' lacks columns of the training data: 'bit64'"),
    list("an extra column in place of one", function() predict(fit, cbind(new[, -64], extra = 1)),
         "'newdata' lacks columns of the training data: 'bit64'"),
    list("too few unnamed columns", function() predict(fit, unname(new[, -1])),
         "'newdata' has 63 columns but the training data has 64"),
    list("NA in newdata", function() { new[2, 3] <- NA; predict(fit, new) },
         "'newdata' has missing values (NA or NaN) in column 'bit03'"),
    list("a value other than 0/1", function() { new[4, 1] <- 3; predict(fit, new) },
         "'newdata' must hold 0/1 features: column 'bit01' has the value 3"),
    list("a list", function() predict(fit, as.list(as.data.frame(new))),
         "'newdata' must be a numeric or logical matrix or a data frame"),
    list("a matrix for a formula fit", function() predict(ffit, new),
         "'newdata' must be a data frame for a fit from a formula"),
    list("a formula variable missing", function() {
           predict(ffit, velbrook::fingerprints[1:3, -10]) },
         "'newdata' lacks columns of the training data: 'bit09'"),
    list("a basis with too few columns", function() predict(bfit, diag(10)),
         "'newdata' must be the basis of the new cases against the 240 training columns; it has 10 columns"),
    list("a data frame as a basis", function() predict(bfit, as.data.frame(new)),
         "'newdata' must be a numeric matrix: the basis of the new cases against the 240 training columns"),
    list("classes from a regression", function() predict(gfit, new, type = "class"),
         "type = \"class\" needs a classification fit (Bernoulli likelihood)"),
    list("an unknown type", function() predict(fit, new, type = "probability"),
         "'arg' should be one of")
  )
  for (case in bad_predictions) {
    calls <- count_native_calls(
      expect_error(case[[2]](), case[[3]], fixed = TRUE, label = case[[1]]))
    expect_identical(calls[["kernel"]], 0L, label = case[[1]])
  }
})

test_that("factor levels are checked against the training levels", {
  d <- cbind(data.frame(colour = factor(rep(c("red", "green", "blue"), 20)),
                        shape = factor(rep(c("round", "square"), 30))),
             fp_x[1:60, 1:20])
  fit <- velbrook(d, fp_y[1:60])
  new <- d[1:2, ]
  new$colour <- c("red", "violet")
  expect_error(predict(fit, new),
               "'newdata' column 'colour' has the level 'violet', which the training data did not have",
               fixed = TRUE)
})

test_that("aa_kernel() checks its arguments", {
  expect_error(aa_kernel(fp_x), "'lambda' is missing", fixed = TRUE)
  expect_error(aa_kernel(fp_x, lambda = -0.5), "'lambda' must be a single number in (0, 1]",
               fixed = TRUE)
  expect_error(aa_kernel(fp_x, fp_x[, 1:10], lambda = 0.6),
               "'y' lacks columns of 'x': 'bit11'", fixed = TRUE)
  expect_error(aa_kernel(fp_x, lambda = 0.6, scaled = NA), "'scaled' must be TRUE or FALSE",
               fixed = TRUE)
})
