# How fits and selections present themselves: cv.velbrook()'s table, print
# and warnings, the plots (read back from the device's display list), and
# the tidy(), glance() and augment() methods.

fp <- velbrook::fingerprints
fp_train <- fp[1:160, ]
fp_test <- fp[161:240, ]

# The drawing of `expr` on a null device, read from its display list: the
# title, the lines in the margin, the window (xlim, ylim), the points drawn
# before the legend and the horizontal lines, and the legend's labels and
# box. Points and box are in shares of the plot region (so that a log axis
# reads as a linear one); the box runs from the legend's symbols to the end
# of its widest label (its symbols: the segments of its lines and the
# points it draws, not those of pch NA), half a line above and below its
# labels, widened by the reach of a point's symbol.
drawn <- function(expr) {
  grDevices::pdf(NULL, width = 7, height = 5)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  force(expr)
  ops <- grDevices::recordPlot()[[1L]]
  name <- vapply(ops, function(e) {
    f <- e[[2L]][[1L]]
    if (is.list(f) && !is.null(f$name)) f$name else ""
  }, "")
  args <- lapply(ops, function(e) e[[2L]][-1L])
  # Everything before the last window is the measuring that chose it; the
  # legend starts with the measuring of its labels.
  from <- max(which(name == "C_plot_window"))
  measuring <- name %in% c("C_strWidth", "C_strHeight")
  runs <- which(measuring & !c(FALSE, measuring[-length(measuring)]))
  runs <- runs[runs > from]
  start <- if (length(runs)) max(runs) else length(name) + 1L
  before <- seq_len(start - 1L)
  before <- before[before > from]
  after <- if (start <= length(name)) start:length(name) else integer()
  npc <- function(x, y) cbind(graphics::grconvertX(x, "user", "npc"),
                              graphics::grconvertY(y, "user", "npc"))
  data_points <- do.call(rbind, lapply(before, function(i) {
    if (name[i] != "C_plotXY") return(NULL)
    p <- args[[i]][[1L]]
    if (length(p$x)) npc(p$x, p$y)
  }))
  hline <- unlist(lapply(before, function(i) if (name[i] == "C_abline") args[[i]][[3L]]))
  text_i <- after[name[after] == "C_text"]
  legend <- NULL
  if (length(text_i)) {
    t <- args[[max(text_i)]]
    labels <- t[[2L]]
    at <- npc(t[[1L]]$x, t[[1L]]$y)
    xs <- c(at[, 1L], unlist(lapply(after, function(i)
      if (name[i] == "C_segments") npc(c(args[[i]][[1L]], args[[i]][[3L]]), 0)[, 1L]
      else if (name[i] == "C_plotXY" && !all(is.na(args[[i]][[3L]])))
        npc(args[[i]][[1L]]$x, 0)[, 1L])))
    pin <- graphics::par("pin")
    line <- graphics::par("csi") / pin[2L]
    # A point's symbol reaches about 0.4 of a character from its centre.
    reach <- 0.4 * graphics::par("cin") / pin
    legend <- list(labels = labels,
                   box = c(left = min(xs) - reach[1L],
                           right = max(at[, 1L] + graphics::strwidth(labels, "inches") / pin[1L]) +
                             reach[1L],
                           bottom = min(at[, 2L]) - line / 2 - reach[2L],
                           top = max(at[, 2L]) + line / 2 + reach[2L]))
  }
  list(title = unlist(lapply(which(name == "C_title"), function(i) args[[i]][[1L]])),
       margin = unlist(lapply(which(name == "C_mtext"), function(i) args[[i]][[1L]])),
       window = args[[from]][1:2], points = data_points, hline = hline, legend = legend)
}

# How many points of `d` lie under its legend box.
covered <- function(d) {
  b <- d$legend$box
  p <- d$points
  if (is.null(b) || is.null(p)) return(0L)
  sum(p[, 1L] >= b[["left"]] & p[, 1L] <= b[["right"]] &
      p[, 2L] >= b[["bottom"]] & p[, 2L] <= b[["top"]], na.rm = TRUE)
}

