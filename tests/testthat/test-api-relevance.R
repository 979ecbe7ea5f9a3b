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

# The search's path on merits given as a function of the attributes left,
# without fits: `merit(set)` stands for the log marginal likelihood.
search_on <- function(merit, k, ...) {
  sets <- list()
  fit_on <- function(set, rows) {
    sets[[length(sets) + 1L]] <<- set
    list(value = list(log_ml = merit(set)))
  }
  out <- velbrook:::relevance_search(fit_on, k, NULL, ...)
  out$sets <- sets
  out
}

test_that("the search walks through a dip of the merit and stops after a fall", {
  # A concept on attributes 1 and 2 among four noise attributes whose
  # removal costs a little each until the last one goes (the merit is
  # bumpy: the concept shows once the noise is gone); removing a concept
  # attribute costs much.
  hidden <- function(set) {
    noise <- sum(set > 2L)
    if (!all(1:2 %in% set)) return(-50 - 10 * noise)
    if (noise) -3 * (4 - noise) else 100
  }
  # Four concept attributes worth 10 each, four noise attributes that cost
  # 2 each: after the noise, each step removes a concept attribute.
  steady <- function(set) 10 * sum(set <= 4L) - 2 * sum(set > 4L)
  cases <- list(
    list(merit = hidden, k = 6L, fall = 20, kept = 1:2),
    # A dip deeper than the fall ends the walk before the concept shows.
    list(merit = hidden, k = 6L, fall = 5, kept = 1:6),
    list(merit = steady, k = 8L, fall = Inf, kept = 1:4),
    list(merit = steady, k = 8L, fall = 15, kept = 1:4),
    # A failed fit (merit -Inf) on the way is no fall: the walk goes on.
    # With a share of a half the first step drops attributes 3 to 5 at once,
    # and the fit on the three left fails.
    list(merit = function(set) if (identical(set, c(1L, 2L, 6L))) -Inf else hidden(set),
         k = 6L, fall = 20, kept = 1:2, share = 0.5))
  fits <- list()
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    out <- search_on(cs$merit, cs$k, fall = cs$fall, share = if (is.null(cs$share)) 0.25 else cs$share,
                     limit = 150L)
    expect_equal(sort(out$kept), cs$kept, label = paste("case", i))
    expect_identical(out$fits, length(out$sets), label = paste("case", i))
    fits[[i]] <- out$fits
  }
  # The stop after the fall saves the tail of the path, not its best set.
  expect_lt(fits[[4]], fits[[3]])
  expect_lt(fits[[2]], fits[[1]])
  # The first step's change is each attribute's cost alone out of them all.
  out <- search_on(steady, 8L, fall = 15, share = 0.25, limit = 150L)
  expect_equal(out$first, c(rep(10, 4), rep(-2, 4)))
})

test_that("of many attributes the search drops the share of the policy per step", {
  # Four concept attributes; noise attribute j costs j / 2, so the noise
  # leaves from the last attribute down.
  graded <- function(set) 10 * sum(set <= 4L) - sum(set[set > 4L]) / 2
  # A share of a half overshoots on the next step (three of six go, one of
  # them of the concept), so its best set keeps two noise attributes.
  cases <- list(list(share = 0.25, after = 1:9, kept = 1:4),
                list(share = 0.5, after = 1:6, kept = 1:6))
  for (cs in cases) {
    out <- search_on(graded, 12L, fall = Inf, share = cs$share, limit = 150L)
    # The full set, the first step's twelve sets of eleven, then the set
    # without the step's share of the attributes whose removal cost least.
    expect_identical(lengths(out$sets)[1:13], c(12L, rep(11L, 12)))
    expect_setequal(out$sets[[14]], cs$after)
    expect_equal(sort(out$kept), cs$kept, label = paste("share", cs$share))
  }
  # The fit limit ends the walk: never more fits than it allows.
  out <- search_on(graded, 12L, fall = Inf, share = 0.25, limit = 20L)
  expect_lte(out$fits, 20L)
  expect_identical(out$fits, length(out$sets))
})
