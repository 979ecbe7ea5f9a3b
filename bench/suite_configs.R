# The velbrook configurations of the benchmark suite (bench/suite.R).
#
# Each entry of `velbrook_configs` is a list with
#   label    what the table calls it;
#   tasks    "classify", "regress" or both: the kinds of data set it runs on;
#   fit      function(train) returning a model; the harness times this call
#            (time to a model, tuning included);
#   predict  function(model, test) returning, for classification, the class
#            probabilities (a vector of the second level's probability for two
#            classes, or a matrix with one column per level) and, for
#            regression, the predictions or list(fit = , sd = ) where sd is
#            the predictive standard deviation of a new observation (noise
#            included; the harness scores the interval fit +- 1.96 sd);
#   vectors  function(model) returning the number of basis functions kept.
#
# `train` and `test` are lists with
#   data  the data frame a user has: the features (factors, with missing values
#         as a level of their own, or 0/1 columns) and, in `train` only, the
#         response `y`;
#   x     the same features without the response;
#   X     the 0/1 matrix of the features (one indicator per level of a factor
#         with more than two levels, one column for a two-level factor);
#   group the feature each column of X belongs to (an integer per column;
#         the columns of one group sum to 1 in every case: the indicators of
#         a factor of more than two levels);
#   y     the response (a factor, or numeric for regression), `train` only.
#
# Add a configuration by appending an entry; run a subset with
# `bash bench/run.sh suite --configs default,cv` (names of this list).

# The basis functions a velbrook fit keeps: its relevance vectors and its
# selected feature columns (for a fit that averages several candidates, the
# distinct ones they keep together).
kept_columns_of <- function(model) {
  kept <- velbrook:::kept_by_average(model)
  kept$vectors + kept$features
}

# The 0/1 feature columns as extra basis functions beside the kernel: one
# indicator dropped per factor of more than two levels (its first), so that with the constant column
# no exact linear dependence is built, and columns constant on the training
# part dropped (they carry nothing and duplicate the constant).
feature_columns <- function(train) {
  X <- train$X
  g <- train$group
  first <- !duplicated(g) & g %in% g[duplicated(g)]
  keep <- !first & apply(X, 2L, function(v) length(unique(v)) > 1L)
  which(keep)
}

# The same without any exact linear dependence among the features and the
# constant: a pivoted QR of cbind(1, features) on the training part keeps the
# columns of its rank (on Soybean, cases that miss one answer tend to miss
# several, so many "missing" indicators coincide).
independent_feature_columns <- function(train) {
  f <- feature_columns(train)
  q <- qr(cbind(1, train$X[, f, drop = FALSE]))
  keep <- q$pivot[seq_len(q$rank)]
  f[sort(keep[keep > 1L] - 1L)]
}

kernel_features_basis <- function(model, X) {
  k <- aa_kernel(X, model$train_X, lambda = model$lambda, scaled = TRUE)
  cbind(k, X[, model$features, drop = FALSE], 1)
}

# cv.velbrook(x, y, select = select)$fit as a configuration.
cv_select_config <- function(select) {
  force(select)
  list(
    label = sprintf("cv.velbrook(x, y, select = \"%s\")$fit", select),
    tasks = c("classify", "regress"),
    fit = function(train) cv.velbrook(train$x, train$y, select = select)$fit,
    predict = function(model, test) suite_velbrook_predict(model, test$x),
    vectors = kept_columns_of)
}

