# The benchmark suite: velbrook's configurations (bench/suite_configs.R)
# against the peers an R user would pick instead, on real categorical data
# and two regression sets with binary-coded inputs, scored on held-out cases
# of repeated stratified 2/3-1/3 splits with fixed seeds.
#
#   Rscript bench/suite.R     (run by: bash bench/run.sh suite [--quick])
#
# Environment: VELBROOK_BENCH_QUICK (3 splits instead of 10), VELBROOK_SUITE_SETS
# and VELBROOK_SUITE_CONFIGS (comma-separated names to run; all by default),
# VELBROOK_SUITE_PEERS=0 (velbrook only, with the peers' figures of the last
# run that had them, from the cache), VELBROOK_SUITE_CORES (worker processes,
# at most 6 by default), VELBROOK_SUITE_SPLITS (the number of splits),
# VELBROOK_SUITE_VERBOSE=1 (a line per finished job on stderr).
#
# Every figure of a table is measured in this run, unless a note says that the
# peers' figures come from the cache. Each job (one method on one split of one
# set) runs in its own forked worker with one BLAS thread, so that times are
# comparable. Nothing is tuned on a test part: every peer's parameters are
# chosen by 5-fold cross-validation on the training part of its split.
bench_dir <- Sys.getenv("VELBROOK_BENCH_DIR", "bench")
source(file.path(bench_dir, "common.R"))
source(file.path(bench_dir, "suite_configs.R"))

env_list <- function(name) {
  v <- Sys.getenv(name)
  if (nzchar(v)) strsplit(v, ",")[[1]] else NULL
}
n_splits <- as.integer(Sys.getenv("VELBROOK_SUITE_SPLITS", if (bench_quick) "3" else "10"))
cores <- as.integer(Sys.getenv("VELBROOK_SUITE_CORES",
                               as.character(max(1L, min(6L, parallel::detectCores() - 1L)))))
with_peers <- Sys.getenv("VELBROOK_SUITE_PEERS", "1") != "0"
verbose_jobs <- Sys.getenv("VELBROOK_SUITE_VERBOSE", "0") != "0"
cache_dir <- file.path(bench_out, "suite-cache")
dir.create(cache_dir, showWarnings = FALSE, recursive = TRUE)

# Probabilities are floored at this value (and each case's row renormalised)
# before the log loss is taken, for every method alike: a vote fraction of 0
# from a forest of 500 trees then costs ln(1000) = 6.9 instead of infinity.
prob_floor <- 1e-3

# ------------------------------------------------------------------ data sets
# Every feature a factor (a missing value a level of its own) or a 0/1 column;
# the response `y`. An ordered factor stays ordered, its missing values the
# lowest level (below the first answer), so that the methods that read the
# order (velbrook, randomForest) still can.
missing_as_level <- function(df) {
  for (j in seq_along(df)) {
    v <- df[[j]]
    if (is.factor(v) && anyNA(v)) {
      v <- if (is.ordered(v))
        factor(as.character(v), levels = c("missing", levels(v)), ordered = TRUE)
      else factor(as.character(v), levels = c(levels(v), "missing"))
      v[is.na(v)] <- "missing"
      df[[j]] <- v
    }
  }
  df
}

# The 0/1 matrix of a data frame of features, as velbrook encodes it: one
# column for a two-level factor (its second level), one indicator per level
# otherwise, and for an ordered factor also the columns "at least level k"
# (k = 2, ...); `group` numbers the columns that together hold one factor.
indicator_matrix <- function(df) {
  parts <- lapply(seq_along(df), function(j) {
    v <- df[[j]]
    if (is.factor(v)) {
      lev <- levels(v)
      if (length(lev) == 2L) {
        m <- matrix(as.numeric(v == lev[2L]), ncol = 1L, dimnames = list(NULL, names(df)[j]))
      } else {
        m <- vapply(lev, function(l) as.numeric(v == l), numeric(length(v)))
        m <- matrix(m, nrow = length(v), dimnames = list(NULL, paste0(names(df)[j], "=", lev)))
        if (is.ordered(v)) {
          steps <- vapply(2:length(lev), function(k) as.numeric(as.integer(v) >= k), numeric(length(v)))
          m <- cbind(m, matrix(steps, nrow = length(v),
                               dimnames = list(NULL, paste0(names(df)[j], ">=", lev[-1L]))))
        }
      }
    } else {
      m <- matrix(as.numeric(v), ncol = 1L, dimnames = list(NULL, names(df)[j]))
    }
    list(m = m, group = rep(j, ncol(m)))
  })
  X <- do.call(cbind, lapply(parts, `[[`, "m"))
  list(X = X, group = unlist(lapply(parts, `[[`, "group")))
}

