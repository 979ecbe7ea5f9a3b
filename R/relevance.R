# Attribute relevance: which input attributes the kernel compares cases on.
#
# The scaled Aitchison-Aitken kernel of two cases that disagree on d_j of the
# encoded 0/1 columns of attribute j (a factor is one attribute with all its
# columns) is exp(-s sum_j d_j), s = log(lambda / (1 - lambda)): every
# attribute enters with the same decay. A concept on a few of several
# attributes is then compared on all of them, and the irrelevant ones make
# cases that share the concept look unlike each other. Here each attribute
# gets a decay of its own, s_j in {0, s}: an attribute whose decay is 0 drops
# out of the kernel, which is then today's kernel on the other attributes'
# columns (the fit's `kernel_columns`), so predict() and every native pass
# read it as they read any kernel on a subset of the columns, and a fit that
# keeps every attribute is today's fit itself. The lambda of the kept
# attributes is the default one on their columns.
#
# Which attributes drop out is chosen by the log marginal likelihood of
# fits of the kernel alone, each at the default lambda on its attributes,
# along a backward path (relevance_search()). The search runs on at most
# `policy$relevance_rows` cases and stops after `policy$relevance_fits` fits,
# so its cost is bounded by a multiple of one fit, or sooner, once the
# merit has fallen far below the best it met. The kernel it finds is
# kept only when its out-of-fold log loss on the training cases (folds
# drawn without random numbers) is below that of the kernel on all the
# attributes by a margin, so that it is kept only where it predicts better
# (bench/decisions.md#attribute-relevance).

# Rows spread evenly over the cases of each class in turn (no random draw,
# so that a fit does not move the caller's random numbers): the first
# `size` of an ordering by class, then position, taken at even steps.
spread_rows <- function(y, size) {
  n <- length(y)
  if (n <= size) return(seq_len(n))
  ord <- order(as.integer(y), seq_len(n))
  sort(ord[unique(round(seq(1, n, length.out = size)))])
}

# Folds without random numbers: the cases of each class dealt in turn.
relevance_folds <- function(y, k) {
  out <- integer(length(y))
  for (cl in unique(as.integer(y))) {
    at <- which(as.integer(y) == cl)
    out[at] <- (seq_along(at) - 1L) %% k + 1L
  }
  out
}

# The default fit on the attributes `inputs` (NULL: all) and the cases
# `rows` (NULL: all), its warnings held: list(value, warnings), or a NULL
# value and the `error` of a fit that failed (on some of the cases, a class
# may have too few of them). `fit_default(kernel_columns, train_x,
# response, kernel_alone)` is velbrook()'s default fit on those cases (or
# its kernel alone). An interrupt is no error and stops the fit.
relevance_fitter <- function(fit_default, train_x, y, response) {
  function(inputs, rows, kernel_alone = FALSE) {
    tryCatch({
      tx <- if (is.null(rows)) train_x else train_x[rows, , drop = FALSE]
      resp <- if (is.null(rows)) response else prepare_response(y[rows], response$likelihood)
      if (!is.null(rows) && !is.null(response$case_weights))
        resp$case_weights <- response$case_weights[rows]
      hold_warnings(fit_default(inputs, tx, resp, kernel_alone))
    }, error = function(e) list(value = NULL, warnings = list(), error = e))
  }
}

# The merit that the search maximises: the default fit's penalised evidence
# where it chose its columns, else its log marginal likelihood.
relevance_merit <- function(fit) {
  if (is.null(fit)) return(-Inf)
  m <- if (!is.null(fit$column_choice)) max(fit$column_choice$merit, na.rm = TRUE)
       else sum(fit$log_ml)
  if (is.finite(m)) m else -Inf
}

# The search. `fit_on(inputs, rows)` is the fit with the kernel on the
# attributes `inputs` and the cases `rows` (NULL: all). The merit of a set
# of attributes is bumpy as they leave one at a time (dropping one of many
# irrelevant attributes changes little, dropping the last few much), so the
# search walks the backward path instead of stopping at the first step that
# lowers the merit: at each step every attribute left is tried out afresh
# (the ranking of the step before is no guide: on a concept hidden among
# many attributes its attributes rank among the noise until most of the
# noise is gone), and the one (or, of many, the share `share` of them)
# whose removal leaves the best merit goes; the set kept is the best one
# met on the path. Stops when `limit` fits are spent, or once the merit
# falls `fall` nats below the best met: on the broad suite's paths a merit
# that fell more than 9 nats below the best never rose above it again
# (bench/decisions.md#attribute-relevance), and the steps past such a fall,
# each removing one more attribute that carries the signal, only cost fits.
# A set whose fit failed is no fall (a class may have too few cases for
# one fit and not for the next): the walk goes on past it.
# Returns the attributes kept, the merit of every attribute alone out (in
# the first step, as the change from the kernel on all of them) and the
# number of fits.
relevance_search <- function(fit_on, k, rows, limit = policy$relevance_fits,
                             share = policy$relevance_share, fall = policy$relevance_fall) {
  fits <- 0L
  score <- function(set) {
    fits <<- fits + 1L
    relevance_merit(fit_on(set, rows)$value)
  }
  set <- seq_len(k)
  best <- current <- score(set)
  kept <- set
  first <- rep(NA_real_, k)
  if (!is.finite(best)) return(list(kept = set, first = first, fits = fits))
  while (length(set) > 1L && fits + length(set) <= limit) {
    drops <- vapply(set, function(j) score(setdiff(set, j)), double(1))
    if (length(set) == k) first <- current - drops
    go <- set[order(-drops)][seq_len(max(1L, floor(length(set) * share)))]
    if (length(go) == 1L) {
      current <- max(drops)
    } else {
      if (fits >= limit) break
      current <- score(setdiff(set, go))
    }
    set <- setdiff(set, go)
    if (current > best) {
      best <- current
      kept <- set
    } else if (is.finite(current) && current < best - fall) break
  }
  list(kept = kept, first = first, fits = fits)
}

