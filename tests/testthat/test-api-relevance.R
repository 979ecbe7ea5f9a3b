# The default classification fit's choice of the attributes its kernel
# compares cases on: what it finds on concepts whose relevant attributes are
# known, that the fit it keeps is exactly the fit on those attributes (and,
# keeping them all, today's fit), where it does not apply, and what summary()
# says.

# A concept on the attributes `on` of `k` factors with `levels` levels (or
# 0/1 columns of a matrix with `matrix = TRUE`), with the label flipped for
# a share `noise` of the cases; the random numbers are the test's own.
relevance_concept <- function(n, k, on, rule, levels = 4L, noise = 0.05, seed = 1L,
                              matrix = FALSE) {
  saved <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(saved)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", saved, envir = globalenv()))
  set.seed(seed)
  v <- base::matrix(sample.int(levels, n * k, replace = TRUE), n)
  y <- rule(v[, on, drop = FALSE])
  y <- xor(y, stats::runif(n) < noise)
  x <- if (matrix) {
    m <- v - 1
    colnames(m) <- paste0("a", seq_len(k))
    m
  } else {
    stats::setNames(as.data.frame(lapply(seq_len(k), function(j)
      factor(letters[v[, j]], levels = letters[seq_len(levels)]))), paste0("a", seq_len(k)))
  }
  list(x = x, y = factor(ifelse(y, "yes", "no"), levels = c("no", "yes")))
}

relevance_cases <- list(
  equal = list(data = function(seed = 1L) relevance_concept(240, 6, 1:2, function(v) v[, 1] == v[, 2], seed = seed),
               relevant = c("a1", "a2")),
  # Parity of 3 of 8 bits has no effect of any attribute alone, nor of any
  # pair: only the three together. On some draws of 300 cases the search
  # stops short of them (and the out-of-fold check then keeps all eight);
  # this draw is one where it finds them.
  parity = list(data = function(seed = 2L) relevance_concept(300, 8, 1:3, function(v) rowSums(v) %% 2 == 1,
                                                             levels = 2L, seed = seed, matrix = TRUE),
                relevant = c("a1", "a2", "a3")))

test_that("the kernel keeps the attributes of a concept and the fit is the fit on them", {
  for (name in names(relevance_cases)) {
    case <- relevance_cases[[name]]
    d <- case$data()
    fit <- velbrook(d$x, d$y)
    rel <- fit$relevance
    expect_false(is.null(rel), label = name)
    expect_setequal(rel$table$attribute[rel$table$kept], case$relevant)
    expect_equal(fit$kernel$kernel_inputs, match(case$relevant, colnames(d$x)), label = name)
    # Left-out attributes have decay 0, the kept ones the fit's own.
    expect_equal(rel$table$decay[!rel$table$kept], rep(0, sum(!rel$table$kept)))
    expect_equal(unique(rel$table$decay[rel$table$kept]), stats::qlogis(fit$kernel$lambda))
    # It predicts better than the kernel on every attribute on new cases.
    new <- case$data(seed = 99L)
    everything <- velbrook(d$x, d$y, kernel_columns = seq_len(ncol(d$x)))
    accuracy <- function(f) mean(predict(f, new$x, type = "class") == new$y)
    expect_gt(accuracy(fit), accuracy(everything) + 0.1, label = name)
    # The fit kept is the default fit with kernel_columns naming the kept
    # attributes, to the last bit, and so are its predictions.
    same <- velbrook(d$x, d$y, kernel_columns = case$relevant)
    for (part in c("index", "weights", "bias_weights", "linear.predictors", "log_ml"))
      expect_identical(fit[[part]], same[[part]], label = paste(name, part))
    expect_identical(fit$kernel, same$kernel, label = name)
    expect_identical(predict(fit, new$x, type = "response"),
                     predict(same, new$x, type = "response"), label = name)
  }
})

test_that("a fit that keeps every attribute is the fit on the kernel of them all", {
  # Every attribute counts (3 of 3, more classes, a logical response); the
  # table's kept column says whether all were kept, and either way the fit
  # is the fit on what was kept.
  fixtures <- list(
    all_count = relevance_concept(200, 3, 1:3, function(v) rowSums(v) >= 7),
    classes = {
      d <- relevance_concept(240, 4, 1:2, function(v) v[, 1] > 2)
      d$y <- factor(ifelse(d$x$a1 %in% c("a", "b"), "low",
                           ifelse(d$x$a2 %in% c("a", "b"), "mid", "high")))
      d
    },
    logical = {
      d <- relevance_concept(200, 5, 1:2, function(v) v[, 1] == v[, 2])
      d$y <- d$y == "yes"
      d
    })
  for (name in names(fixtures)) {
    d <- fixtures[[name]]
    fit <- velbrook(d$x, d$y)
    tab <- fit$relevance$table
    expect_identical(nrow(tab), ncol(d$x), label = name)
    kept <- if (all(tab$kept)) seq_len(ncol(d$x)) else which(tab$kept)
    same <- velbrook(d$x, d$y, kernel_columns = kept)
    for (part in c("index", "weights", "bias_weights", "linear.predictors"))
      expect_identical(fit[[part]], same[[part]], label = paste(name, part))
    expect_identical(fit$kernel$lambda, same$kernel$lambda, label = name)
    if (all(tab$kept)) expect_null(fit$kernel$kernel_columns, label = name)
  }
  expect_true(all(velbrook(fixtures$all_count$x, fixtures$all_count$y)$relevance$table$kept))
})

test_that("the choice of attributes draws no random numbers", {
  d <- relevance_cases$equal$data()
  set.seed(7)
  before <- .Random.seed
  velbrook(d$x, d$y)
  expect_identical(.Random.seed, before)
})

test_that("fits with a lambda, a kernel subset, candidates or named columns choose no attributes", {
  d <- relevance_cases$equal$data()
  num <- as.numeric(d$x$a1 == d$x$a2) + seq_len(nrow(d$x)) %% 7 / 10
  # Some of these fits are degenerate (one attribute without a signal, the
  # features of an equality): their warnings are not what is tested here.
  fits <- suppressWarnings(list(
    lambda = velbrook(d$x, d$y, lambda = 0.6),
    kernel_columns = velbrook(d$x, d$y, kernel_columns = 1:6),
    candidates = velbrook(d$x, d$y, candidates = 60),
    features = velbrook(d$x, d$y, columns = "features"),
    kernel = velbrook(d$x, d$y, columns = "kernel"),
    one_attribute = velbrook(d$x[, 1, drop = FALSE], d$y),
    regression = velbrook(d$x, num)))
  for (name in names(fits)) expect_null(fits[[name]]$relevance, label = name)
  # cv.velbrook()'s candidates name their lambda, so its fits are unchanged.
  cv <- suppressWarnings(cv.velbrook(d$x, d$y, nfolds = 3))
  expect_null(cv$fit$relevance)
})

test_that("summary() reports each attribute's relevance", {
  d <- relevance_cases$equal$data()
  out <- capture.output(summary(velbrook(d$x, d$y)))
  at <- grep("^Attribute relevance \\(6 attributes\\): 2 kept", out)
  expect_length(at, 1L)
  # One row per attribute after the header line, the kept ones first.
  rows <- out[at + 1L + seq_len(6)]
  expect_match(rows[1:2], "^ *a[12] +TRUE")
  expect_match(rows[3:6], "FALSE +0(\\.0+)? ")
  # A fit without the choice prints no such lines.
  expect_false(any(grepl("Attribute relevance",
                         capture.output(summary(velbrook(d$x, d$y, lambda = 0.6))))))
})