# Thermometer coding of numeric columns: x > t for each cut point t (for a
# feature, the number of cuts between two cases is then their disagreement
# count, so the Aitchison-Aitken kernel falls with the distance in quantiles).
thermometer <- function(x, cuts) {
  cols <- lapply(names(cuts), function(nm) {
    m <- vapply(cuts[[nm]], function(t) as.numeric(x[[nm]] > t), numeric(nrow(x)))
    m <- matrix(m, nrow = nrow(x))
    colnames(m) <- sprintf("%s>%.4g", nm, cuts[[nm]])
    m
  })
  as.data.frame(do.call(cbind, cols), check.names = FALSE)
}

# Cut points from the training part only: the deciles of each feature, each
# kept when it splits the training cases.
decile_cuts <- function(x) {
  lapply(x, function(v) {
    t <- unique(stats::quantile(v, (1:9) / 10, type = 7, names = FALSE))
    t[vapply(t, function(s) { f <- mean(v > s); f > 0 && f < 1 }, logical(1))]
  })
}

factor_set <- function(name, label, features, y, partition = NULL) {
  features <- missing_as_level(features)
  enc <- indicator_matrix(features)
  list(name = name, label = label, kind = "classify", n = length(y), y = y,
       partition = partition, p = ncol(enc$X),
       encode = function(train, test) {
         part <- function(i) list(x = features[i, , drop = FALSE], X = enc$X[i, , drop = FALSE],
                                  group = enc$group, y = y[i])
         list(train = part(train), test = part(test))
       })
}

regress_set <- function(name, label, raw, y, cuts_of) {
  list(name = name, label = label, kind = "regress", n = length(y), y = y, partition = NULL,
       p = NA_integer_,
       encode = function(train, test) {
         cuts <- cuts_of(raw[train, , drop = FALSE])
         part <- function(i) {
           x <- thermometer(raw[i, , drop = FALSE], cuts)
           X <- as.matrix(x)
           list(x = x, X = X, group = seq_len(ncol(X)), y = y[i])
         }
         list(train = part(train), test = part(test))
       })
}

suite_sets <- function() {
  e <- environment()
  utils::data("DNA", "BreastCancer", "HouseVotes84", "Soybean", package = "mlbench", envir = e)
  utils::data("Boston", package = "MASS", envir = e)
  dna_x <- DNA[, 1:180]
  names(dna_x) <- paste0("V", 1:180)
  votes <- HouseVotes84[, -1]
  sinc <- local({
    set.seed(20261223)
    x <- stats::runif(300, -10, 10)
    f <- ifelse(x == 0, 1, sin(x) / x)
    list(x = data.frame(x = x), y = f + stats::rnorm(300, 0, 0.2))
  })
  list(
    dna3 = factor_set("dna3", "DNA, three classes (rows 1-2000 train, 2001-3186 test)",
                      dna_x, DNA$Class, partition = 1:2000),
    dna = factor_set("dna", "DNA, \"n\" against the rest (rows 1-2000 / 2001-3186)",
                     dna_x, factor(ifelse(DNA$Class == "n", "n", "ei/ie"), levels = c("ei/ie", "n")),
                     partition = 1:2000),
    # The nine attributes are all scores from 1 to 10 (mlbench marks five
    # of them ordered): all nine are given as ordered factors.
    cancer = factor_set("cancer", "BreastCancer (9 ordered scores of 10 levels; a missing value the lowest level)",
                        as.data.frame(lapply(BreastCancer[, 2:10], function(v)
                          factor(v, levels = levels(v), ordered = TRUE))),
                        BreastCancer$Class),
    votes = factor_set("votes", "HouseVotes84 (16 votes y / n / missing)",
                       votes, HouseVotes84$Class),
    soybean = factor_set("soybean", "Soybean (35 factors, 19 classes; a missing value a level)",
                         Soybean[, -1], Soybean$Class),
    boston = regress_set("boston", "Boston (13 features as indicators x > training decile)",
                         Boston[, -14], Boston$medv, decile_cuts),
    sinc = regress_set("sinc", "noisy sinc, sd 0.2 (x in [-10, 10] as 39 indicators x > t, t = -9.5, -9, ..., 9.5)",
                       sinc$x, sinc$y, function(raw) list(x = seq(-9.5, 9.5, by = 0.5)))
  )
}

# Training cases of split r: the set's own draw of split r (`train_of`, for
# the generated sets of bench/suite_broad.R), its own partition, or a
# stratified 2/3 of each class (of each fifth of y, for regression) drawn
# with seed r.
split_train <- function(set, r) {
  if (!is.null(set$train_of)) return(set$train_of(r))
  if (!is.null(set$partition)) return(set$partition)
  set.seed(r)
  strata <- if (is.factor(set$y)) set$y
            else cut(set$y, unique(stats::quantile(set$y, 0:5 / 5)), include.lowest = TRUE)
  sort(unlist(lapply(split(seq_len(set$n), strata), function(i)
    i[sample.int(length(i), round(2 * length(i) / 3))])))
}

