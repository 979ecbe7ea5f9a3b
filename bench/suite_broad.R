# The broad benchmark suite: velbrook's default fit and cv.velbrook()'s fit
# against tuned peers on many real classification sets from Debian's R
# packages, on generated concepts whose Bayes rate is known, and on a few
# regression sets; with the leave-one-set-out machinery for choosing a
# default (bench/suite_loso.R) and one worked example on the kernel target.
#
#   Rscript bench/suite_broad.R     (run by: bash bench/run.sh broad [--quick])
#
# The data, the peers and the scoring are bench/suite.R's (sourced for its
# functions): stratified 2/3-1/3 splits seeded by the split's number, or the
# set's own partition; every peer tuned by 5-fold cross-validation on the
# training part only; probabilities floored at 1e-3. What this file adds:
#
# - the sets (broad_sets()), each a data frame of factors (a missing value a
#   level of its own) whose numeric attributes are binned per split, with cut
#   points from the training part alone (bin_numeric());
# - the area under the ROC curve for two classes, and the cases a model's
#   predictions need beside its kept columns;
# - the tables against the goals of issue 26 and the leave-one-set-out table.
#
# Environment: VELBROOK_BENCH_QUICK (3 splits instead of 10),
# VELBROOK_SUITE_SETS (comma-separated set names), VELBROOK_SUITE_CONFIGS
# (velbrook configurations: default, cv, target_<t>), VELBROOK_SUITE_CORES
# (workers; at most 6 by default), VELBROOK_SUITE_SPLITS,
# VELBROOK_SUITE_PEERS=0 (the peers' rows from the last run's cache),
# VELBROOK_SUITE_VERBOSE=1, VELBROOK_SUITE_REPORT=file.csv (the tables of an
# earlier run's per-split figures, without running anything).
bench_dir <- Sys.getenv("VELBROOK_BENCH_DIR", "bench")
Sys.setenv(VELBROOK_SUITE_LIBRARY = "1")
source(file.path(bench_dir, "suite.R"))
source(file.path(bench_dir, "suite_loso.R"))

cache_dir <- file.path(bench_out, "broad-cache")
dir.create(cache_dir, showWarnings = FALSE, recursive = TRUE)

# ------------------------------------------------------------ the encodings
# A numeric attribute with at most this many distinct values in the
# package's data is an ordered factor of its values (counts, 0/1 dummies,
# rating scales); any other numeric attribute is binned per split.
few_values <- 8L

# Quartile bins of a numeric attribute, from the training part alone: the
# cut points are the training quartiles (type 7), each kept only where it
# splits the training cases, and a case falls in bin k when it lies above
# k - 1 cut points. The bins are an ordered factor "q1" < "q2" < ...; a
# missing value is the level "missing" below them, present whenever the
# attribute has missing values anywhere in the package's data (a property
# of the attribute, not of the split).
quartile_bins <- function(v, train, with_missing) {
  tv <- v[train][!is.na(v[train])]
  cuts <- unique(stats::quantile(tv, c(0.25, 0.5, 0.75), type = 7, names = FALSE))
  cuts <- cuts[vapply(cuts, function(s) any(tv <= s) && any(tv > s), logical(1))]
  k <- findInterval(v, cuts, left.open = TRUE) + 1L
  lev <- paste0("q", seq_len(length(cuts) + 1L))
  out <- factor(lev[k], levels = lev)
  if (with_missing) {
    out <- factor(ifelse(is.na(v), "missing", as.character(out)), levels = c("missing", lev))
  }
  factor(out, levels = levels(out), ordered = TRUE)
}

# The decile thermometer of suite.R's regression sets: x > t for each
# training decile t that splits the training cases, as 0/1 columns (a
# missing value is below every cut).
decile_thermometer <- function(v, train, name, steps = 10L) {
  tv <- v[train][!is.na(v[train])]
  cuts <- unique(stats::quantile(tv, seq_len(steps - 1L) / steps, type = 7, names = FALSE))
  cuts <- cuts[vapply(cuts, function(s) any(tv <= s) && any(tv > s), logical(1))]
  m <- vapply(cuts, function(t) as.numeric(!is.na(v) & v > t), numeric(length(v)))
  m <- matrix(m, nrow = length(v))
  colnames(m) <- sprintf("%s>%.4g", name, cuts)
  as.data.frame(m, check.names = FALSE)
}

# The attributes of a package's data frame as the suite takes them:
# logicals and character as factors, numeric attributes of few values as
# ordered factors of their values, attributes with one value dropped.
# Numeric attributes of more values stay numeric, for bin_numeric().
prepare_attributes <- function(df) {
  df <- as.data.frame(df)
  out <- list()
  for (nm in names(df)) {
    v <- df[[nm]]
    if (is.logical(v) || is.character(v)) v <- factor(v)
    if (is.numeric(v)) {
      u <- sort(unique(v[!is.na(v)]))
      if (length(u) <= few_values) v <- factor(v, levels = u, ordered = TRUE)
    }
    if (is.factor(v)) v <- droplevels(v)
    if (length(unique(v[!is.na(v)])) < 2L && !anyNA(v)) next
    out[[nm]] <- v
  }
  missing_as_level(as.data.frame(out, check.names = FALSE))
}

# The features of the rows `rows` for a split whose training rows are
# `train`: factors as they are, numeric attributes binned ("quartiles":
# ordered factors) or coded as a thermometer ("deciles": 0/1 columns;
# "fortieths": the same at the training 1/40 quantiles, for the sinc's one
# input).
bin_numeric <- function(df, train, rows, coding) {
  parts <- lapply(names(df), function(nm) {
    v <- df[[nm]]
    if (!is.numeric(v)) return(stats::setNames(data.frame(v[rows]), nm))
    if (coding == "quartiles")
      return(stats::setNames(data.frame(quartile_bins(v, train, anyNA(v))[rows]), nm))
    decile_thermometer(v, train, nm, if (coding == "fortieths") 40L else 10L)[rows, , drop = FALSE]
  })
  out <- do.call(cbind, parts)
  rownames(out) <- NULL
  out
}

