# Prediction of many new cases: velbrook's predict() against kernlab's ksvm
# predicting with its own support vectors, on DNA.
#
# Both models are trained on DNA's rows 1-2000 ("n" against the rest):
# velbrook() with its defaults, ksvm with the radial kernel that equals the
# Aitchison-Aitken one on 0/1 data up to a constant (sigma = ln(lambda / (1 -
# lambda)), C = 1). The new cases are 10^5 rows of DNA's test part (rows
# 2001-3186) drawn with replacement, 2 % of their bits flipped, as a 0/1
# matrix and as a data frame of factors. Also: what the checks of the new
# cases cost (the native pass with and without its 0/1 test, and the R-side
# checks before it), and the resident memory predict() adds against the
# kernel matrix of the new cases that it never forms.
source(file.path(Sys.getenv("VELBROOK_BENCH_DIR", "bench"), "common.R"))

reps <- if (bench_quick) 3L else 5L
n_new <- if (bench_quick) 1e5 else 2e5
d <- dna_data()
xtr <- d$x[d$train, ]
ytr <- factor(d$y[d$train])
set.seed(3)
new <- d$x[sample(d$test, n_new, replace = TRUE), ]
flip <- matrix(stats::runif(length(new)) < 0.02, nrow(new))
new[flip] <- 1 - new[flip]
colnames(xtr) <- colnames(new) <- paste0("b", seq_len(ncol(new)))

fit <- velbrook(xtr, ytr)
lambda <- fit$kernel$lambda
sv <- kernlab::ksvm(xtr, ytr, kernel = "rbfdot", kpar = list(sigma = log(lambda / (1 - lambda))),
                    C = 1, scaled = FALSE)

peak_of <- function(expr) {
  ok <- reset_peak()
  before <- status_kb("VmRSS")
  force(expr)
  if (ok) (status_kb("VmHWM") - before) * 1024 else NA
}

# The new cases as a data frame of factors, and a fit on the training cases
# so encoded (the same model: the factors' "0"/"1" levels are the bits).
as_factors <- function(m) as.data.frame(lapply(as.data.frame(m), factor, levels = c("0", "1")))
fit_frame <- velbrook(as_factors(xtr), ytr, lambda = lambda)
no_vectors <- matrix(0, 0, ncol(new))
no_weights <- matrix(0, 0, 1)
pass <- function(cases, checked)
  .Call(velbrook:::C_vb_link, cases, no_vectors, no_weights, lambda, TRUE, checked)

rows <- list()
for (size in unique(c(1e5, n_new))) {
  cases <- new[seq_len(size), , drop = FALSE]
  frame <- as_factors(cases)
  tv <- time_repeats(predict(fit, cases, type = "class"), reps)
  tl <- time_repeats(predict(fit, cases, type = "link"), reps)
  ts <- time_repeats(kernlab::predict(sv, cases), if (bench_quick) 1L else 3L)
  # The checks' own cost: the native pass that checks and packs the cases,
  # against the same pass packing them without the 0/1 test; and the R side
  # before it (the fit's and the input's checks).
  tc <- time_repeats(pass(cases, TRUE), reps)
  tu <- time_repeats(pass(cases, FALSE), reps)
  tr <- time_short({
    velbrook:::check_fit(fit)
    velbrook:::direct_cases(fit, cases)
  }, reps)
  checks <- max(tc$median - tu$median, 0) + tr$median
  tf <- time_repeats(predict(fit_frame, frame, type = "class"), reps)
  te <- time_repeats(velbrook:::apply_encoding(fit_frame$kernel$encoding, frame, "newdata",
                                               check_columns = TRUE), reps)
  encoded <- te$value
  tb <- time_repeats(velbrook:::check_binary(encoded, "newdata"), reps)
  agree <- mean(as.character(tv$value) == as.character(ts$value))
  rows[[length(rows) + 1L]] <- data.frame(
    cases = format(size, big.mark = ",", scientific = FALSE),
    velbrook = fmt_time(tv), link_only = fmt_time(tl), vectors = length(fit$index),
    ksvm = fmt_time(ts), support_vectors = kernlab::nSV(sv), velbrook_vs_ksvm = ratio(tv, ts),
    checks = sprintf("%.1f ms", 1000 * checks),
    checks_share = sprintf("%.3f", checks / tv$median),
    checks_share_link = sprintf("%.3f", checks / tl$median),
    check_pack = fmt_time(tc, "ms"), pack_only = fmt_time(tu, "ms"),
    frame = fmt_time(tf), frame_encoding = sprintf("%.2f", te$median / tf$median),
    frame_checks = sprintf("%.3f", (tb$median + checks) / tf$median),
    class_agreement = sprintf("%.3f", agree))
}
peak <- peak_of(predict(fit, new, type = "class"))
frame_all <- as_factors(new)
peak_frame <- peak_of(predict(fit_frame, frame_all, type = "class"))
kernel_bytes <- as.numeric(n_new) * length(fit$index) * 8
print_table(
  "Prediction of many new cases: velbrook predict() against ksvm's predict() with its support vectors",
  do.call(rbind, rows),
  c("velbrook: predict(type = \"class\") of a 0/1 matrix (two-class probabilities are moderated, so this includes the link's variance); link_only: type = \"link\"",
    "checks: what the 0/1 test adds to the native pass (check_pack minus pack_only, the pass without relevance vectors with and without the test) plus the R-side checks before it; checks_share: against velbrook's time (goal: at most 0.25), checks_share_link: against type = \"link\"",
    "frame: the same cases as a data frame of factors; frame_encoding: share of its time spent encoding them (factor codes to 0/1 columns, checks included); frame_checks: share of the 0/1 check of the encoded cases plus the checks above",
    sprintf("memory predict() adds for %s cases: %.1f MB from a matrix, %.1f MB from a data frame of factors (the cases' kernel against the %d vectors would be %.1f MB; the cases as doubles %.1f MB)",
            format(n_new, big.mark = ","), peak / 2^20, peak_frame / 2^20, length(fit$index),
            kernel_bytes / 2^20, as.numeric(n_new) * ncol(new) * 8 / 2^20)))