# ---------------------------------------------------------------------- peers
# Folds of the training part for the peers' tuning: classes spread evenly.
inner_folds <- function(y, k = 5L) {
  n <- length(y)
  ord <- if (is.factor(y)) order(y, stats::runif(n)) else sample.int(n)
  f <- integer(n)
  f[ord] <- rep_len(seq_len(k), n)
  f
}

# The kernel widths of the tuning grids: the radial kernel exp(-s d) on 0/1
# cases with d disagreements is the scaled Aitchison-Aitken kernel at
# lambda = 0.5 + c / p when s = ln(lambda / (1 - lambda)).
width_grid <- function(p, multiples = c(0.25, 0.5, 1, 2, 4)) {
  lambda <- 0.5 + multiples / p
  log(lambda / (1 - lambda))
}
cost_grid <- c(0.25, 1, 4, 16)

# The grid point with the best mean held-out score over the folds (`score`
# returns larger-is-better); the first of equals. A point whose fit fails on
# a fold is out (kernlab's rvm stops on some widths).
cv_choose <- function(grid, folds, score) {
  s <- vapply(seq_len(nrow(grid)), function(g)
    mean(vapply(sort(unique(folds)), function(f)
      tryCatch(score(grid[g, , drop = FALSE], folds != f, folds == f),
               error = function(e) -Inf), double(1))), double(1))
  if (!any(is.finite(s))) stop("every point of the tuning grid failed")
  grid[which.max(s), , drop = FALSE]
}

n_coefficients <- function(fit) {
  b <- stats::coef(fit, s = "lambda.min")
  if (is.list(b)) sum(Reduce(`|`, lapply(b, function(m) as.numeric(m)[-1] != 0)))
  else sum(as.numeric(b)[-1] != 0)
}

peer_configs <- list(
  glmnet = list(
    label = "glmnet cv.glmnet (L1, lambda.min, 10 folds)", tasks = c("classify", "regress"),
    fit = function(tr) {
      family <- if (!is.factor(tr$y)) "gaussian" else if (nlevels(tr$y) > 2) "multinomial" else "binomial"
      # Its 10 folds stratified by class, as for the other peers: with random
      # folds a fold can leave a small class (Soybean's) one case or none.
      foldid <- if (is.factor(tr$y)) inner_folds(tr$y, 10L) else NULL
      glmnet::cv.glmnet(tr$X, tr$y, family = family, foldid = foldid)
    },
    predict = function(m, te) {
      p <- stats::predict(m, te$X, s = "lambda.min", type = "response")
      if (length(dim(p)) == 3L) p[, , 1L] else if (is.null(m$glmnet.fit$classnames)) list(fit = as.numeric(p)) else as.numeric(p)
    },
    vectors = n_coefficients),

  svm = list(
    label = "e1071 svm (radial; cost, gamma by 5-fold CV)", tasks = c("classify", "regress"),
    fit = function(tr) {
      grid <- expand.grid(gamma = width_grid(ncol(tr$X)), cost = cost_grid)
      folds <- inner_folds(tr$y)
      if (is.factor(tr$y)) {
        best <- cv_choose(grid, folds, function(g, a, b) {
          m <- e1071::svm(tr$X[a, ], tr$y[a], gamma = g$gamma, cost = g$cost, scale = FALSE)
          mean(stats::predict(m, tr$X[b, ]) == tr$y[b])
        })
        return(e1071::svm(tr$X, tr$y, gamma = best$gamma, cost = best$cost, scale = FALSE,
                          probability = TRUE))
      }
      mu <- mean(tr$y)
      s <- stats::sd(tr$y)
      z <- (tr$y - mu) / s
      best <- cv_choose(grid, folds, function(g, a, b) {
        m <- e1071::svm(tr$X[a, ], z[a], gamma = g$gamma, cost = g$cost, scale = FALSE)
        -mean((stats::predict(m, tr$X[b, ]) - z[b])^2)
      })
      m <- e1071::svm(tr$X, z, gamma = best$gamma, cost = best$cost, scale = FALSE)
      m$suite_centre <- mu
      m$suite_scale <- s
      m
    },
    predict = function(m, te) {
      if (!is.null(m$suite_scale))
        return(list(fit = m$suite_centre + m$suite_scale * as.numeric(stats::predict(m, te$X))))
      cls <- stats::predict(m, te$X, probability = TRUE)
      list(prob = attr(cls, "probabilities"), class = cls)
    },
    vectors = function(m) m$tot.nSV),

  ksvm = list(
    label = "kernlab ksvm (rbfdot; C, sigma by 5-fold CV; class by votes)", tasks = "classify",
    fit = function(tr) {
      grid <- expand.grid(sigma = width_grid(ncol(tr$X)), C = cost_grid)
      train <- function(a, g, prob)
        kernlab::ksvm(tr$X[a, , drop = FALSE], tr$y[a], type = "C-svc", kernel = "rbfdot",
                      kpar = list(sigma = g$sigma), C = g$C, scaled = FALSE, prob.model = prob)
      best <- cv_choose(grid, inner_folds(tr$y), function(g, a, b) {
        m <- train(a, g, FALSE)
        mean(ksvm_votes(m, tr$X[b, , drop = FALSE]) == as.character(tr$y[b]))
      })
      all <- rep(TRUE, length(tr$y))
      # Its probability model needs a few cases of every class in each of its
      # own folds; without one the model still classifies (log loss unscored).
      tryCatch(train(all, best, TRUE), error = function(e) train(all, best, FALSE))
    },
    predict = function(m, te) {
      prob <- tryCatch(kernlab::predict(m, te$X, type = "probabilities"), error = function(e) NULL)
      list(prob = prob, class = ksvm_votes(m, te$X))
    },
    vectors = function(m) kernlab::nSV(m)),

  rf = list(
    label = "randomForest (500 trees, on the factors)", tasks = c("classify", "regress"),
    fit = function(tr) randomForest::randomForest(tr$x, tr$y),
    predict = function(m, te) {
      if (m$type == "regression") list(fit = as.numeric(stats::predict(m, te$x)))
      else stats::predict(m, te$x, type = "prob")
    },
    vectors = function(m) NA_integer_),

  nb = list(
    label = "e1071 naiveBayes (laplace = 1, on the factors)", tasks = "classify",
    fit = function(tr) e1071::naiveBayes(tr$x, tr$y, laplace = 1),
    predict = function(m, te) stats::predict(m, te$x, type = "raw"),
    vectors = function(m) NA_integer_),

  rvm = list(
    label = "kernlab rvm (rbfdot; sigma by 5-fold CV, 8 widths)", tasks = "regress",
    fit = function(tr) {
      grid <- data.frame(sigma = width_grid(ncol(tr$X), 2^(-2:5)))
      train <- function(a, g) kernlab::rvm(tr$X[a, , drop = FALSE], tr$y[a], kernel = "rbfdot",
                                           kpar = list(sigma = g$sigma))
      best <- cv_choose(grid, inner_folds(tr$y), function(g, a, b) {
        m <- train(a, g)
        -mean((kernlab::predict(m, tr$X[b, , drop = FALSE]) - tr$y[b])^2)
      })
      train(rep(TRUE, length(tr$y)), best)
    },
    predict = function(m, te) list(fit = as.numeric(kernlab::predict(m, te$X))),
    vectors = function(m) m@nRV),

  rvm_auto = list(
    label = "kernlab rvm (rbfdot; sigma by sigest)", tasks = "regress",
    fit = function(tr) kernlab::rvm(tr$X, tr$y, kernel = "rbfdot"),
    predict = function(m, te) list(fit = as.numeric(kernlab::predict(m, te$X))),
    vectors = function(m) m@nRV)
)