# A data set of the broad suite. `features` is the package's data frame of
# attributes (prepared here), `y` the response; `numeric` says how numeric
# attributes are coded; `train_of` and `test_rows` give a set's own draws
# (the generated sets), `partition` its own training rows.
broad_set <- function(name, package, label, features, y, numeric = "quartiles",
                      partition = NULL, train_of = NULL, test_rows = NULL, note = "") {
  ordered_given <- sum(vapply(as.data.frame(features), is.ordered, logical(1)))
  features <- prepare_attributes(features)
  kind <- if (is.factor(y)) "classify" else "regress"
  if (kind == "classify") y <- droplevels(y)
  list(name = name, package = package, label = label, kind = kind, n = length(y), y = y,
       partition = partition, train_of = train_of, test_rows = test_rows, note = note,
       ordered_given = ordered_given,
       numeric_given = sum(vapply(features, is.numeric, logical(1))),
       encode = function(train, test) {
         rows <- c(train, test)
         x <- bin_numeric(features, train, rows, numeric)
         enc <- indicator_matrix(x)
         i <- seq_along(train)
         part <- function(k) list(x = x[k, , drop = FALSE], X = enc$X[k, , drop = FALSE],
                                  group = enc$group, y = y[rows[k]])
         list(train = part(i), test = part(-i))
       })
}

# A fixed stratified subsample of a large set (seed 20261225, the same for
# every split), so that a quick run fits in its time: `n` cases, each class
# in proportion.
subsample <- function(y, n, seed = 20261225L) {
  if (length(y) <= n) return(seq_along(y))
  set.seed(seed)
  strata <- if (is.factor(y)) y else rep(1L, length(y))
  sort(unlist(lapply(split(seq_along(y), strata), function(i)
    i[sample.int(length(i), max(1L, round(n * length(i) / length(y))))])))
}

pkg_data <- function(name, package) {
  e <- new.env()
  utils::data(list = name, package = package, envir = e)
  get(name, envir = e)
}

# ----------------------------------------------------------- real data sets
# At most this many cases of a large set (a stratified subsample).
large_cap <- 2400L

real_sets <- function() {
  s <- list()
  add <- function(set) s[[set$name]] <<- set
  big <- function(df, ycol, package, name, label, ...) {
    df <- as.data.frame(df)
    df <- df[!is.na(df[[ycol]]), , drop = FALSE]
    n0 <- nrow(df)
    keep <- subsample(df[[ycol]], large_cap)
    df <- df[keep, , drop = FALSE]
    add(broad_set(name, package, label, df[setdiff(names(df), ycol)], df[[ycol]],
                  note = if (nrow(df) < n0) sprintf("stratified subsample of %d of %d cases", nrow(df), n0) else "",
                  ...))
  }

  dna <- pkg_data("DNA", "mlbench")
  dna_x <- dna[, 1:180]
  names(dna_x) <- paste0("V", 1:180)
  add(broad_set("dna3", "mlbench", "DNA, 3 classes (own partition 2000 / 1186)", dna_x, dna$Class,
                partition = 1:2000))
  add(broad_set("dna", "mlbench", "DNA, n against the rest (own partition)", dna_x,
                factor(ifelse(dna$Class == "n", "n", "ei/ie"), levels = c("ei/ie", "n")),
                partition = 1:2000))
  bc <- pkg_data("BreastCancer", "mlbench")
  add(broad_set("cancer", "mlbench", "BreastCancer, 9 scores as ordered factors",
                as.data.frame(lapply(bc[, 2:10], function(v) factor(v, levels = levels(v), ordered = TRUE))),
                bc$Class))
  hv <- pkg_data("HouseVotes84", "mlbench")
  add(broad_set("votes", "mlbench", "HouseVotes84, 16 votes", hv[, -1], hv$Class))
  sb <- pkg_data("Soybean", "mlbench")
  add(broad_set("soybean", "mlbench", "Soybean, 35 factors, 19 classes", sb[, -1], sb$Class))
  big(pkg_data("Mushroom", "cba"), "class", "cba", "mushroom", "Mushroom, 22 factors")
  pg <- pkg_data("promotergene", "kernlab")
  add(broad_set("promoters", "kernlab", "promotergene, 57 bases", pg[, -1], pg$Class))
  so <- pkg_data("Sonar", "mlbench")
  add(broad_set("sonar", "mlbench", "Sonar, 60 numeric attributes in quartile bins", so[, 1:60], so$Class))
  zo <- pkg_data("Zoo", "mlbench")
  add(broad_set("zoo", "mlbench", "Zoo, 16 attributes, 7 classes", zo[, 1:16], zo$type))
  gl <- pkg_data("fgl", "MASS")
  add(broad_set("glass", "MASS", "fgl (forensic glass), 9 numeric, 6 classes", gl[, 1:9], gl$type))
  vo <- pkg_data("Vowel", "mlbench")
  add(broad_set("vowel", "mlbench", "Vowel, speaker and 9 numeric, 11 classes", vo[, 1:10], vo$Class))
  big(pkg_data("LetterRecognition", "mlbench"), "lettr", "mlbench", "letter",
      "LetterRecognition, 16 integer attributes in quartile bins, 26 classes")
  big(pkg_data("ticdata", "kernlab"), "CARAVAN", "kernlab", "tic",
      "ticdata (insurance), 85 attributes, 59 ordered; 6 % positives")
  lc <- pkg_data("lending_club", "modeldata")
  lc$Class <- factor(lc$Class, levels = c("good", "bad"))
  big(lc, "Class", "modeldata", "lending", "lending_club, 22 attributes; 5 % bad loans")
  inc <- pkg_data("income", "kernlab")
  inc$rich <- factor(ifelse(as.integer(inc$INCOME) >= 7L, "40k+", "under40k"), levels = c("under40k", "40k+"))
  inc$INCOME <- NULL
  big(inc, "rich", "kernlab", "income", "income survey, 13 attributes, 5 ordered; income of $40,000 or more")
  at <- pkg_data("attrition", "modeldata")
  add(broad_set("attrition", "modeldata", "attrition, 30 attributes, 7 ordered; 16 % leave",
                at[setdiff(names(at), "Attrition")], at$Attrition))
  gc_ <- pkg_data("GermanCredit", "caret")
  add(broad_set("german", "caret", "GermanCredit, 61 attributes", gc_[setdiff(names(gc_), "Class")], gc_$Class))
  ti <- pkg_data("TitanicSurvival", "carData")
  add(broad_set("titanic", "carData", "TitanicSurvival: sex, age, class", ti[, -1], ti$survived))
  hm <- pkg_data("HMDA", "AER")
  add(broad_set("hmda", "AER", "HMDA mortgage denial, 13 attributes; 12 % denied", hm[, -1], hm$deny))
  ch <- pkg_data("Chile", "carData")
  ch <- ch[!is.na(ch$vote), ]
  add(broad_set("chile", "carData", "Chile plebiscite vote, 7 attributes, 4 classes", ch[, 1:7], ch$vote))
  big(pkg_data("Satellite", "mlbench"), "classes", "mlbench", "satellite",
      "Satellite, 36 numeric attributes, 6 classes")
  big(pkg_data("spam", "kernlab"), "type", "kernlab", "spam", "spam, 57 numeric attributes")
  pe <- pkg_data("penguins", "palmerpenguins")
  add(broad_set("penguins", "palmerpenguins", "penguins: island, 4 measures, sex, year; 3 species",
                pe[, -1], pe$species))
  sh <- pkg_data("shuttle", "MASS")
  add(broad_set("shuttle", "MASS", "shuttle autolander, 6 factors", sh[, 1:6], sh$use))
  ar <- pkg_data("Arthritis", "vcd")
  add(broad_set("arthritis", "vcd", "Arthritis improvement: treatment, sex, age; 3 classes",
                ar[, c("Treatment", "Sex", "Age")], factor(ar$Improved, ordered = FALSE)))
  io <- pkg_data("Ionosphere", "mlbench")
  add(broad_set("ionosphere", "mlbench", "Ionosphere, 34 attributes", io[, 1:34], io$Class))
  mu <- pkg_data("musk", "kernlab")
  add(broad_set("musk", "kernlab", "musk, 166 numeric attributes in quartile bins", mu[, 1:166], mu$Class))
  s
}