velbrook_configs <- list(
  default = list(
    label = "velbrook(y ~ ., data)",
    tasks = c("classify", "regress"),
    fit = function(train) velbrook(y ~ ., data = train$data),
    predict = function(model, test) suite_velbrook_predict(model, test$data),
    vectors = kept_columns_of),

  cv = list(
    label = "cv.velbrook(x, y)$fit",
    tasks = c("classify", "regress"),
    fit = function(train) cv.velbrook(train$x, train$y)$fit,
    predict = function(model, test) suite_velbrook_predict(model, test$x),
    vectors = kept_columns_of),

  # The default fit with the stopping rule of the change of ln alpha alone
  # (no test on the gain per case), to compare the default's stopping with.
  alpha_stop = list(
    label = "velbrook(y ~ ., data, control = velbrook_control(min_gain_per_case = 0))",
    tasks = c("classify", "regress"),
    fit = function(train) velbrook(y ~ ., data = train$data,
                                   control = velbrook_control(min_gain_per_case = 0)),
    predict = function(model, test) suite_velbrook_predict(model, test$data),
    vectors = kept_columns_of),

  # The default fit refreshing a classification run's posterior mode after
  # every action (no rank-one actions between refreshes), to compare the
  # default's refresh_every with.
  refresh_full = list(
    label = "velbrook(y ~ ., data, control = velbrook_control(refresh_every = 1))",
    tasks = c("classify", "regress"),
    fit = function(train) velbrook(y ~ ., data = train$data,
                                   control = velbrook_control(refresh_every = 1)),
    predict = function(model, test) suite_velbrook_predict(model, test$data),
    vectors = kept_columns_of),

  # The probabilities without the moderation by the weights' uncertainty:
  # the same fits as `default` and `cv`, the plain logistic of the link.
  plain = list(
    label = "velbrook(y ~ ., data), predict(moderated = FALSE)",
    tasks = "classify",
    fit = function(train) velbrook(y ~ ., data = train$data),
    predict = function(model, test) predict(model, test$data, moderated = FALSE),
    vectors = kept_columns_of),

  moderated = list(
    label = "velbrook(y ~ ., data), predict(moderated = TRUE)",
    tasks = "classify",
    fit = function(train) velbrook(y ~ ., data = train$data),
    predict = function(model, test) predict(model, test$data, moderated = TRUE),
    vectors = kept_columns_of),

  cv_plain = list(
    label = "cv.velbrook(x, y)$fit, predict(moderated = FALSE)",
    tasks = "classify",
    fit = function(train) cv.velbrook(train$x, train$y)$fit,
    predict = function(model, test) predict(model, test$x, moderated = FALSE),
    vectors = kept_columns_of),

  # Feature columns beside the kernel, the option's own assembly.
  both = list(
    label = "velbrook(x, y, columns = \"both\")",
    tasks = c("classify", "regress"),
    fit = function(train) velbrook(train$x, train$y, columns = "both"),
    predict = function(model, test) suite_velbrook_predict(model, test$x),
    vectors = kept_columns_of),

  # The kernel columns alone, the default for classification until the
  # suite chose the kernel and feature columns side by side.
  kernel = list(
    label = "velbrook(y ~ ., data, columns = \"kernel\")",
    tasks = "classify",
    fit = function(train) velbrook(y ~ ., data = train$data, columns = "kernel"),
    predict = function(model, test) suite_velbrook_predict(model, test$data),
    vectors = function(model) length(model$index)),

  # The ways of choosing that cv.velbrook offers.
  cv_evidence = cv_select_config("evidence"),
  cv_cv = cv_select_config("cv"),
  cv_both = cv_select_config("both"),

  bias_tight = list(
    label = "velbrook(x, y, bias = TRUE, min_delta_log_alpha = 0.01)",
    tasks = c("classify", "regress"),
    fit = function(train) velbrook(train$x, train$y, bias = TRUE, min_delta_log_alpha = 0.01),
    predict = function(model, test) suite_velbrook_predict(model, test$x),
    vectors = function(model) length(model$index)),

  kernel_features = list(
    label = "velbrook(y = y, basis = cbind(K, X, 1))",
    tasks = c("classify", "regress"),
    fit = function(train) {
      lambda <- velbrook:::default_lambda(train$X)
      features <- feature_columns(train)
      model <- list(lambda = lambda, features = features, train_X = train$X)
      model$fit <- velbrook(y = train$y, basis = kernel_features_basis(model, train$X))
      model
    },
    predict = function(model, test)
      suite_velbrook_predict(model$fit, kernel_features_basis(model, test$X)),
    vectors = function(model) length(model$fit$index)),

  kernel_features_qr = list(
    label = "velbrook(y = y, basis = cbind(K, X, 1)), X without dependent columns",
    tasks = c("classify", "regress"),
    fit = function(train) {
      lambda <- velbrook:::default_lambda(train$X)
      model <- list(lambda = lambda, features = independent_feature_columns(train),
                    train_X = train$X)
      model$fit <- velbrook(y = train$y, basis = kernel_features_basis(model, train$X))
      model
    },
    predict = function(model, test)
      suite_velbrook_predict(model$fit, kernel_features_basis(model, test$X)),
    vectors = function(model) length(model$fit$index))
)