# kernlab's classes from its pairwise votes (rows of the vote matrix are its
# levels), the first of equal counts.
ksvm_votes <- function(m, X) {
  v <- kernlab::predict(m, X, type = "votes")
  kernlab::lev(m)[max.col(t(v), ties.method = "first")]
}

# ------------------------------------------------------------------- scoring
prob_matrix <- function(prob, levels) {
  if (is.null(prob)) return(NULL)
  if (!is.matrix(prob)) {
    prob <- cbind(1 - as.numeric(prob), as.numeric(prob))
    colnames(prob) <- levels
  }
  out <- matrix(0, nrow(prob), length(levels), dimnames = list(NULL, levels))
  out[, colnames(prob)] <- prob
  out
}

score_job <- function(kind, out, test_y) {
  if (kind == "classify") {
    if (!is.list(out) || is.data.frame(out)) out <- list(prob = out)
    lev <- levels(test_y)
    prob <- prob_matrix(out$prob, lev)
    cls <- if (!is.null(out$class)) as.character(out$class)
           else lev[max.col(prob, ties.method = "first")]
    ll <- NA_real_
    if (!is.null(prob) && all(is.finite(prob))) {
      q <- pmax(prob, prob_floor)
      q <- q / rowSums(q)
      ll <- mean(-log(q[cbind(seq_along(test_y), as.integer(test_y))]))
    }
    # The area under the ROC curve of the second class's probability, for
    # two classes (the rank statistic; ties count a half).
    auc <- NA_real_
    if (length(lev) == 2L && !is.null(prob) && all(is.finite(prob))) {
      pos <- test_y == lev[2L]
      if (any(pos) && any(!pos)) {
        r <- rank(prob[, 2L])
        auc <- (sum(r[pos]) - sum(pos) * (sum(pos) + 1) / 2) / (sum(pos) * sum(!pos))
      }
    }
    return(list(accuracy = mean(cls == as.character(test_y)), log_loss = ll, auc = auc))
  }
  if (!is.list(out)) out <- list(fit = out)
  err <- test_y - out$fit
  cover <- if (!is.null(out$sd)) mean(abs(err) <= stats::qnorm(0.975) * out$sd) else NA_real_
  list(rmse = sqrt(mean(err^2)), coverage = cover)
}