# ---------------------------------------------------- generated concepts
# Each concept draws its attributes at random, labels a case by a rule, and
# flips the label with probability `noise`: the Bayes classifier is the rule
# itself, so its accuracy is 1 - noise and its log loss the binary entropy
# of the noise. Split r trains on a draw of `n_train` cases (seed 100 r +
# the concept's number); every split is scored on one test draw of
# `n_test` cases (seed 99 + its number), large so that a point of accuracy
# is measurable.
concept_n_train <- 400L
concept_n_test <- 4000L

concept_rules <- list(
  # A rule on 3 of 20 bits, 17 irrelevant: (x1 and x2) or x3.
  rule3of20 = list(noise = 0.10, draw = function(n) {
    x <- matrix(stats::rbinom(n * 20L, 1L, 0.5), n)
    list(x = x, y = (x[, 1] & x[, 2]) | x[, 3])
  }),
  # Equality of two 4-level attributes among 10.
  equal = list(noise = 0.05, draw = function(n) {
    x <- matrix(sample.int(4L, n * 10L, replace = TRUE), n)
    list(x = as.data.frame(lapply(seq_len(10), function(j) factor(letters[x[, j]], levels = letters[1:4]))),
         y = x[, 1] == x[, 2])
  }),
  # At least 4 of the first 7 of 20 bits.
  m_of_n = list(noise = 0.10, draw = function(n) {
    x <- matrix(stats::rbinom(n * 20L, 1L, 0.5), n)
    list(x = x, y = rowSums(x[, 1:7]) >= 4)
  }),
  # Monotone ordinal effects: 8 scores of 5 levels, y = s1 + s2 + 2 s3 >= 13.
  monotone = list(noise = 0.10, draw = function(n) {
    x <- matrix(sample.int(5L, n * 8L, replace = TRUE), n)
    list(x = as.data.frame(lapply(seq_len(8), function(j) factor(x[, j], levels = 1:5, ordered = TRUE))),
         y = x[, 1] + x[, 2] + 2 * x[, 3] >= 13)
  }),
  # Parity of 3 of 12 bits.
  parity3 = list(noise = 0.05, draw = function(n) {
    x <- matrix(stats::rbinom(n * 12L, 1L, 0.5), n)
    list(x = x, y = (rowSums(x[, 1:3]) %% 2) == 1)
  })
)

binary_entropy <- function(e) -(e * log(e) + (1 - e) * log(1 - e))

concept_sets <- function(n_blocks) {
  out <- list()
  for (k in seq_along(concept_rules)) {
    name <- names(concept_rules)[k]
    rule <- concept_rules[[k]]
    draw <- function(n, seed) {
      set.seed(seed)
      d <- rule$draw(n)
      flip <- stats::runif(n) < rule$noise
      x <- d$x
      if (is.matrix(x)) x <- as.data.frame(lapply(seq_len(ncol(x)), function(j) factor(x[, j], levels = 0:1)))
      names(x) <- paste0("a", seq_along(x))
      list(x = x, y = factor(ifelse(xor(d$y, flip), "yes", "no"), levels = c("no", "yes")))
    }
    blocks <- c(lapply(seq_len(n_blocks), function(r) draw(concept_n_train, 100L * r + k)),
                list(draw(concept_n_test, 99L + k)))
    x <- do.call(rbind, lapply(blocks, `[[`, "x"))
    y <- unlist(lapply(blocks, function(b) as.character(b$y)))
    y <- factor(y, levels = c("no", "yes"))
    tr <- concept_n_train
    set <- broad_set(name, "generated", sprintf("%s, label noise %g (Bayes accuracy %.3f)", name,
                                               rule$noise, 1 - rule$noise),
                     x, y, train_of = local({ tr <- tr; function(r) (r - 1L) * tr + seq_len(tr) }),
                     test_rows = n_blocks * tr + seq_len(concept_n_test))
    set$bayes <- list(accuracy = 1 - rule$noise, log_loss = binary_entropy(rule$noise))
    out[[name]] <- set
  }
  out
}