test_that("the table has a features column in every selection mode, and print gives sizes in words", {
  modes <- list(
    list(select = "cv", mean_over_folds = TRUE),
    list(select = "evidence", mean_over_folds = FALSE),
    list(select = "both", mean_over_folds = FALSE))
  for (m in modes) {
    set.seed(3)
    cv <- suppressWarnings(cv.velbrook(fp_x[1:160, ], fp_y[1:160], c = c(0.5, 2), nfolds = 3,
                                       select = m$select, columns = c("kernel", "both")))
    tab <- cv$table
    expect_true("features" %in% names(tab), label = m$select)
    expect_identical(tab$features[tab$columns == "kernel"], c(0, 0), label = m$select)
    both <- tab[tab$columns == "both", ]
    if (m$mean_over_folds) {
      # The mean over the folds' fits, as the vectors are; the folds say
      # which column choice each fit belongs to.
      folds <- cv$folds
      for (l in both$lambda) {
        mine <- folds[folds$columns == "both" & folds$lambda == l, ]
        expect_identical(nrow(mine), 3L)
        expect_identical(both$features[both$lambda == l], mean(mine$features))
        expect_identical(both$vectors[both$lambda == l], mean(mine$vectors))
      }
      expect_true(all(folds$features[folds$columns == "kernel"] == 0))
    } else {
      for (l in both$lambda) {
        fit <- suppressWarnings(velbrook(fp_x[1:160, ], fp_y[1:160], lambda = l, columns = "both"))
        expect_identical(both$features[both$lambda == l], as.double(length(fit$feature_index)))
      }
    }
    expect_true(all(both$features > 0), label = m$select)
    out <- paste(capture.output(print(cv)), collapse = "\n")
    # Each "both" candidate's size names its features beside its vectors.
    for (i in seq_len(nrow(both)))
      expect_match(out, sprintf("vectors?, %s features?", format(round(both$features[i], 1))),
                   label = m$select)
    expect_match(out, if (m$mean_over_folds) "the folds' fits (their mean)" else "the fit on all the cases",
                 fixed = TRUE)
  }
})

test_that("model sizes read as vectors and features, never as a bare mean", {
  size <- asNamespace("velbrook")$describe_size
  cases <- list(
    list(vectors = 1, features = 20, columns = "both", want = "1 vector, 20 features"),
    list(vectors = 4 / 3, features = 59 / 3, columns = "both", want = "1.3 vectors, 19.7 features"),
    list(vectors = 0, features = 1, columns = "selected_both", want = "0 vectors, 1 feature"),
    list(vectors = 7, features = 0, columns = "kernel", want = "7 vectors"),
    list(vectors = 2.5, features = 0, columns = "selected", want = "2.5 vectors"),
    list(vectors = 0, features = 12, columns = "features", want = "12 features"),
    list(vectors = NA, features = NA, columns = "both", want = ""))
  for (k in cases)
    expect_identical(size(k$vectors, k$features, k$columns), k$want, label = k$want)
  # Vectors of one table, as print formats them together.
  expect_identical(size(c(1, 7), c(20, 0), c("both", "kernel")), c("1 vector, 20 features", "7 vectors"))
})

test_that("the iteration-limit warnings name the column choice of every candidate they list", {
  for (select in c("cv", "evidence")) {
    set.seed(5)
    limits <- list()
    cv <- withCallingHandlers(
      cv.velbrook(fp_x, fp_y, c = c(0.5, 8), nfolds = 3, max_iterations = 12, select = select,
                  columns = c("kernel", "both")),
      velbrook_iteration_limit = function(w) {
        limits[[length(limits) + 1L]] <<- w
        invokeRestart("muffleWarning")
      })
    w <- Filter(function(w) !is.null(w$columns), limits)
    expect_length(w, 1L)
    w <- w[[1L]]
    msg <- conditionMessage(w)
    expect_identical(length(w$columns), length(w$lambda))
    expect_true(all(w$columns %in% c("kernel", "both")))
    # Every listed candidate appears with its column choice, in the order
    # of the table.
    shown <- sprintf("'%s' at lambda = %s", w$columns, format(w$lambda, digits = 4))
    for (s in shown) expect_match(msg, s, fixed = TRUE, label = select)
    expect_identical(order(match(w$columns, c("kernel", "both")), w$lambda), seq_along(w$lambda))
    if (select == "cv") {
      folds <- cv$folds
      key <- paste(folds$columns, folds$lambda)
      hits <- tapply(folds$limit_hit, key, sum)
      expect_identical(w$fits, unname(as.integer(hits[paste(w$columns, w$lambda)])))
      expect_true(all(hits[!names(hits) %in% paste(w$columns, w$lambda)] == 0))
    } else {
      tab <- cv$table
      expect_setequal(paste(w$columns, w$lambda), paste(tab$columns, tab$lambda)[tab$limit_hit])
    }
  }
})