run_job <- function(job, sets, methods) {
  set <- sets[[job$set]]
  method <- methods[[job$method]]
  train <- split_train(set, job$split)
  # A set with a test block of its own (`test_rows`) is scored on it alone.
  test <- set$test_rows %||% setdiff(seq_len(set$n), train)
  parts <- set$encode(train, test)
  parts$train$data <- cbind(parts$train$x, y = parts$train$y)
  parts$test$data <- parts$test$x
  warned <- character()
  set.seed(1000L * job$split + 17L)
  res <- tryCatch({
    seconds <- NA_real_
    console <- utils::capture.output(withCallingHandlers({
      invisible(gc(FALSE))
      start <- proc.time()[["elapsed"]]
      model <- method$fit(parts$train)
      seconds <- proc.time()[["elapsed"]] - start
      out <- method$predict(model, parts$test)
    }, warning = function(w) {
      cl <- grep("^velbrook_", class(w), value = TRUE)
      warned <<- c(warned, if (length(cl)) cl[1L] else "other warning")
      invokeRestart("muffleWarning")
    }))
    c(score_job(set$kind, out, parts$test$y),
      list(vectors = as.numeric(method$vectors(model)),
           cases = if (is.null(method$cases)) NA_real_ else as.numeric(method$cases(model)),
           seconds = seconds, error = NA_character_))
  }, error = function(e) list(error = conditionMessage(e), seconds = NA_real_, vectors = NA_real_))
  if (verbose_jobs)
    message(sprintf("  %-8s %-26s split %2d  %7.1f s%s", job$set, job$method, job$split,
                    res$seconds, if (is.na(res$error)) "" else paste("  error:", res$error)))
  res$warnings <- if (length(warned)) paste(names(table(warned)), table(warned), sep = " x", collapse = "; ") else ""
  c(job, res)
}

# ----------------------------------------------------------------------- jobs
all_methods <- c(stats::setNames(velbrook_configs, paste0("velbrook:", names(velbrook_configs))),
                 peer_configs)
is_peer <- function(m) !startsWith(m, "velbrook:")

# Runs every job of `sets` x `methods` (the peers too, unless told not to)
# and returns one row per job, with the cached peers' rows added when they
# were not run.
run_suite <- function(sets, methods) {
  jobs <- list()
  for (s in names(sets)) {
    splits <- if (is.null(sets[[s]]$partition)) seq_len(n_splits) else 1L
    for (m in names(methods)) {
      if (!(sets[[s]]$kind %in% methods[[m]]$tasks)) next
      if (is_peer(m) && !with_peers) next
      for (r in splits) jobs[[length(jobs) + 1L]] <- list(set = s, method = m, split = r)
    }
  }
  # The long jobs first (DNA, tuning), so that the workers finish together.
  cost <- vapply(jobs, function(j)
    sets[[j$set]]$n * (if (grepl("cv|svm|ksvm|rvm$|tight", j$method)) 10 else 1), 0)
  jobs <- jobs[order(-cost)]
  n_configs <- sum(!is_peer(names(methods)))
  cat(sprintf("suite: %d jobs (%d sets, %d velbrook configurations%s) on %d workers, %d split(s) per set\n",
              length(jobs), length(sets), n_configs,
              if (with_peers) sprintf(", %d peers", length(methods) - n_configs) else "; peers from the cache",
              cores, n_splits))
  started <- proc.time()[["elapsed"]]
  results <- parallel::mclapply(jobs, run_job, sets = sets, methods = methods,
                                mc.cores = cores, mc.preschedule = FALSE)
  wall <<- proc.time()[["elapsed"]] - started
  ok <- vapply(results, is.list, logical(1))
  if (!all(ok)) stop("a worker died: ", paste(unlist(results[!ok]), collapse = "; "))
  num <- function(r, f) if (is.null(r[[f]])) NA_real_ else as.numeric(r[[f]])
  per_split <- data.frame(
    set = vapply(results, `[[`, "", "set"), method = vapply(results, `[[`, "", "method"),
    split = vapply(results, function(r) as.integer(r$split), 0L),
    accuracy = vapply(results, num, 0, "accuracy"), log_loss = vapply(results, num, 0, "log_loss"),
    rmse = vapply(results, num, 0, "rmse"), coverage = vapply(results, num, 0, "coverage"),
    vectors = vapply(results, num, 0, "vectors"), seconds = vapply(results, num, 0, "seconds"),
    warnings = vapply(results, `[[`, "", "warnings"),
    error = vapply(results, function(r) as.character(r$error), ""), stringsAsFactors = FALSE)
  per_split$mode <- if (bench_quick) "quick" else "full"

  # The peers' rows are kept for runs of the velbrook configurations alone.
  peer_cache <- file.path(cache_dir, sprintf("peers-%s.csv", if (bench_quick) "quick" else "full"))
  # A run of some sets replaces those sets' rows and keeps the others.
  cached <- if (file.exists(peer_cache)) read_splits(peer_cache) else NULL
  if (with_peers) {
    keep <- if (is.null(cached)) NULL else cached[!(cached$set %in% names(sets)), names(per_split)]
    utils::write.csv(rbind(keep, per_split[is_peer(per_split$method), ]), peer_cache, row.names = FALSE)
  } else if (!is.null(cached) && any(cached$set %in% names(sets))) {
    cached <- cached[cached$set %in% names(sets) & cached$split <= n_splits, names(per_split)]
    per_split <- rbind(per_split, cached)
    attr(per_split, "from_cache") <- TRUE
  } else {
    message("no cached peers' figures for these sets in ", peer_cache,
            ": run the suite once with its peers (without --peers-from-cache)")
  }
  per_split
}