# -------------------------------------------------------- regression sets
regression_sets <- function(n_blocks) {
  s <- list()
  boston <- pkg_data("Boston", "MASS")
  s$boston <- broad_set("boston", "MASS", "Boston, 13 numeric as training-decile thermometers",
                        boston[, -14], boston$medv, numeric = "deciles")
  servo <- pkg_data("Servo", "mlbench")
  servo$Pgain <- factor(servo$Pgain, ordered = TRUE)
  servo$Vgain <- factor(servo$Vgain, ordered = TRUE)
  s$servo <- broad_set("servo", "mlbench", "Servo rise time: 2 factors, 2 ordered gains", servo[, 1:4], servo$Class)
  cps <- pkg_data("CPS1985", "AER")
  s$cps <- broad_set("cps", "AER", "CPS1985 log wage: 7 factors, 3 numeric as decile thermometers",
                     cps[, -1], log(cps$wage), numeric = "deciles")
  # Generated functions with noise of a known sd: the best RMS is that sd.
  gen <- list(
    # The noisy sinc of suite.R's set (its cut points here the training
    # part's 1/40 quantiles).
    sinc = list(sd = 0.2, draw = function(n) {
      x <- stats::runif(n, -10, 10)
      list(x = data.frame(x = x), f = ifelse(x == 0, 1, sin(x) / x))
    }),
    # Friedman's function of 5 of 10 uniform inputs (mlbench.friedman1's).
    friedman1 = list(sd = 1, draw = function(n) {
      x <- matrix(stats::runif(10L * n), n)
      list(x = as.data.frame(x),
           f = 10 * sin(pi * x[, 1] * x[, 2]) + 20 * (x[, 3] - 0.5)^2 + 10 * x[, 4] + 5 * x[, 5])
    }),
    # Additive effects of 3 of 8 factors and one interaction.
    factorial = list(sd = 0.5, draw = function(n) {
      x <- matrix(sample.int(4L, 8L * n, replace = TRUE), n)
      e1 <- c(0, 1, 2, -1); e2 <- c(0, 0.5, 0.5, 1.5); e3 <- c(-1, 1, 0, 0)
      list(x = as.data.frame(lapply(seq_len(8), function(j) factor(letters[x[, j]], levels = letters[1:4]))),
           f = e1[x[, 1]] + e2[x[, 2]] + e3[x[, 3]] + ifelse(x[, 1] == x[, 2], 1, 0))
    }))
  for (k in seq_along(gen)) {
    name <- names(gen)[k]
    g <- gen[[k]]
    draw <- function(n, seed) {
      set.seed(seed)
      d <- g$draw(n)
      x <- d$x
      names(x) <- if (ncol(x) == 1L) "x" else paste0("x", seq_along(x))
      list(x = x, y = d$f + stats::rnorm(n, 0, g$sd))
    }
    tr <- 300L
    blocks <- c(lapply(seq_len(n_blocks), function(r) draw(tr, 100L * r + 50L + k)),
                list(draw(2000L, 149L + k)))
    x <- do.call(rbind, lapply(blocks, `[[`, "x"))
    y <- unlist(lapply(blocks, `[[`, "y"))
    set <- broad_set(name, "generated", sprintf("%s, noise sd %g", name, g$sd), x, y,
                     numeric = if (name == "sinc") "fortieths" else "deciles",
                     train_of = local({ tr <- tr; function(r) (r - 1L) * tr + seq_len(tr) }),
                     test_rows = n_blocks * tr + seq_len(2000L))
    set$noise_sd <- g$sd
    s[[name]] <- set
  }
  s
}

broad_sets <- function() c(real_sets(), concept_sets(max(n_splits, 10L)), regression_sets(max(n_splits, 10L)))

# ---------------------------------------------------------- configurations
# The cases that a fit's predictions need: relevance vectors (for an
# averaged fit, the distinct ones of its members); features are columns of
# the new case itself.
cases_of <- function(model) velbrook:::kept_by_average(model)$vectors

# The default fit with the kernel parameter set from a kernel target t:
# two training cases at the median disagreement get the kernel value t.
# lambda is given, so the default's retries of a degenerate lambda do not
# run (the default itself is the configuration `default`).
lambda_at_target <- function(x, target) {
  enc <- velbrook:::learn_encoding(x, "x")
  velbrook:::default_lambda(velbrook:::apply_encoding(enc, x, "x"), target = target)
}
target_grid <- c(0.06, 0.12, 0.25, 0.4, 0.6)
target_config <- function(t) {
  force(t)
  list(label = sprintf("velbrook(y ~ ., data, lambda = kernel target %g)", t), tasks = "classify",
       fit = function(train) velbrook(y ~ ., data = train$data, lambda = lambda_at_target(train$x, t)),
       predict = function(model, test) suite_velbrook_predict(model, test$data),
       vectors = kept_columns_of, cases = cases_of)
}

broad_configs <- list(default = velbrook_configs$default, cv = velbrook_configs$cv)
broad_configs$default$cases <- cases_of
broad_configs$cv$cases <- cases_of
for (t in target_grid) broad_configs[[sprintf("target_%g", t)]] <- target_config(t)
# Any other configuration of bench/suite_configs.R runs when named.
for (nm in setdiff(env_list("VELBROOK_SUITE_CONFIGS"), names(broad_configs)))
  if (!is.null(velbrook_configs[[nm]]))
    broad_configs[[nm]] <- c(velbrook_configs[[nm]], list(cases = cases_of))

peers <- peer_configs
peers$svm$cases <- function(m) m$tot.nSV
peers$ksvm$cases <- function(m) kernlab::nSV(m)
peers$glmnet$cases <- function(m) 0
peers$nb$cases <- function(m) 0
peers$rvm$cases <- function(m) m@nRV
peers$rvm_auto$cases <- function(m) m@nRV

methods_all <- c(stats::setNames(broad_configs, paste0("velbrook:", names(broad_configs))), peers)

# ------------------------------------------------------------------- run
# The jobs' rough costs, for their order (the longest first, so that the
# workers finish together).
job_cost <- function(set, method) {
  k <- if (set$kind == "classify") nlevels(set$y) else 1
  n <- if (!is.null(set$train_of)) length(set$train_of(1L)) else if (!is.null(set$partition)) length(set$partition) else 2 * set$n / 3
  w <- if (grepl("svm|ksvm|rvm$|:cv$", method)) 10 else if (method == "glmnet") 3 else 1
  n^1.5 * sqrt(k) * w
}