test_that("fit plots say which cases they show and keep their legends off the points", {
  fit <- velbrook(activity ~ ., data = fp_train, lambda = fp_lambda)
  y3 <- factor(ifelse(fp_x[, 1] == 1, "c", as.character(fp_y)))
  multi <- velbrook(fp_x[1:160, ], y3[1:160], lambda = fp_lambda)
  set.seed(2)
  yr <- fp_x[, 1] + fp_x[, 2] - fp_x[, 13] + rnorm(240, sd = 0.3)
  reg <- velbrook(fp_x[1:160, ], yr[1:160], lambda = 0.51, min_delta_log_alpha = 1)
  # Held-out cases all called active: most of them have a low probability
  # of that class and fill the bottom right corner, the legend's old place.
  all_active <- fp_test
  all_active$activity[] <- "active"
  cases <- list(
    list(plot = quote(plot(fit, newdata = all_active)), title = "80 held-out cases", hline = 0.5),
    list(plot = quote(plot(fit)), title = "the 160 training cases", hline = 0.5),
    list(plot = quote(plot(fit, newdata = fp_test)), title = "80 held-out cases", hline = 0.5),
    list(plot = quote(plot(multi)), title = "the 160 training cases", hline = NULL),
    list(plot = quote(plot(multi, newdata = fp_x[161:240, ], y = y3[161:240])),
         title = "80 held-out cases", hline = NULL),
    list(plot = quote(plot(reg, newdata = fp_x[161:240, ], y = yr[161:240])),
         title = "80 held-out cases", hline = NULL),
    list(plot = quote(plot(reg)), title = "the 160 training cases", hline = NULL))
  for (k in cases) {
    label <- deparse(k$plot)
    d <- drawn(eval(k$plot))
    expect_match(d$title, k$title, fixed = TRUE, label = label)
    # Two classes: the threshold; more: no line that reads as a boundary.
    expect_identical(d$hline, k$hline, label = label)
    expect_identical(covered(d), 0L, label = label)
  }
  d <- drawn(plot(fit, newdata = all_active))
  expect_identical(d$legend$labels, "0.5: the class threshold")
  # A caller's title stays.
  expect_identical(drawn(plot(fit, newdata = fp_test, main = "mine"))$title, "mine")
})

# A selection as cv.velbrook() returns it, with a hand-made table: enough
# for print and plot.
selection_fixture <- function(select, table, chosen) {
  table$chosen <- seq_len(nrow(table)) == chosen
  structure(list(call = quote(cv.velbrook(x, y)), table = table,
                 lambda.min = table$lambda[chosen], columns = table$columns[chosen],
                 select = select, likelihood = "bernoulli", foldid = rep(1:5, 20),
                 n_features = 64L, average = 1L, control = velbrook_control()),
            class = "cv.velbrook")
}