read_splits <- function(path) {
  d <- utils::read.csv(path, stringsAsFactors = FALSE)
  d$warnings[is.na(d$warnings)] <- ""
  d
}

# --------------------------------------------------------------------- tables
fmt <- function(x, d) ifelse(is.na(x), "-", formatC(x, format = "f", digits = d))
fmt_g <- function(x) ifelse(is.na(x), "-", trimws(formatC(x, format = "fg", digits = 3)))
mark <- function(ok) ifelse(is.na(ok), "-", ifelse(ok, "met", "NOT met"))

# Means and medians over the splits that a method scored (the notes say how
# many); NA when it scored none.
nan_mean <- function(v) if (all(is.na(v))) NA_real_ else mean(v, na.rm = TRUE)
nan_median <- function(v) if (all(is.na(v))) NA_real_ else stats::median(v, na.rm = TRUE)

# The warnings of a method's splits: each class with the number of splits
# that gave it ("velbrook_iteration_limit in 2 of 3").
warning_summary <- function(w) {
  classes <- unlist(lapply(strsplit(w[nzchar(w)], "; "), function(v) unique(sub(" x[0-9]+$", "", v))))
  if (!length(classes)) return("")
  n <- table(classes)
  paste(sprintf("%s in %d of %d", sub("^velbrook_", "", names(n)), as.integer(n), length(w)),
        collapse = ", ")
}

notes_of <- function(agg) {
  n <- cbind(ifelse(agg$splits < max(agg$splits), sprintf("%d splits scored", agg$splits), ""),
             agg$warnings, ifelse(nzchar(agg$error), paste("error:", agg$error), ""))
  apply(n, 1L, function(v) paste(v[nzchar(v)], collapse = "; "))
}
# One line per set: the default and the tuned fit beside the best peers, in
# Markdown (build/bench/results/suite-summary.md) for the READMEs.
summary_table <- function(aggs, sets) {
  short_names <- c(dna3 = "DNA, 3 classes", dna = "DNA, n / rest", cancer = "BreastCancer",
                   votes = "HouseVotes84", soybean = "Soybean", boston = "Boston (RMS)",
                   sinc = "noisy sinc (RMS)")
  short <- c(glmnet = "glmnet", svm = "svm", ksvm = "ksvm", rf = "forest", nb = "naive Bayes",
             rvm = "rvm", rvm_auto = "rvm (sigest)")
  cell <- function(a, m, f, d) { v <- a[a$method == m, f]; if (length(v)) fmt(v, d) else "-" }
  best <- function(a, f, fn, d) {
    p <- a[is_peer(a$method) & !is.na(a[[f]]), ]
    if (!nrow(p)) return("-")
    i <- fn(p[[f]])
    sprintf("%s (%s)", fmt(p[[f]][i], d), short[[p$method[i]]] %||% p$method[i])
  }
  lines <- character()
  for (s in names(aggs)) {
    a <- aggs[[s]]
    vb <- function(m) {
      if (!any(a$method == m)) return("-")
      if (sets[[s]]$kind == "classify")
        sprintf("%s / %s / %s / %s s", cell(a, m, "accuracy", 3), cell(a, m, "log_loss", 3),
                fmt_g(a$vectors[a$method == m]), fmt_g(a$seconds[a$method == m]))
      else
        sprintf("%s / %s / %s s", fmt_g(a$rmse[a$method == m]), fmt_g(a$vectors[a$method == m]),
                fmt_g(a$seconds[a$method == m]))
    }
    if (sets[[s]]$kind == "classify") {
      lines <- c(lines, sprintf("| %s | %s | %s | %s | %s | %s / %s s |", short_names[[s]], vb("velbrook:default"),
                                vb("velbrook:cv"), best(a, "accuracy", which.max, 3),
                                best(a, "log_loss", which.min, 3),
                                fmt_g(a$vectors[a$method == "svm"]), fmt_g(a$seconds[a$method == "ksvm"])))
    } else {
      lines <- c(lines, sprintf("| %s | %s | %s | %s | - | rvm %s / %s s |", short_names[[s]], vb("velbrook:default"),
                                vb("velbrook:cv"), best(a, "rmse", which.min, 3),
                                fmt_g(min(a$rmse[a$method %in% c("rvm", "rvm_auto")], na.rm = TRUE)),
                                fmt_g(a$seconds[a$method == "rvm"])))
    }
  }
  md <- c("| set | `velbrook(y ~ ., data)` | `cv.velbrook(x, y)$fit` | best peer: accuracy (RMS) | best peer: log loss | svm vectors / ksvm tuned time |",
          "|---|---|---|---|---|---|", lines,
          "", "velbrook cells: accuracy / log loss / vectors / time to a model (regression: RMS / vectors / time);",
          "regression's last cell: the lower RMS of kernlab rvm's two and the tuned rvm's time.")
  cat("\n== Suite: summary (Markdown)\n", paste0(md, "\n"), sep = "")
  writeLines(md, file.path(bench_out, "suite-summary.md"))
}

