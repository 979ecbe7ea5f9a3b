# Values that the .Call training entry refuses without a run: the R API
# guards them first, so these reach the entry only from a caller of its own
# (or from a guard that missed one). Each is reported as a run without
# results, failure "invalid_input", with a message that names the value, and
# R/native.R raises it as a training error; anything the entry accepts trains
# exactly as it did before these checks existed.

refusal_fixture <- local({
  set.seed(7)
  x <- matrix(rbinom(12 * 8, 1, 0.5), 12)
  basis <- cbind(aa_kernel(x, lambda = 0.7), 1)
  list(basis = basis,
       labels = c(1, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 1),
       values = round(sin(seq_len(12)), 3))
})

# One run on the fixture with the named parts replaced: `column` (a function
# of column 8, the first one the Bernoulli run picks), `cell` (row 2 of
# column 8) or a whole `basis`; `entry` replaces target 4.
refusal_run <- function(likelihood = 1L, column = NULL, cell = NULL, basis = NULL,
                        entry = NULL, noise_std = if (likelihood == 0L) 0.3 else 1,
                        min_delta_log_alpha = 0.01, entry_point = velbrook:::C_vb_train) {
  f <- refusal_fixture
  if (is.null(basis)) basis <- f$basis + 0
  if (!is.null(column)) basis[, 8] <- column(basis[, 8])
  if (!is.null(cell)) basis[2, 8] <- cell
  targets <- if (likelihood == 1L) f$labels else f$values
  if (!is.null(entry)) targets[4] <- entry
  console <- utils::capture.output(
    res <- .Call(entry_point, basis, targets, 100L, likelihood, noise_std,
                 min_delta_log_alpha))
  res$console <- console
  res$basis <- basis
  res
}

outside <- function(column, what)
  sprintf("vb_train: 'basis' column %d has a length outside the range of double precision (%s)",
          column, what)

`%or%` <- function(a, b) if (is.null(a)) b else a