# The out-of-fold log loss of each training case under the default fit on
# the attributes `inputs`, over the folds `foldid`; `x` and `y` as the
# caller gave them. Inf for every case when a fold's fit fails.
relevance_log_loss <- function(fit_on, inputs, x, y, foldid, control) {
  y <- factor(y)
  out <- rep(Inf, length(y))
  for (f in sort(unique(foldid))) {
    train <- which(foldid != f)
    fit <- fit_on(inputs, train)$value
    if (is.null(fit)) return(rep(Inf, length(y)))
    held <- which(foldid == f)
    p <- tryCatch(predict(fit, x[held, , drop = FALSE], type = "response"),
                  error = function(e) NULL)
    if (is.null(p)) return(rep(Inf, length(y)))
    own <- if (is.matrix(p)) p[cbind(seq_along(held), match(as.character(y[held]), colnames(p)))]
           else ifelse(as.integer(y[held]) == 2L, p, 1 - p)
    out[held] <- -log(pmax(own, control$log_loss_floor))
  }
  out
}

# The default fit with attribute relevance. `fit_on(inputs, rows)` as for
# relevance_search() (inputs NULL: the kernel on every attribute), `k` the
# number of attributes, `x` and `y` the caller's. Returns the fit kept, with
# its table of relevances; only its warnings reach the user.
relevance_fit <- function(fit_on, k, x, y, enc, control) {
  held <- fit_on(NULL, NULL)
  if (is.null(held$value)) stop(held$error)
  full <- held$value
  y <- factor(y)
  rows <- spread_rows(y, policy$relevance_rows)
  # The search compares kernels alone, each at the default lambda on its
  # own attributes (a fixed decay would make the kernel on a few attributes
  # nearly constant): the evidence of the kernel columns says which
  # attributes they need, where feature columns beside them would carry the
  # attributes' linear effects whatever the kernel.
  search <- relevance_search(function(set, r) fit_on(if (length(set) < k) set, r, TRUE), k,
                             if (length(rows) < length(y)) rows)
  kept <- search$kept
  guard <- c(all = NA_real_, kept = NA_real_, se = NA_real_)
  if (length(kept) < k) {
    foldid <- relevance_folds(y, min(policy$relevance_folds, min(table(y))))
    if (length(unique(foldid)) >= 2L) {
      all <- relevance_log_loss(fit_on, NULL, x, y, foldid, control)
      mine <- relevance_log_loss(fit_on, kept, x, y, foldid, control)
      guard[["all"]] <- mean(all)
      guard[["kept"]] <- mean(mine)
      # The cases' differences are paired: the kernel on fewer attributes
      # must be better by `relevance_margin` standard errors of their mean
      # (the search saw every case, so a bare difference favours it).
      d <- mine - all
      se <- if (all(is.finite(d))) stats::sd(d) / sqrt(length(d)) else NA_real_
      guard[["se"]] <- se
      if (is.finite(se) && mean(d) + policy$relevance_margin * se < 0) {
        again <- fit_on(kept, NULL)
        if (!is.null(again$value)) held <- again
      }
    }
  }
  fit <- held$value
  on <- if (is.null(fit$kernel$kernel_inputs)) seq_len(k) else fit$kernel$kernel_inputs
  replay_warnings(held$warnings)
  s <- stats::qlogis(fit$kernel$lambda)
  fit$relevance <- list(
    table = data.frame(attribute = if (is.null(enc$names)) as.character(seq_len(k)) else enc$names,
                       kept = seq_len(k) %in% on,
                       decay = ifelse(seq_len(k) %in% on, s, 0),
                       change = search$first, stringsAsFactors = FALSE),
    found = kept, log_loss = guard, fits = search$fits,
    rows = length(rows))
  fit
}

# summary()'s lines on the attributes' relevance, or NULL for a fit without.
describe_relevance <- function(rel) {
  if (is.null(rel)) return(NULL)
  tab <- rel$table
  head <- if (all(tab$kept))
    if (length(rel$found) == nrow(tab))
      "every attribute raises the log marginal likelihood"
    else gettextf("the kernel on %d of them had the better evidence but not the better out-of-fold log loss (%.4g against %.4g): all kept",
                  length(rel$found), rel$log_loss[["kept"]], rel$log_loss[["all"]])
  else gettextf("%d kept, by the log marginal likelihood and the out-of-fold log loss (%.4g against %.4g on all)",
                sum(tab$kept), rel$log_loss[["kept"]], rel$log_loss[["all"]])
  list(head = gettextf("Attribute relevance (%d attributes): %s", nrow(tab), head),
       table = tab[order(!tab$kept, -tab$change), , drop = FALSE])
}