# Prints one table per data set and the table of the goals.
report_suite <- function(per_split, sets, methods, from_cache = FALSE) {
  goal_rows <- list()
  aggs <- list()
  for (s in names(sets)) {
    set <- sets[[s]]
    d <- per_split[per_split$set == s, ]
    if (!nrow(d)) next
    agg <- do.call(rbind, lapply(split(d, factor(d$method, levels = unique(d$method))), function(g) {
      data.frame(method = g$method[1], splits = sum(is.na(g$error)),
                 accuracy = nan_mean(g$accuracy), log_loss = nan_mean(g$log_loss),
                 rmse = nan_mean(g$rmse), coverage = nan_mean(g$coverage),
                 vectors = nan_mean(g$vectors), seconds = nan_median(g$seconds),
                 warnings = warning_summary(g$warnings),
                 error = paste(unique(stats::na.omit(g$error)), collapse = " | "),
                 stringsAsFactors = FALSE)
    }))
    agg <- agg[order(is_peer(agg$method), match(agg$method, names(methods))), ]
    aggs[[s]] <- agg
    peer <- agg[is_peer(agg$method), ]
    peer_value <- function(m, f) { v <- peer[peer$method == m, f]; if (length(v)) v else NA_real_ }
    label <- vapply(agg$method, function(m) methods[[m]]$label %||% m, "")
    if (set$kind == "classify") {
      best_acc <- suppressWarnings(max(peer$accuracy, na.rm = TRUE))
      best_ll <- suppressWarnings(min(peer$log_loss, na.rm = TRUE))
      svm_sv <- peer_value("svm", "vectors")
      ksvm_t <- peer_value("ksvm", "seconds")
      tab <- data.frame(
        method = label, accuracy = fmt(agg$accuracy, 4),
        `points vs best` = fmt(100 * (agg$accuracy - best_acc), 2),
        `log loss` = fmt(agg$log_loss, 4), `x best` = fmt(agg$log_loss / best_ll, 2),
        vectors = fmt_g(agg$vectors), `x svm` = fmt(agg$vectors / svm_sv, 3),
        seconds = fmt_g(agg$seconds), `x ksvm` = fmt(agg$seconds / ksvm_t, 3),
        notes = notes_of(agg),
        check.names = FALSE, stringsAsFactors = FALSE)
      for (i in which(!is_peer(agg$method))) {
        name <- sub("^velbrook:", "", agg$method[i])
        tol <- if (name == "default") 2 else 1
        goal_rows[[length(goal_rows) + 1L]] <- data.frame(
          set = s, configuration = name,
          accuracy = sprintf("%s (%s, goal >= -%g)", mark(100 * (agg$accuracy[i] - best_acc) >= -tol - 1e-9),
                             fmt(100 * (agg$accuracy[i] - best_acc), 2), tol),
          `log loss` = sprintf("%s (%s x, goal <= 1.1)", mark(agg$log_loss[i] / best_ll <= 1.1),
                               fmt(agg$log_loss[i] / best_ll, 3)),
          vectors = sprintf("%s (%s x svm, goal <= 0.2)", mark(agg$vectors[i] / svm_sv <= 0.2),
                            fmt(agg$vectors[i] / svm_sv, 3)),
          time = sprintf("%s (%s x ksvm, goal <= 1)", mark(agg$seconds[i] / ksvm_t <= 1),
                         fmt(agg$seconds[i] / ksvm_t, 3)),
          `regression coverage` = "", check.names = FALSE, stringsAsFactors = FALSE)
      }
      note <- c("accuracy and log loss: means over the splits; points vs best: 100 x (accuracy - best peer's);",
                "x best: log loss over the best peer's; x svm: vectors over e1071 svm's support vectors;",
                "seconds: median time to a model, tuning included; x ksvm: over kernlab ksvm tuned's;",
                sprintf("probabilities floored at %g and renormalised before the log loss", prob_floor))
    } else {
      best_rms <- suppressWarnings(min(peer$rmse, na.rm = TRUE))
      rvm_rms <- suppressWarnings(min(peer$rmse[peer$method %in% c("rvm", "rvm_auto")], na.rm = TRUE))
      rvm_v <- peer_value("rvm", "vectors")
      rvm_t <- peer_value("rvm", "seconds")
      tab <- data.frame(
        method = label, RMS = fmt_g(agg$rmse), `x best` = fmt(agg$rmse / best_rms, 3),
        `x rvm` = fmt(agg$rmse / rvm_rms, 3), `95% coverage` = fmt(100 * agg$coverage, 1),
        vectors = fmt_g(agg$vectors), `x rvm vectors` = fmt(agg$vectors / rvm_v, 2),
        seconds = fmt_g(agg$seconds), `x rvm time` = fmt(agg$seconds / rvm_t, 3),
        notes = notes_of(agg),
        check.names = FALSE, stringsAsFactors = FALSE)
      for (i in which(!is_peer(agg$method))) {
        goal_rows[[length(goal_rows) + 1L]] <- data.frame(
          set = s, configuration = sub("^velbrook:", "", agg$method[i]),
          accuracy = sprintf("%s (RMS %s x rvm's, goal <= 1)", mark(agg$rmse[i] / rvm_rms <= 1),
                             fmt(agg$rmse[i] / rvm_rms, 3)),
          `log loss` = "", vectors = "", time = "",
          `regression coverage` = if (is.na(agg$coverage[i])) "- (no predictive sd)" else
            sprintf("%s (%s %%, goal 93-97)", mark(agg$coverage[i] >= 0.93 & agg$coverage[i] <= 0.97),
                    fmt(100 * agg$coverage[i], 1)),
          check.names = FALSE, stringsAsFactors = FALSE)
      }
      note <- c("RMS and coverage: means over the splits (coverage of the interval +- 1.96 predictive sd, where the method gives one);",
                "x rvm: RMS over the lower of kernlab rvm's two; seconds: median time to a model, tuning included")
    }
    nsplit <- length(unique(d$split))
    what <- sprintf("%d cases, %d split(s)%s", set$n, nsplit,
                    if (is.null(set$partition)) sprintf(" of 2/3 train, 1/3 test, stratified, seeds 1..%d", nsplit) else "")
    print_table(paste("Suite:", set$label), tab,
                c(what, note, if (from_cache) "peers' figures from the cache of an earlier run (VELBROOK_SUITE_PEERS=0)"))
  }
  summary_table(aggs, sets)
  if (length(goal_rows)) {
    goals <- do.call(rbind, goal_rows)
    names(goals)[3] <- "accuracy / RMS"
    print_table("Suite: the goals of issue 11", goals,
                c("classification: accuracy within 1 point of the best peer (2 for the default), log loss <= 1.1 x the best peer's,",
                  "vectors <= a fifth of e1071 svm's, time to a model <= kernlab ksvm tuned's;",
                  "regression: RMS <= kernlab rvm's, 95 % intervals covering 93-97 % of held-out cases"))
  }
}