test_that("values the run cannot train faithfully on are refused with a report naming them", {
  unit <- function(x) c(x, rep(0, 11))
  bad <- list(
    # Before these checks a NaN or an infinity spoilt its column's scale and
    # the column silently dropped out (the Bernoulli model lost its first
    # basis function, column 8, and came out ok on the others).
    list(list(cell = NaN), "vb_train: 'basis' must be finite: column 8 has nan in row 2"),
    list(list(cell = NA_real_), "vb_train: 'basis' must be finite: column 8 has nan in row 2"),
    list(list(cell = Inf), "vb_train: 'basis' must be finite: column 8 has inf in row 2"),
    list(list(cell = -Inf), "vb_train: 'basis' must be finite: column 8 has -inf in row 2"),
    list(list(likelihood = 0L, cell = NaN),
         "vb_train: 'basis' must be finite: column 8 has nan in row 2"),
    # A NaN or negative threshold never ended the run (it ran to the limit
    # as with 0), Inf ended it at the first re-estimation.
    list(list(min_delta_log_alpha = NaN),
         "vb_train: 'min_delta_log_alpha' must be finite and not negative, not nan"),
    list(list(min_delta_log_alpha = -1),
         "vb_train: 'min_delta_log_alpha' must be finite and not negative, not -1"),
    list(list(min_delta_log_alpha = Inf),
         "vb_train: 'min_delta_log_alpha' must be finite and not negative, not inf"),
    # The run squares the noise level: -1 trained as 1.
    list(list(likelihood = 0L, noise_std = -1),
         "vb_train: 'noise_std' must be positive for the Gaussian likelihood, not -1"),
    # 0.5 trained a model (as a neutral label); 2, -1 and NaN failed the
    # first factorisation.
    list(list(entry = 0.5),
         "vb_train: 'targets' must be 0 or 1 for the Bernoulli likelihood: entry 4 is 0.5"),
    list(list(entry = 2),
         "vb_train: 'targets' must be 0 or 1 for the Bernoulli likelihood: entry 4 is 2"),
    list(list(entry = -1),
         "vb_train: 'targets' must be 0 or 1 for the Bernoulli likelihood: entry 4 is -1"),
    list(list(entry = NaN), "vb_train: 'targets' must be finite: entry 4 is nan"),
    list(list(likelihood = 0L, entry = NaN), "vb_train: 'targets' must be finite: entry 4 is nan"),
    list(list(likelihood = 0L, entry = -Inf), "vb_train: 'targets' must be finite: entry 4 is -inf"),
    # Columns whose sum of squares leaves the normal doubles. At 1e200 the
    # scale was Inf and the column became zeros; at 1e-320 the sum was 0, so
    # the scale stayed 1 and the column stayed subnormal: either way it
    # dropped out. A whole basis at 1e200 trained a one-column model, at
    # 1e-320 it failed the first factorisation.
    list(list(column = function(v) v * 1e200), outside(8, "its sum of squares overflows")),
    list(list(likelihood = 0L, column = function(v) v * 1e200),
         outside(8, "its sum of squares overflows")),
    list(list(column = function(v) v * 1e-320), outside(8, "its sum of squares underflows to 0")),
    list(list(basis = refusal_fixture$basis * 1e200), outside(1, "its sum of squares overflows")),
    list(list(basis = refusal_fixture$basis * 1e-320),
         outside(1, "its sum of squares underflows to 0")),
    # A subnormal sum: the length is a normal double, its square is not.
    list(list(column = function(v) v * 1e-160),
         outside(8, "its sum of squares underflows to 3.95253e-323")),
    # Just outside either end of the range (the accepted ends are below).
    list(list(basis = cbind(refusal_fixture$basis, unit(2^-511 * (1 - 2^-53)))),
         outside(14, "its sum of squares underflows to 2.22507e-308")),
    list(list(basis = cbind(refusal_fixture$basis, unit(1.35e154))),
         outside(14, "its sum of squares overflows")))
  for (b in bad) {
    info <- paste(deparse(b[[1]]), collapse = " ")
    res <- do.call(refusal_run, b[[1]])
    expect_false(res$ok, info = info)
    expect_identical(res$failure, "invalid_input", info = info)
    expect_identical(res$message, b[[2]], info = info)
    # No run: nothing printed, counted or kept.
    expect_identical(res$console, character(), info = info)
    expect_identical(res$iterations, 0L, info = info)
    expect_identical(unname(res$counts), rep(0L, 4), info = info)
    expect_identical(res$columns, integer(), info = info)
    expect_identical(res$weights, double(), info = info)
    expect_identical(dim(res$sigma), c(0L, 0L), info = info)
    expect_identical(res$noise_std, NA_real_, info = info)
  }

  # The entry that scales in place leaves a refused basis as it was.
  res <- refusal_run(column = function(v) v * 1e200, entry_point = velbrook:::C_vb_train_in_place)
  expect_identical(res$failure, "invalid_input")
  expect_identical(res$basis[, -8], refusal_fixture$basis[, -8])
  expect_identical(res$basis[, 8], refusal_fixture$basis[, 8] * 1e200)

  # Through R/native.R a refusal is a training error like any other.
  control <- list(max_iterations = 100L, min_delta_log_alpha = 0.01)
  basis <- refusal_fixture$basis
  basis[2, 8] <- NaN
  err <- tryCatch(velbrook:::train_basis(basis, refusal_fixture$labels, 1L, 1, control, FALSE),
                  error = function(e) e)
  expect_s3_class(err, "velbrook_training_error")
  expect_identical(err$failure, "invalid_input")
  expect_match(conditionMessage(err), "column 8 has nan in row 2", fixed = TRUE)
})

test_that("a noise level of 0 or NaN stays an argument error, as for the .C routine", {
  for (noise in list(list(0, "0"), list(NaN, "nan")))
    expect_error(refusal_run(likelihood = 0L, noise_std = noise[[1]]),
                 paste("vb_train: 'noise_std' must be finite and not 0 for the Gaussian likelihood, not",
                       noise[[2]]),
                 fixed = TRUE)
})