test_that("plot(cv) is on c, shows every candidate and explains the choice", {
  c_grid <- c(0.25, 0.5, 1, 2, 4, 8)
  base <- data.frame(columns = rep(c("kernel", "both"), each = 6), lambda = 0.5 + c_grid / 64,
                     c = c_grid, stringsAsFactors = FALSE)
  base <- rbind(base, data.frame(columns = "features", lambda = NA, c = NA))
  n <- nrow(base)
  by_cv <- base
  by_cv$log_loss <- c(NA, 0.30, 0.22, 0.25, 0.31, 0.40, 0.35, 0.28, 0.26, NA, 0.33, 0.38, 0.34)
  by_cv$log_loss_se <- rep(0.03, n)
  by_cv$accuracy <- 0.9
  by_cv$vectors <- 5
  by_cv$features <- c(rep(0, 6), rep(9, 6), 12)
  by_cv$degenerate <- ifelse(seq_len(n) %in% c(1L, 6L, 10L), "cycling", "")
  by_cv$limit_hit <- FALSE
  by_cv$failed <- FALSE
  cv <- selection_fixture("cv", by_cv, 3L)
  d <- drawn(plot(cv))
  # The window's x range is the candidates' c, as print shows them.
  expect_equal(d$window[[1L]], range(c_grid))
  expect_identical(covered(d), 0L)
  labels <- d$legend$labels
  expect_true(all(c("kernel", "both", "features (no lambda)", "chosen") %in% labels))
  # Crosses (candidate 6, degenerate but scored) are in the legend; the two
  # unscored ones (degenerate on their first fold) have a note.
  expect_true("degenerate (cannot win)" %in% labels)
  expect_true(any(grepl("not scored (2)", labels, fixed = TRUE)))
  # The unscored candidates are drawn, at the foot of the plot (below every
  # error bar, which reaches 0.19 from 0.22 - 0.03), at their c.
  foot <- d$points[d$points[, 2L] < 0.035, , drop = FALSE]
  expect_identical(nrow(foot), 2L)
  # c = 0.25 and 2 on the log axis of c from 0.25 to 8 (with R's 4% on each side).
  expect_equal(sort(foot[, 1L]), (0.04 + log(c(0.25, 2) / 0.25) / log(32)) / 1.08, tolerance = 1e-9)
  out <- paste(capture.output(print(cv)), collapse = "\n")
  expect_match(out, "12 features", fixed = TRUE)
  expect_match(out, "degenerate: cycling", fixed = TRUE)

  # By the evidence, with cross-validation deciding among the best three:
  # the chosen line is not at the highest evidence, and the plot says why.
  by_ev <- base
  by_ev$log_ml <- c(-30, -22, -18, -16, -17, -25, -28, -21, -19, -20, -24, -29, -26)
  by_ev$log_loss <- NA_real_
  by_ev$log_loss[c(3L, 4L, 5L)] <- c(0.21, 0.25, 0.23)
  by_ev$log_loss_se <- ifelse(is.na(by_ev$log_loss), NA, 0.02)
  by_ev$accuracy <- 0.9
  by_ev$vectors <- 5
  by_ev$features <- by_cv$features
  by_ev$degenerate <- ""
  by_ev$limit_hit <- FALSE
  by_ev$failed <- FALSE
  for (select in c("evidence", "both")) {
    ev <- selection_fixture(select, by_ev, 3L)
    d <- drawn(plot(ev))
    expect_match(d$margin, "5-fold cross-validation chose among the best 3 by evidence",
                 fixed = TRUE, label = select)
    expect_true("ringed: held-out log loss" %in% d$legend$labels, label = select)
    expect_identical(covered(d), 0L, label = select)
  }
  # Without cross-validation the evidence alone decides: no such note.
  alone <- by_ev
  alone$log_loss <- alone$log_loss_se <- alone$accuracy <- NULL
  d <- drawn(plot(selection_fixture("evidence", alone, 4L)))
  expect_null(d$margin)
  expect_identical(covered(d), 0L)
})