# ----------------------------------------------------------------------- main
# bench/suite_broad.R sources this file for its functions alone
# (VELBROOK_SUITE_LIBRARY=1) and runs sets of its own.
wall <- NA_real_
if (Sys.getenv("VELBROOK_SUITE_LIBRARY") != "1") {
  sets <- suite_sets()
  if (!is.null(want <- env_list("VELBROOK_SUITE_SETS"))) sets <- sets[intersect(names(sets), want)]
  report_from <- Sys.getenv("VELBROOK_SUITE_REPORT")
  if (nzchar(report_from)) {
    # Only the tables, from the per-split figures of an earlier run.
    per_split <- read_splits(report_from)
    report_suite(per_split, sets[intersect(names(sets), per_split$set)], all_methods)
  } else {
    methods <- all_methods
    if (!is.null(want <- env_list("VELBROOK_SUITE_CONFIGS")))
      methods <- methods[is_peer(names(methods)) | names(methods) %in% paste0("velbrook:", want)]
    per_split <- run_suite(sets, methods)
    tag <- Sys.getenv("VELBROOK_BENCH_TAG")
    utils::write.csv(per_split, file.path(bench_out, sprintf("suite-splits%s.csv",
                                                             if (nzchar(tag)) paste0("-", tag) else "")),
                     row.names = FALSE)
    report_suite(per_split, sets, methods, isTRUE(attr(per_split, "from_cache")))
    cat(sprintf("\nsuite done in %.1f min on %d workers\n", wall / 60, cores))
  }
}