test_that("accepted input trains as before, bit for bit", {
  unit <- function(x) c(x, rep(0, 11))
  # Results of the entry before it refused anything, on the same inputs.
  bernoulli <- list(iterations = 17L, columns = c(8L, 1L, 12L),
                    weights = c("-0x1.e7270a9ca2b06p+4", "0x1.4660bb5cf694dp+3",
                                "0x1.aedbf9e0efbd5p+3"),
                    log_ml = "-0x1.017776b3b1829p+3")
  cases <- list(
    list(list(), bernoulli),
    list(list(likelihood = 0L),
         list(iterations = 67L, columns = c(1L, 11L, 5L, 2L, 8L, 4L),
              weights = c("0x1.5082cbeca4308p+3", "-0x1.4b65520f9fa5cp+3", "-0x1.9de4f8ec042f6p+2",
                          "0x1.2a30f5aaebaafp+3", "0x1.74be7f97b9c3ap+1", "-0x1.b85456811bd4p+2"),
              log_ml = "-0x1.ce74cf5a5c9b4p+0", noise_std = "0x1.2999c2c7278ep-1")),
    # A threshold of 0: no re-estimation ends the run, the lack of gain does.
    list(list(min_delta_log_alpha = 0),
         list(iterations = 78L, columns = c(8L, 1L, 12L),
              weights = c("-0x1.e3217851db21cp+4", "0x1.41f6a95ba20f3p+3", "0x1.b2a6c45cc2aeap+3"),
              log_ml = "-0x1.0185e583d25e1p+3")),
    # A column of zeros keeps the scale 1 and never gains.
    list(list(column = function(v) 0 * v),
         list(iterations = 14L, columns = c(10L, 12L, 1L, 7L),
              weights = c("-0x1.78027470404a7p+4", "0x1.ee9b7842c0264p+3", "0x1.1d41d6216470cp+2",
                          "0x1.94f8339210bf5p-3"),
              log_ml = "-0x1.03f2d6a301bc8p+3")),
    list(list(likelihood = 0L, column = function(v) 0 * v),
         list(iterations = 62L, columns = c(1L, 11L, 5L, 2L, 4L),
              weights = c("0x1.544b37dacb40cp+3", "-0x1.34603491571b6p+3", "-0x1.73ff37f53f151p+2",
                          "0x1.0d0fea4a8d7adp+3", "-0x1.64306646599b7p+2"),
              log_ml = "-0x1.d3b6bcb5c6caep+0", noise_std = "0x1.33c9552c3d767p-1")),
    # The ends of the range: sums of squares of exactly the least normal
    # double and just below the largest. Neither column is chosen.
    list(list(basis = cbind(refusal_fixture$basis, unit(2^-511))), bernoulli),
    list(list(basis = cbind(refusal_fixture$basis, unit(1.34e154))), bernoulli))
  for (cs in cases) {
    info <- paste(deparse(cs[[1]]), collapse = " ")
    res <- do.call(refusal_run, cs[[1]])
    expect_true(res$ok, info = info)
    # The .C routine trains the same run under any BLAS.
    lik <- cs[[1]]$likelihood %or% 1L
    plain <- c_initial(res$basis, if (lik == 1L) refusal_fixture$labels else refusal_fixture$values,
                       100L, lik, if (lik == 0L) 0.3 else 1, cs[[1]]$min_delta_log_alpha %or% 0.01)
    expect_identical(res$columns, plain$columns + 1L, info = info)
    expect_identical(res$weights, plain$w, info = info)
    if (reference_blas()) {
      want <- cs[[2]]
      expect_identical(res$iterations, want$iterations, info = info)
      expect_identical(res$columns, want$columns, info = info)
      expect_identical(sprintf("%a", res$weights), want$weights, info = info)
      expect_identical(sprintf("%a", res$log_ml), want$log_ml, info = info)
      expect_identical(sprintf("%a", res$noise_std), want$noise_std %or% "NA", info = info)
    }
  }

  # A zero column trains as if it were not there, and a column scaled by a
  # power of two gives the same model with that weight scaled back exactly.
  for (lik in 0:1) {
    without <- refusal_run(lik, basis = refusal_fixture$basis[, -8])
    zero <- refusal_run(lik, column = function(v) 0 * v)
    expect_identical(zero$columns, seq_len(13)[-8][without$columns])
    expect_equal(zero$weights, without$weights, tolerance = 1e-12)
    if (reference_blas()) expect_identical(zero$weights, without$weights)
  }
  plain <- refusal_run()
  for (power in c(500, -500)) {
    res <- refusal_run(column = function(v) v * 2^power)
    expect_identical(res$columns, plain$columns)
    expect_identical(res$weights * c(2^power, 1, 1), plain$weights)
  }
})