run_broad <- function(sets, methods) {
  jobs <- list()
  for (s in names(sets)) {
    splits <- if (!is.null(sets[[s]]$partition)) 1L else seq_len(n_splits)
    for (m in names(methods)) {
      if (!(sets[[s]]$kind %in% methods[[m]]$tasks)) next
      if (is_peer(m) && !with_peers) next
      for (r in splits) jobs[[length(jobs) + 1L]] <- list(set = s, method = m, split = r)
    }
  }
  cost <- vapply(jobs, function(j) job_cost(sets[[j$set]], j$method), 0)
  jobs <- jobs[order(-cost)]
  cat(sprintf("broad suite: %d jobs on %d sets, %d worker(s), %d split(s) per set%s\n",
              length(jobs), length(sets), cores, n_splits,
              if (with_peers) "" else "; peers from the cache"))
  started <- proc.time()[["elapsed"]]
  results <- parallel::mclapply(jobs, run_job, sets = sets, methods = methods,
                                mc.cores = cores, mc.preschedule = FALSE)
  wall <<- proc.time()[["elapsed"]] - started
  ok <- vapply(results, is.list, logical(1))
  if (!all(ok)) stop("a worker died: ", paste(unlist(results[!ok]), collapse = "; "))
  num <- function(r, f) if (is.null(r[[f]])) NA_real_ else as.numeric(r[[f]])[1L]
  d <- data.frame(
    set = vapply(results, `[[`, "", "set"), method = vapply(results, `[[`, "", "method"),
    split = vapply(results, function(r) as.integer(r$split), 0L),
    accuracy = vapply(results, num, 0, "accuracy"), log_loss = vapply(results, num, 0, "log_loss"),
    auc = vapply(results, num, 0, "auc"),
    rmse = vapply(results, num, 0, "rmse"), coverage = vapply(results, num, 0, "coverage"),
    vectors = vapply(results, num, 0, "vectors"), cases = vapply(results, num, 0, "cases"),
    seconds = vapply(results, num, 0, "seconds"),
    warnings = vapply(results, `[[`, "", "warnings"),
    error = vapply(results, function(r) as.character(r$error), ""), stringsAsFactors = FALSE)
  d$mode <- if (bench_quick) "quick" else "full"
  peer_cache <- file.path(cache_dir, sprintf("peers-%s.csv", if (bench_quick) "quick" else "full"))
  cached <- if (file.exists(peer_cache)) read_splits(peer_cache) else NULL
  if (with_peers) {
    keep <- if (is.null(cached)) NULL else cached[!(cached$set %in% names(sets)), names(d)]
    utils::write.csv(rbind(keep, d[is_peer(d$method), ]), peer_cache, row.names = FALSE)
  } else if (!is.null(cached)) {
    d <- rbind(d, cached[cached$set %in% names(sets) & cached$split <= n_splits, names(d)])
  } else {
    message("no cached peers' figures in ", peer_cache, ": run once with the peers")
  }
  d
}

# ---------------------------------------------------------------- report
classes_of <- function(set) if (set$kind == "classify") nlevels(set$y) else NA_integer_