# cv.velbrook(x, y, average = k)$fit as a configuration.
cv_average_config <- function(k) {
  force(k)
  list(
    label = sprintf("cv.velbrook(x, y, average = %d)$fit", k),
    tasks = "classify",
    fit = function(train) cv.velbrook(train$x, train$y, average = k)$fit,
    predict = function(model, test) suite_velbrook_predict(model, test$x),
    vectors = kept_columns_of)
}
# The best candidate alone (no average of the best few); the best two, also
# for more classes (each member calibrated on its own held-out links), where
# the default keeps the best alone.
velbrook_configs$cv_single <- cv_average_config(1L)
velbrook_configs$cv_average2 <- cv_average_config(2L)

# cv.velbrook's fit without its calibration on out-of-fold predictions.
velbrook_configs$cv_uncalibrated <- list(
  label = "cv.velbrook(x, y, calibrate = FALSE)$fit",
  tasks = c("classify", "regress"),
  fit = function(train) cv.velbrook(train$x, train$y, calibrate = FALSE)$fit,
  predict = function(model, test) suite_velbrook_predict(model, test$x),
  vectors = kept_columns_of)

# Predictions of a velbrook fit in the form the harness scores: class
# probabilities, or the predictions with their predictive standard deviation
# where predict() gives one (se.fit = TRUE; NULL otherwise).
suite_velbrook_predict <- function(model, newdata) {
  if (model$likelihood != "gaussian") return(predict(model, newdata, type = "response"))
  out <- tryCatch(predict(model, newdata, se.fit = TRUE), error = function(e) NULL)
  if (is.list(out) && !is.null(out$fit)) {
    sd <- out$sd %||% out$se.fit
    return(list(fit = as.numeric(out$fit), sd = if (!is.null(sd)) as.numeric(sd)))
  }
  list(fit = as.numeric(predict(model, newdata)), sd = NULL)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# cv.velbrook with the kernel on the input columns whose features the best
# "both" candidate selected, as extra candidates (alone, or with the feature
# columns beside it too).
cv_columns_config <- function(columns) {
  force(columns)
  list(label = sprintf("cv.velbrook(x, y, columns = c(%s))$fit",
                       paste0("\"", columns, "\"", collapse = ", ")),
       tasks = "classify",
       fit = function(train) cv.velbrook(train$x, train$y, columns = columns)$fit,
       predict = function(model, test) suite_velbrook_predict(model, test$x),
       vectors = kept_columns_of)
}
velbrook_configs$cv_selected <- cv_columns_config(c("kernel", "both", "selected"))
velbrook_configs$cv_selected_both <- cv_columns_config(c("kernel", "both", "selected", "selected_both"))

# The default fit with the kernel on every attribute: the default before it
# chose the attributes its kernel compares cases on (kernel_columns naming
# them all turns the choice off), beside `default`, which makes it
# (bench/decisions.md#attribute-relevance).
velbrook_configs$relevance_off <- list(
  label = "velbrook(y ~ ., data, kernel_columns = every attribute)",
  tasks = c("classify", "regress"),
  fit = function(train) velbrook(y ~ ., data = train$data, kernel_columns = names(train$x)),
  predict = function(model, test) suite_velbrook_predict(model, test$data),
  vectors = kept_columns_of)

# The default fit with its probabilities or predictive sd chosen on k folds
# of its own training cases: the same model (its lambda and columns) fitted
# on the other folds predicts each fold's cases, and the family's
# calibration is fitted on those predictions as cv.velbrook() does. For
# classification the choice among the plain and the moderated link, as they
# are or scaled; for regression the noise level and the intervals' quantiles.
# Folds interleave the cases. Its own calibration (a regression fit's, from
# the policy's folds) is replaced.
fold_calibrated <- function(model, data, k, upto = Inf) {
  ns <- asNamespace("velbrook")
  n <- nrow(data)
  if (n > upto) return(model)
  foldid <- rep_len(seq_len(k), n)
  lambda <- model$kernel$lambda
  columns <- model$kernel$columns
  results <- lapply(seq_len(k), function(f) {
    held <- foldid == f
    part <- tryCatch(suppressWarnings(velbrook(y ~ ., data = data[!held, , drop = FALSE],
                                               lambda = lambda, columns = columns)),
                     error = function(e) NULL)
    if (is.null(part)) return(list(fold = f, error = "failed"))
    list(fold = f, error = NA_character_, parts = ns$held_out_parts(part, data[held, , drop = FALSE]))
  })
  oof <- ns$gather_held_out(results, foldid, model$levels)
  model$calibration <- if (!is.null(oof))
    ns$fit_calibration(model$likelihood, oof, model$y, k, model$levels, ns$control_of(model))
  model
}

fold_calibrated_config <- function(k, tasks = c("classify", "regress"), upto = Inf) {
  force(k)
  force(upto)
  list(label = sprintf("velbrook(y ~ ., data), calibrated on %d folds of its training cases%s", k,
                       if (is.finite(upto)) sprintf(" (up to %d cases)", upto) else ""),
       tasks = tasks,
       fit = function(train) fold_calibrated(velbrook(y ~ ., data = train$data), train$data, k, upto),
       predict = function(model, test) suite_velbrook_predict(model, test$data),
       vectors = kept_columns_of)
}
# For classification only up to 1000 training cases: the folds cost five
# more fits.
velbrook_configs$default_folds <- fold_calibrated_config(5L, "classify", upto = 1000L)
velbrook_configs$default_folds3 <- fold_calibrated_config(3L, "regress")
velbrook_configs$default_folds10 <- fold_calibrated_config(10L, "regress")

# The default regression fit's intervals from its own noise estimate alone
# (without the calibration on folds of its training cases).
velbrook_configs$default_own_sd <- list(
  label = "velbrook(y ~ ., data), predict(calibrated = FALSE)",
  tasks = "regress",
  fit = function(train) velbrook(y ~ ., data = train$data),
  predict = function(model, test) {
    out <- predict(model, test$data, se.fit = TRUE, calibrated = FALSE)
    list(fit = as.numeric(out$fit), sd = as.numeric(out$se.fit))
  },
  vectors = kept_columns_of)

# The default fit with the stopping threshold 0.01 instead of 1, for the
# classes of very few cases, whose runs stop before their cases are fitted.
velbrook_configs$threshold_001 <- list(
  label = "velbrook(y ~ ., data, min_delta_log_alpha = 0.01)",
  tasks = "classify",
  fit = function(train) velbrook(y ~ ., data = train$data, min_delta_log_alpha = 0.01),
  predict = function(model, test) suite_velbrook_predict(model, test$data),
  vectors = kept_columns_of)

# More than two classes by a model per pair of classes, probabilities
# coupled (velbrook_control(multiclass = "pairs")), beside the default's
# one against the rest; on two classes the same fits as `default` and `cv`.
velbrook_configs$default_pairs <- list(
  label = "velbrook(y ~ ., data, control = velbrook_control(multiclass = \"pairs\"))",
  tasks = "classify",
  fit = function(train) velbrook(y ~ ., data = train$data,
                                 control = velbrook_control(multiclass = "pairs")),
  predict = function(model, test) suite_velbrook_predict(model, test$data),
  vectors = kept_columns_of)

velbrook_configs$cv_pairs <- list(
  label = "cv.velbrook(x, y, control = velbrook_control(multiclass = \"pairs\"))$fit",
  tasks = "classify",
  fit = function(train) cv.velbrook(train$x, train$y,
                                    control = velbrook_control(multiclass = "pairs"))$fit,
  predict = function(model, test) suite_velbrook_predict(model, test$x),
  vectors = kept_columns_of)

# The default fit with entries of the policy's attribute-relevance search
# set otherwise (bench/decisions.md#attribute-relevance): each job runs in a
# process of its own, so the change stays within the job.
relevance_policy_config <- function(label, ...) {
  changes <- list(...)
  list(label = sprintf("velbrook(y ~ ., data), policy %s", label), tasks = "classify",
       fit = function(train) {
         ns <- asNamespace("velbrook")
         saved <- ns$policy
         on.exit(utils::assignInNamespace("policy", saved, "velbrook"))
         utils::assignInNamespace("policy", utils::modifyList(saved, changes), "velbrook")
         velbrook(y ~ ., data = train$data)
       },
       predict = function(model, test) suite_velbrook_predict(model, test$data),
       vectors = kept_columns_of)
}
# The search as it was before 2027-01-02's evening (the whole path walked),
# and one entry at a time set otherwise: a third or a half of many
# attributes dropped per step, the search on fewer cases, the guard on 3
# folds.
velbrook_configs$relevance_before <- relevance_policy_config("relevance_fall = Inf", relevance_fall = Inf)
velbrook_configs$relevance_share_third <- relevance_policy_config("relevance_share = 1/3", relevance_share = 1 / 3)
velbrook_configs$relevance_share_half <- relevance_policy_config("relevance_share = 1/2", relevance_share = 1 / 2)
velbrook_configs$relevance_rows_250 <- relevance_policy_config("relevance_rows = 250", relevance_rows = 250L)
velbrook_configs$relevance_folds_3 <- relevance_policy_config("relevance_folds = 3", relevance_folds = 3L)

# The kernel's eigenbasis (R/basis.R, bench/decisions.md#eigenbasis). Its
# fits keep every landmark case (the cases the predictions need) and a
# number of eigenfunctions (the basis functions): `vectors` counts the
# eigenfunctions any of the fit's models keeps, `cases` the landmarks.
eigen_functions_of <- function(model) {
  e <- model$kernel$eigen
  if (is.null(e)) kept_columns_of(model) else e$kept_any
}

# cv.velbrook()'s selection on the case basis alone (what cv.velbrook() did
# before the eigenbasis was offered).
velbrook_configs$cv_cases <- list(
  label = "cv.velbrook(x, y, basis = \"cases\")$fit",
  tasks = "classify",
  fit = function(train) cv.velbrook(train$x, train$y, basis = "cases")$fit,
  predict = function(model, test) suite_velbrook_predict(model, test$x),
  vectors = kept_columns_of)

# The eigenbasis whatever the guard says. Its selection has both bases'
# out-of-fold log losses on the same folds; the fit writes them, with the
# split, to eigen-guard.csv in the results folder, so that any margin of the
# guard can be scored from this run and cv_cases' (eigen_guard_grid()).
velbrook_configs$cv_eigen <- list(
  label = "cv.velbrook(x, y, basis = \"eigen\")$fit",
  tasks = "classify",
  fit = function(train) {
    cv <- cv.velbrook(train$x, train$y, basis = "eigen")
    job <- dynGet("job", ifnotfound = NULL)
    e <- cv$eigenbasis
    if (!is.null(job) && !is.null(e)) {
      out <- file.path(Sys.getenv("VELBROOK_BENCH_OUT", "build/bench/results"), "eigen-guard.csv")
      line <- sprintf("%s,%d,%.10g,%.10g,%.10g,%.10g\n", job$set, as.integer(job$split),
                      e$log_loss[["cases"]], e$log_loss[["eigen"]], e$difference, e$se)
      if (!file.exists(out)) cat("set,split,oof_cases,oof_eigen,difference,se\n", file = out)
      cat(line, file = out, append = TRUE)
    }
    cv$fit
  },
  predict = function(model, test) suite_velbrook_predict(model, test$x),
  vectors = eigen_functions_of,
  cases = function(model) velbrook:::kept_by_average(model)$vectors)

# The guard's margin m scored per set from a broad run's per-split CSV
# (`splits`, with cv_cases and cv_eigen) and its eigen-guard.csv (`guard`):
# on each split the eigenbasis's test figures where its out-of-fold log loss
# beats the case basis's by more than m standard errors, else the case
# basis's. Margins -Inf (always the eigenbasis) and Inf (never) stand as
# -9 and 9. With `sets` (the run's table of sets, Broad_suite_the_sets-*.csv)
# the sets of more than `upto` training cases keep the case basis. Returns
# per set and margin the mean accuracy, log loss (and its logarithm, whose
# differences average to a geometric mean of ratios) and the sizes, for
# leave_one_set_out().
eigen_guard_grid <- function(splits, guard, margins = c(-9, 0, 0.5, 1, 2, 9), sets = NULL,
                             upto = Inf) {
  d <- utils::read.csv(splits, stringsAsFactors = FALSE)
  g <- utils::read.csv(guard, stringsAsFactors = FALSE)
  g <- g[!duplicated(g[c("set", "split")], fromLast = TRUE), ]
  ca <- d[d$method == "velbrook:cv_cases", ]
  ei <- d[d$method == "velbrook:cv_eigen", ]
  key <- function(t) paste(t$set, t$split)
  both <- intersect(intersect(key(ca), key(ei)), key(g))
  ca <- ca[match(both, key(ca)), ]
  ei <- ei[match(both, key(ei)), ]
  g <- g[match(both, key(g)), ]
  out <- do.call(rbind, lapply(margins, function(m) {
    take <- is.finite(g$difference) & is.finite(g$se) & g$difference < -m * g$se
    if (m <= -9) take <- rep(TRUE, length(take))
    if (m >= 9) take <- rep(FALSE, length(take))
    if (!is.null(sets)) {
      tab <- utils::read.csv(sets, stringsAsFactors = FALSE, check.names = FALSE)
      take <- take & tab$train[match(ca$set, tab$set)] <= upto
    }
    pick <- function(f) ifelse(take, ei[[f]], ca[[f]])
    data.frame(set = ca$set, value = m, accuracy = pick("accuracy"),
               log_loss = pick("log_loss"), vectors = pick("vectors"), cases = pick("cases"),
               taken = take, stringsAsFactors = FALSE)
  }))
  out <- stats::aggregate(cbind(accuracy, log_loss, vectors, cases, taken) ~ set + value, out, mean)
  out$log_log_loss <- log(out$log_loss)
  out
}

# velbrook()'s fit on the eigenbasis, whose lambda its evidence chooses. The
# fit also makes the default fit and writes both log marginal likelihoods,
# with the split, to eigen-evidence.csv in the results folder, so that a
# rule of the default fit by the evidence (the eigenbasis where its evidence
# beats the default's by t nats) can be scored from this run and `default`'s.
velbrook_configs$eigen <- list(
  label = "velbrook(y ~ ., data, basis = \"eigen\")",
  tasks = "classify",
  fit = function(train) {
    fit <- velbrook(y ~ ., data = train$data, basis = "eigen")
    job <- dynGet("job", ifnotfound = NULL)
    if (!is.null(job)) {
      plain <- suppressWarnings(velbrook(y ~ ., data = train$data))
      out <- file.path(Sys.getenv("VELBROOK_BENCH_OUT", "build/bench/results"), "eigen-evidence.csv")
      if (!file.exists(out)) cat("set,split,log_ml_default,log_ml_eigen\n", file = out)
      cat(sprintf("%s,%d,%.10g,%.10g\n", job$set, as.integer(job$split), sum(plain$log_ml),
                  sum(fit$log_ml)), file = out, append = TRUE)
    }
    fit
  },
  predict = function(model, test) suite_velbrook_predict(model, test$data),
  vectors = eigen_functions_of,
  cases = function(model) velbrook:::kept_by_average(model)$vectors)

# The default fit's rule by the evidence scored per set from a broad run's
# per-split CSV with `default` (`splits_default`) and one with `eigen`
# (`splits_eigen`, the same file or another run's) and eigen-evidence.csv
# (`evidence`): on each split the eigenbasis fit's test figures where its
# log marginal likelihood beats the default fit's by more than t nats, else
# the default's (t = -Inf and Inf stand as -999 and 999).
eigen_evidence_grid <- function(splits_default, splits_eigen, evidence,
                                margins = c(-999, 0, 5, 10, 20, 999)) {
  read <- function(f) utils::read.csv(f, stringsAsFactors = FALSE)
  de <- read(splits_default)
  de <- de[de$method == "velbrook:default", ]
  ei <- read(splits_eigen)
  ei <- ei[ei$method == "velbrook:eigen", ]
  ev <- read(evidence)
  ev <- ev[!duplicated(ev[c("set", "split")], fromLast = TRUE), ]
  key <- function(t) paste(t$set, t$split)
  both <- intersect(intersect(key(de), key(ei)), key(ev))
  de <- de[match(both, key(de)), ]
  ei <- ei[match(both, key(ei)), ]
  ev <- ev[match(both, key(ev)), ]
  gain <- ev$log_ml_eigen - ev$log_ml_default
  out <- do.call(rbind, lapply(margins, function(t) {
    take <- if (t <= -999) rep(TRUE, length(gain)) else if (t >= 999) rep(FALSE, length(gain))
            else is.finite(gain) & gain > t
    pick <- function(f) ifelse(take, ei[[f]], de[[f]])
    data.frame(set = de$set, value = t, accuracy = pick("accuracy"), log_loss = pick("log_loss"),
               vectors = pick("vectors"), cases = pick("cases"), taken = take,
               stringsAsFactors = FALSE)
  }))
  out <- stats::aggregate(cbind(accuracy, log_loss, vectors, cases, taken) ~ set + value, out, mean)
  out$log_log_loss <- log(out$log_loss)
  out
}