test_that("the tidy methods are found once generics is loaded, in either order", {
  skip_if_not_installed("generics")
  rscript <- file.path(R.home("bin"), "Rscript")
  code <- c(
    generics_first = "library(generics); library(velbrook)",
    velbrook_first = "library(velbrook); stopifnot(!isNamespaceLoaded('generics')); library(generics)")
  for (order in names(code)) {
    script <- tempfile(fileext = ".R")
    writeLines(c("suppressPackageStartupMessages({", code[[order]], "})",
                 "fit <- velbrook(as.matrix(fingerprints[, -1]), fingerprints$activity, lambda = 0.525)",
                 "cat(nrow(tidy(fit)), nrow(glance(fit)), nrow(augment(fit)), '\\n')"), script)
    # The library this session loaded velbrook from, whatever the folder.
    out <- system2(rscript, script, stdout = TRUE, stderr = TRUE,
                   env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
    fit <- velbrook(fp_x, fp_y, lambda = fp_lambda)
    expect_identical(trimws(tail(out, 1L)),
                     paste(length(coef(fit)), 1L, 240L), label = order)
  }
})

test_that("tidy, glance and augment follow broom's columns and agree with the fit", {
  skip_if_not_installed("generics")
  fit <- velbrook(activity ~ ., data = fp_train, lambda = fp_lambda)
  y3 <- factor(ifelse(fp_x[, 1] == 1, "c", as.character(fp_y)))
  multi <- velbrook(fp_x[1:160, ], y3[1:160], lambda = fp_lambda)
  set.seed(2)
  yr <- fp_x[, 1] + fp_x[, 2] - fp_x[, 13] + rnorm(240, sd = 0.3)
  reg <- velbrook(fp_x[1:160, ], yr[1:160], lambda = 0.51, min_delta_log_alpha = 1,
                  columns = "both")

  # tidy(): one row per weight, in coef()'s order, typed.
  for (f in list(fit, reg)) {
    td <- generics::tidy(f)
    expect_identical(names(td), c("term", "estimate", "type"))
    expect_identical(td$estimate, unname(coef(f)))
    expect_identical(td$term, names(coef(f)))
    expect_identical(as.vector(table(factor(td$type, c("bias", "relevance vector", "feature")))),
                     c(as.integer(f$bias), length(f$index), length(f$feature_index)))
  }
  td <- generics::tidy(multi)
  expect_identical(names(td), c("y.level", "term", "estimate", "type"))
  w <- coef(multi)
  for (lev in colnames(w))
    expect_identical(td$estimate[td$y.level == lev], unname(w[, lev]))

  # glance(): one row, the fit's own figures.
  for (f in list(fit, multi, reg)) {
    gl <- generics::glance(f)
    expect_identical(nrow(gl), 1L)
    expect_identical(gl$vectors, length(f$index))
    expect_identical(gl$features, length(f$feature_index))
    expect_identical(gl$logLik, as.numeric(logLik(f)))
    expect_identical(gl$df, attr(logLik(f), "df"))
    expect_identical(gl$nobs, f$n_cases)
    expect_identical(gl$sigma, if (identical(f$likelihood, "gaussian")) f$noise_std else NA_real_)
  }

  # augment(): predictions and residuals, on the training cases and on new ones.
  aug <- generics::augment(fit)
  expect_identical(aug$activity, fp_train$activity)
  expect_identical(aug$.pred_class, unname(predict(fit, type = "class")))
  expect_identical(aug$.pred_active, unname(predict(fit, type = "prob")[, "active"]))
  expect_identical(aug$.fitted, aug$.pred_active)
  expect_equal(aug$.resid, unname(residuals(fit, "response")), tolerance = 1e-15)
  new <- generics::augment(fit, newdata = fp_test)
  expect_identical(names(new)[seq_len(ncol(fp_test))], names(fp_test))
  expect_identical(new$.pred_inactive, unname(predict(fit, fp_test, type = "prob")[, "inactive"]))
  # A formula fit reads the response of new cases from them.
  expect_identical(new$.resid, as.double(fp_test$activity == "active") - new$.fitted)
  aug <- generics::augment(fit, data = fp_train)
  expect_equal(as.data.frame(aug[names(fp_train)]), `rownames<-`(fp_train, NULL))
  expect_error(generics::augment(fit, data = fp_test), "'data' has 80 rows but the fit was trained on 160 cases",
               fixed = TRUE)
  # More classes: a probability per class and the class, no single .fitted.
  aug <- generics::augment(multi, newdata = fp_x[161:240, ])
  expect_identical(grep("^[.]", names(aug), value = TRUE),
                   c(".pred_class", paste0(".pred_", levels(y3))))
  expect_equal(rowSums(as.matrix(aug[paste0(".pred_", levels(y3))])), rep(1, 80), tolerance = 1e-12)
  # Regression: fitted values and residuals; none for new cases without a response.
  aug <- generics::augment(reg)
  expect_identical(aug$.fitted, as.vector(predict(reg)))
  expect_equal(aug$.resid, unname(residuals(reg)), tolerance = 1e-15)
  aug <- generics::augment(reg, newdata = fp_x[161:240, ])
  expect_identical(aug$.fitted, as.vector(predict(reg, fp_x[161:240, ])))
  expect_false(".resid" %in% names(aug))
})

test_that("tidy and glance of a selection give its candidates and its choice", {
  skip_if_not_installed("generics")
  set.seed(1)
  cv <- withCallingHandlers(
    cv.velbrook(fp_x[1:160, ], fp_y[1:160], c = c(0.5, 2), nfolds = 3, select = "both",
                columns = c("kernel", "both", "features")),
    velbrook_iteration_limit = function(w) invokeRestart("muffleWarning"))
  td <- generics::tidy(cv)
  tab <- cv$table
  expect_identical(nrow(td), nrow(tab))
  expect_identical(td$estimate, tab$log_loss)
  expect_equal(td$conf.high - td$estimate, td$std.error, tolerance = 1e-14)
  expect_identical(td$log_ml, tab$log_ml)
  expect_identical(td$features, tab$features)
  expect_identical(td$chosen, tab$chosen)
  gl <- generics::glance(cv)
  expect_identical(gl$lambda.min, cv$lambda.min)
  expect_identical(gl$columns, cv$columns)
  expect_identical(gl$estimate, tab$log_loss[tab$chosen])
  expect_identical(gl$nfolds, 3L)
  expect_identical(gl$nobs, 160L)
})