# What each set is, from split 1: cases used, training cases, encoded 0/1
# columns (as the peers' matrix; velbrook's own encoding drops an indicator
# per factor and may differ by a few), classes, the smallest class's
# training count, the minority share, and the categories it covers.
describe_sets <- function(sets, agg) {
  rows <- lapply(sets, function(set) {
    train <- split_train(set, 1L)
    test <- set$test_rows %||% setdiff(seq_len(set$n), train)
    parts <- set$encode(train, test[seq_len(min(length(test), 5L))])
    p <- ncol(parts$train$X)
    k <- classes_of(set)
    min_class <- if (set$kind == "classify") min(table(set$y[train])) else NA
    minority <- if (set$kind == "classify" && k == 2L) min(table(set$y)) / set$n else NA
    best_ll <- if (!is.null(agg[[set$name]])) {
      a <- agg[[set$name]]
      suppressWarnings(min(a$log_loss[is_peer(a$method)], na.rm = TRUE))
    } else NA
    cat_ <- c(
      if (length(train) < 150 && p > length(train)) "small-wide",
      if (length(train) >= 150 && p > length(train)) "wide",
      if (!is.na(k) && k >= 10) "many-classes",
      if (!is.na(min_class) && min_class < 10) "tiny-classes",
      if (is.finite(best_ll) && best_ll < 0.03) "near-separable",
      if (!is.na(minority) && minority < 0.10) "imbalanced",
      if (set$ordered_given > 0) "ordinal",
      if (set$n >= 2000 && is.null(set$test_rows)) "thousands",
      if (!is.null(set$bayes)) "concept",
      if (set$kind == "regress") "regression")
    data.frame(set = set$name, package = set$package, n = if (is.null(set$test_rows)) set$n else
                 sprintf("%d+%d", length(train), length(test)),
               train = length(train), `p (0/1)` = p, classes = if (is.na(k)) "-" else as.character(k),
               `min class (train)` = if (is.na(min_class)) "-" else as.character(min_class),
               minority = if (is.na(minority)) "-" else sprintf("%.1f %%", 100 * minority),
               `numeric binned` = set$numeric_given, ordered = set$ordered_given,
               categories = paste(cat_, collapse = ", "), note = set$note,
               check.names = FALSE, stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}

aggregate_splits <- function(d) {
  lapply(split(d, d$set), function(ds) {
    do.call(rbind, lapply(split(ds, factor(ds$method, levels = unique(ds$method))), function(g)
      data.frame(method = g$method[1], splits = sum(is.na(g$error) | g$error == ""),
                 accuracy = nan_mean(g$accuracy), log_loss = nan_mean(g$log_loss),
                 auc = nan_mean(g$auc), rmse = nan_mean(g$rmse), coverage = nan_mean(g$coverage),
                 vectors = nan_mean(g$vectors), cases = nan_mean(g$cases),
                 seconds = nan_median(g$seconds), warnings = warning_summary(g$warnings),
                 error = paste(unique(stats::na.omit(g$error[nzchar(g$error)])), collapse = " | "),
                 stringsAsFactors = FALSE)))
  })
}

short_method <- function(m) sub("^velbrook:", "", m)

report_broad <- function(d, sets, methods) {
  d$error[is.na(d$error)] <- ""
  agg <- aggregate_splits(d)
  agg <- agg[intersect(names(sets), names(agg))]
  described <- describe_sets(sets[names(agg)], agg)
  md_lines <<- character()
  md_table("The sets", described[, c("set", "package", "n", "train", "p (0/1)", "classes", "min class (train)",
                                     "minority", "numeric binned", "ordered", "categories", "note")])
  print_table("Broad suite: the sets", described,
              c("n: cases used (generated sets: training draw + test draw); p: 0/1 columns of the peers' encoding on split 1;",
                "min class: the smallest class's training cases on split 1; minority: the smaller class's share (two classes);",
                "numeric binned: numeric attributes coded per split from the training part (quartile bins as ordered factors",
                "for classification, decile thermometers for regression); ordered: ordered factors as the package gives them"))

  cats <- strsplit(described$categories, ", ")
  cover <- sort(unique(unlist(cats)))
  cat(paste0("   ", vapply(cover, function(k) sprintf("%s: %s", k, paste(described$set[vapply(cats, function(v) k %in% v, logical(1))],
                                                                       collapse = ", ")), ""), "\n"), sep = "")
  goal_rows <- list()
  for (s in names(agg)) {
    set <- sets[[s]]
    a <- agg[[s]]
    a <- a[order(is_peer(a$method), match(a$method, names(methods))), ]
    peer <- a[is_peer(a$method), ]
    pv <- function(m, f) { v <- peer[peer$method == m, f]; if (length(v)) v else NA_real_ }
    svm_sv <- pv("svm", "vectors")
    svm_t <- pv("svm", "seconds")
    if (set$kind == "classify") {
      best_acc <- suppressWarnings(max(peer$accuracy, na.rm = TRUE))
      best_ll <- suppressWarnings(min(peer$log_loss, na.rm = TRUE))
      best_auc <- suppressWarnings(max(peer$auc, na.rm = TRUE))
      tab <- data.frame(method = short_method(a$method), accuracy = fmt(a$accuracy, 4),
                        `points vs best` = fmt(100 * (a$accuracy - best_acc), 2),
                        `log loss` = fmt(a$log_loss, 4), `x best` = fmt(a$log_loss / best_ll, 2),
                        AUC = fmt(a$auc, 4), kept = fmt_g(a$vectors), cases = fmt_g(a$cases),
                        `cases x svm` = fmt(a$cases / svm_sv, 3), seconds = fmt_g(a$seconds),
                        `x svm time` = fmt(a$seconds / svm_t, 3), notes = notes_of(a),
                        check.names = FALSE, stringsAsFactors = FALSE)
      bayes <- if (!is.null(set$bayes)) sprintf("Bayes: accuracy %.4f, log loss %.4f", set$bayes$accuracy, set$bayes$log_loss)
      print_table(paste("Broad suite:", s, "-", set$label), tab,
                  c(sprintf("%d split(s)%s", length(unique(d$split[d$set == s])), if (nzchar(set$note)) paste0("; ", set$note) else ""),
                    bayes))
      get <- function(m, f) { v <- a[a$method == m, f]; if (length(v)) v else NA_real_ }
      for (m in c("velbrook:default", "velbrook:cv")) {
        if (!any(a$method == m)) next
        tol <- if (m == "velbrook:default") 2 else 1
        acc <- get(m, "accuracy"); ll <- get(m, "log_loss")
        goal_rows[[length(goal_rows) + 1L]] <- data.frame(
          set = s, config = short_method(m),
          points = 100 * (acc - best_acc), acc_ok = 100 * (acc - best_acc) >= -tol - 1e-9,
          ll_ratio = ll / best_ll, ll_ok = if (m == "velbrook:cv") ll / best_ll <= 1.1 else NA,
          beats_all = ll < best_ll, auc = get(m, "auc"), best_auc = if (is.finite(best_auc)) best_auc else NA,
          cases_x_svm = get(m, "cases") / svm_sv, kept_x_svm = get(m, "vectors") / svm_sv,
          time_x_svm = get(m, "seconds") / svm_t,
          bayes_points = if (!is.null(set$bayes)) 100 * (acc - set$bayes$accuracy) else NA,
          bayes_ll = if (!is.null(set$bayes)) ll / set$bayes$log_loss else NA,
          best_peer = peer$method[which.max(peer$accuracy)], best_ll_peer = peer$method[which.min(peer$log_loss)],
          stringsAsFactors = FALSE)
      }
    } else {
      best_rms <- suppressWarnings(min(peer$rmse, na.rm = TRUE))
      tab <- data.frame(method = short_method(a$method), RMS = fmt_g(a$rmse), `x best` = fmt(a$rmse / best_rms, 3),
                        `95% coverage` = fmt(100 * a$coverage, 1), kept = fmt_g(a$vectors), cases = fmt_g(a$cases),
                        seconds = fmt_g(a$seconds), `x svm time` = fmt(a$seconds / svm_t, 3),
                        notes = notes_of(a), check.names = FALSE, stringsAsFactors = FALSE)
      print_table(paste("Broad suite:", s, "-", set$label), tab,
                  c(sprintf("%d split(s)", length(unique(d$split[d$set == s]))),
                    if (!is.null(set$noise_sd)) sprintf("noise sd %g: the best RMS possible", set$noise_sd)))
      for (m in c("velbrook:default", "velbrook:cv")) {
        v <- a[a$method == m, ]
        if (!nrow(v)) next
        goal_rows[[length(goal_rows) + 1L]] <- data.frame(
          set = s, config = short_method(m), rms = v$rmse, rms_ratio = v$rmse / best_rms,
          best_peer = peer$method[which.min(peer$rmse)], coverage = v$coverage,
          noise_sd = set$noise_sd %||% NA, time_x_svm = v$seconds / svm_t, regress = TRUE,
          stringsAsFactors = FALSE)
      }
    }
  }
  report_goals(goal_rows, sets)
  report_time(d, sets)
  report_loso(agg, sets)
  writeLines(md_lines, file.path(bench_out, "broad-summary.md"))
  invisible(agg)
}

yes_no <- function(ok) ifelse(is.na(ok), "-", ifelse(ok, "yes", "NO"))

# The time to a tuned model, per classification set: cv.velbrook(x, y) and
# velbrook(y ~ ., data) against e1071's svm tuned by 5-fold cross-validation
# on its grid (the peer `svm`), all in the same run and so on the same BLAS.
# The seconds are medians over the splits; the ratios are the medians over
# the splits of each split's ratio (the fits of one split share its cases).
report_time <- function(d, sets) {
  cls <- names(sets)[vapply(sets, function(s) s$kind == "classify", logical(1))]
  d <- d[d$set %in% cls & d$error == "" & is.finite(d$seconds), ]
  svm <- d[d$method == "svm", c("set", "split", "seconds")]
  if (!nrow(svm)) return(invisible(NULL))
  names(svm)[3] <- "svm"
  mine <- c(velbrook = "velbrook:default", cv.velbrook = "velbrook:cv")
  sets_t <- intersect(cls, unique(svm$set))
  # Per set and configuration: the median seconds and the median ratio.
  per <- lapply(sets_t, function(s) vapply(mine, function(m) {
    v <- merge(d[d$set == s & d$method == m, c("split", "seconds")], svm[svm$set == s, ], by = "split")
    if (nrow(v)) c(stats::median(v$seconds), stats::median(v$seconds / v$svm)) else c(NA_real_, NA_real_)
  }, double(2)))
  ratios <- do.call(rbind, lapply(per, function(p) p[2L, ]))
  tab <- data.frame(set = sets_t,
                    `svm tuned s` = fmt_g(vapply(sets_t, function(s) stats::median(svm$svm[svm$set == s]), 0)),
                    check.names = FALSE, stringsAsFactors = FALSE)
  for (j in names(mine)) {
    tab[[paste(j, "s")]] <- fmt_g(vapply(per, function(p) p[1L, j], 0))
    tab[[paste(j, "x svm")]] <- fmt(ratios[, j], 3)
  }
  met <- function(j) sprintf("%d of %d sets (median ratio %s)", sum(ratios[, j] <= 1, na.rm = TRUE),
                             sum(!is.na(ratios[, j])), fmt(stats::median(ratios[, j], na.rm = TRUE), 3))
  note <- c("goal: the time to a tuned model at most that of e1071 svm tuned by 5-fold cross-validation on the same BLAS;",
            "seconds: medians over the splits; x svm: the median over the splits of the split's ratio",
            sprintf("met: velbrook(y ~ ., data) %s; cv.velbrook(x, y) %s", met(1L), met(2L)))
  print_table("Broad suite: time to a tuned model against e1071 svm tuned", tab, note)
  md_table("Time to a tuned model against e1071 svm tuned", tab, note[3])
}

# The summary tables in Markdown, gathered into build/bench/results/broad-summary.md
# for bench/README.md.
md_lines <- character()
md_table <- function(title, df, note = NULL) {
  esc <- function(v) gsub("|", "/", as.character(v), fixed = TRUE)
  md_lines <<- c(md_lines, paste("###", title), "",
                 paste0("| ", paste(esc(names(df)), collapse = " | "), " |"),
                 paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|"),
                 apply(df, 1L, function(r) paste0("| ", paste(esc(trimws(r)), collapse = " | "), " |")),
                 "", if (length(note)) c(paste("-", note), ""))
}

# The first that has values (a configuration that was not run has an empty row).
`%or%` <- function(a, b) if (length(a)) a else b

report_goals <- function(goal_rows, sets) {
  cls <- do.call(rbind, Filter(function(r) is.null(r$regress), goal_rows))
  reg <- do.call(rbind, Filter(function(r) !is.null(r$regress), goal_rows))
  if (!is.null(cls)) {
    wide <- function(cfg) cls[cls$config == cfg, ]
    cv <- wide("cv"); df <- wide("default")
    sets_c <- union(cv$set, df$set)
    real <- sets_c[vapply(sets_c, function(s) is.null(sets[[s]]$bayes), logical(1))]
    conc <- setdiff(sets_c, real)
    row <- function(s) {
      a <- cv[cv$set == s, ]; b <- df[df$set == s, ]
      g <- function(x, f, d) if (nrow(x)) fmt(x[[f]], d) else "-"
      data.frame(set = s, `best peer (acc / ll)` = paste(a$best_peer %or% b$best_peer, "/", a$best_ll_peer %or% b$best_ll_peer),
                 `cv points` = g(a, "points", 2), `cv <= 1` = if (nrow(a)) yes_no(a$acc_ok) else "-",
                 `cv ll x` = g(a, "ll_ratio", 3), `cv <= 1.1 x` = if (nrow(a)) yes_no(a$ll_ok) else "-",
                 `default points` = g(b, "points", 2), `default <= 2` = if (nrow(b)) yes_no(b$acc_ok) else "-",
                 `default ll x` = g(b, "ll_ratio", 3),
                 `ll beats every peer (cv / default)` = paste(if (nrow(a)) yes_no(a$beats_all) else "-", "/",
                                                              if (nrow(b)) yes_no(b$beats_all) else "-"),
                 `AUC cv / default / best peer` = if (is.na((a$auc %or% b$auc)[1])) "-" else
                   sprintf("%s / %s / %s", g(a, "auc", 3), g(b, "auc", 3), fmt((a$best_auc %or% b$best_auc)[1], 3)),
                 `cases x svm (cv / default)` = paste(g(a, "cases_x_svm", 3), "/", g(b, "cases_x_svm", 3)),
                 `time x svm (cv / default)` = paste(g(a, "time_x_svm", 3), "/", g(b, "time_x_svm", 3)),
                 check.names = FALSE, stringsAsFactors = FALSE)
    }
    if (length(real)) {
      tab <- do.call(rbind, lapply(real, row))
      count <- function(x, f) sprintf("%d of %d", sum(x[[f]][x$set %in% real], na.rm = TRUE), sum(!is.na(x[[f]][x$set %in% real])))
      goal_note <- c("goals: cv.velbrook(x, y)$fit within 1 point of the best peer's accuracy and within 1.1 x its log loss;",
                    "velbrook(y ~ ., data) within 2 points; count of sets where velbrook's log loss beats every peer's",
                    sprintf("met: cv accuracy %s, cv log loss %s, default accuracy %s; log loss below every peer's: cv %s, default %s",
                            count(cv, "acc_ok"), count(cv, "ll_ok"), count(df, "acc_ok"),
                            count(cv, "beats_all"), count(df, "beats_all")),
                    sprintf("median over the sets: cv %.2f points, %.3f x log loss, cases %.3f x svm's, time %.3f x svm's;",
                            stats::median(cv$points[cv$set %in% real]), stats::median(cv$ll_ratio[cv$set %in% real], na.rm = TRUE),
                            stats::median(cv$cases_x_svm[cv$set %in% real], na.rm = TRUE), stats::median(cv$time_x_svm[cv$set %in% real], na.rm = TRUE)),
                    sprintf("default %.2f points, %.3f x log loss, cases %.3f x svm's, time %.3f x svm's",
                            stats::median(df$points[df$set %in% real]), stats::median(df$ll_ratio[df$set %in% real], na.rm = TRUE),
                            stats::median(df$cases_x_svm[df$set %in% real], na.rm = TRUE), stats::median(df$time_x_svm[df$set %in% real], na.rm = TRUE)))
      print_table("Broad suite: the goals of issue 26, real classification sets", tab, goal_note)
      md_table("The goals, real classification sets", tab, goal_note[3:5])
    }
    if (length(conc)) {
      tab <- do.call(rbind, lapply(conc, function(s) {
        a <- cv[cv$set == s, ]; b <- df[df$set == s, ]
        g <- function(x, f, d) if (nrow(x)) fmt(x[[f]], d) else "-"
        data.frame(set = s, `Bayes accuracy` = fmt(sets[[s]]$bayes$accuracy, 3),
                   `cv points vs Bayes` = g(a, "bayes_points", 2),
                   `cv within 1` = if (nrow(a)) yes_no(a$bayes_points >= -1) else "-",
                   `default points vs Bayes` = g(b, "bayes_points", 2),
                   `default within 1` = if (nrow(b)) yes_no(b$bayes_points >= -1) else "-",
                   `ll x Bayes (cv / default)` = paste(g(a, "bayes_ll", 3), "/", g(b, "bayes_ll", 3)),
                   # best peer - Bayes = (velbrook - Bayes) - (velbrook - best peer)
                   `best peer points vs Bayes` = fmt((a$bayes_points %or% b$bayes_points)[1] - (a$points %or% b$points)[1], 2),
                   `best peer` = (a$best_peer %or% b$best_peer)[1],
                   check.names = FALSE, stringsAsFactors = FALSE)
      }))
      conc_note <- c("goal: within 1 point of the Bayes accuracy (1 - label noise); ll x Bayes: log loss over the noise's binary entropy",
                     sprintf("met: cv %d of %d, default %d of %d", sum(cv$bayes_points[cv$set %in% conc] >= -1), sum(cv$set %in% conc),
                             sum(df$bayes_points[df$set %in% conc] >= -1), sum(df$set %in% conc)))
      print_table("Broad suite: generated concepts against the Bayes rate", tab, conc_note)
      md_table("Generated concepts against the Bayes rate", tab, conc_note[2])
    }
  }
  if (!is.null(reg)) {
    tab <- data.frame(set = reg$set, config = reg$config, RMS = fmt_g(reg$rms), `x best peer` = fmt(reg$rms_ratio, 3),
                      `best peer` = reg$best_peer, `noise sd` = ifelse(is.na(reg$noise_sd), "-", fmt_g(reg$noise_sd)),
                      `95% coverage` = fmt(100 * reg$coverage, 1), `time x svm` = fmt(reg$time_x_svm, 3),
                      check.names = FALSE, stringsAsFactors = FALSE)
    print_table("Broad suite: regression", tab,
                c("RMS over the best peer's; coverage of the interval +- 1.96 predictive sd (goal 93-97 %)"))
    md_table("Regression", tab)
  }
}

# The worked example of leave-one-set-out: the kernel target of the default
# lambda, over target_grid, on every classification set, scored by held-out
# log loss (and accuracy) of velbrook(y ~ ., data, lambda = ...).
report_loso <- function(agg, sets) {
  rows <- list()
  for (s in names(agg)) {
    a <- agg[[s]]
    for (t in target_grid) {
      m <- sprintf("velbrook:target_%g", t)
      if (!any(a$method == m)) next
      rows[[length(rows) + 1L]] <- data.frame(set = s, value = t, log_loss = a$log_loss[a$method == m],
                                              accuracy = a$accuracy[a$method == m])
    }
  }
  if (!length(rows)) return(invisible(NULL))
  grid <- do.call(rbind, rows)
  full <- names(which(table(grid$set[is.finite(grid$log_loss)]) == length(target_grid)))
  grid <- grid[grid$set %in% full, ]
  if (length(full) < 3L) return(invisible(NULL))
  ll <- leave_one_set_out(grid, "log_loss", default = 0.25, lower_is_better = TRUE)
  ll_median <- leave_one_set_out(grid, "log_loss", default = 0.25, lower_is_better = TRUE, aggregate = "median")
  round4 <- function(df) { for (j in names(df)) if (is.double(df[[j]])) df[[j]] <- signif(df[[j]], 4); df }
  per <- ll$per_set
  per$`chosen by median` <- ll_median$per_set$chosen
  per$`its log loss` <- ll_median$per_set$score
  print_table("Broad suite: leave-one-set-out, the kernel target of the default lambda (log loss)", round4(per),
              c(sprintf("grid of kernel targets: %s; the default 0.25 (the column at the default: lambda given from 0.25,",
                        paste(target_grid, collapse = ", ")),
                "so without the default's retries). For each set, the target chosen on all the other sets (the smallest",
                "mean, or median, over them of log loss / that set's best on the grid), and its log loss on the held-out set;",
                ll$summary, ll_median$summary))
  md_table("Leave-one-set-out: the kernel target, log loss", round4(per), c(ll$summary, ll_median$summary))
  acc <- leave_one_set_out(grid, "accuracy", default = 0.25, lower_is_better = FALSE)
  print_table("Broad suite: leave-one-set-out, the kernel target of the default lambda (accuracy)", round4(acc$per_set),
              c("the same with accuracy: the target with the smallest mean loss of points against each other set's best", acc$summary))
}

# ------------------------------------------------------------------- main
wall <- NA_real_
sets <- broad_sets()
if (!is.null(want <- env_list("VELBROOK_SUITE_SETS"))) sets <- sets[intersect(names(sets), want)]
methods <- methods_all
if (!is.null(want <- env_list("VELBROOK_SUITE_CONFIGS")))
  methods <- methods[is_peer(names(methods)) | names(methods) %in% paste0("velbrook:", want)]
report_from <- Sys.getenv("VELBROOK_SUITE_REPORT")
if (nzchar(report_from)) {
  d <- read_splits(report_from)
  report_broad(d, sets[intersect(names(sets), d$set)], methods_all)
} else {
  d <- run_broad(sets, methods)
  tag <- Sys.getenv("VELBROOK_BENCH_TAG")
  utils::write.csv(d, file.path(bench_out, sprintf("broad-splits%s.csv", if (nzchar(tag)) paste0("-", tag) else "")),
                   row.names = FALSE)
  report_broad(d, sets, methods_all)
  cat(sprintf("\nbroad suite done in %.1f min on %d workers\n", wall / 60, cores))
}
