# Prediction of many new cases: velbrook's predict() against kernlab's ksvm
# predicting with its own support vectors, on DNA.
#
# Both models are trained on DNA's rows 1-2000 ("n" against the rest):
# velbrook() with its defaults, ksvm with the radial kernel that equals the
# Aitchison-Aitken one on 0/1 data up to a constant (sigma = ln(lambda / (1 -
# lambda)), C = 1). The new cases are 10^5 rows of DNA's test part (rows
# 2001-3186) drawn with replacement, 2 % of their bits flipped. Also: how
# much of predict() is the check of the new cases (the native pass with no
# relevance vectors does the checks and the packing and nothing else), and
# the resident memory predict() adds against the N x M kernel matrix of the
# new cases that it no longer forms.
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

status_kb <- function(field) {
  l <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", l))
}
peak_of <- function(expr) {
  invisible(gc(FALSE))
  ok <- tryCatch({
    cat("5", file = "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  before <- status_kb("VmRSS")
  force(expr)
  if (ok) (status_kb("VmHWM") - before) * 1024 else NA
}

rows <- list()
for (size in c(1e5, n_new)) {
  cases <- new[seq_len(size), , drop = FALSE]
  tv <- time_repeats(predict(fit, cases, type = "class"), reps)
  ts <- time_repeats(kernlab::predict(sv, cases), if (bench_quick) 1L else 3L)
  no_vectors <- matrix(0, 0, ncol(cases))
  no_weights <- matrix(0, 0, 1)
  tc <- time_repeats(.Call(velbrook:::C_vb_link, cases, no_vectors, no_weights, lambda, TRUE), reps)
  ta <- time_repeats(anyNA(cases), reps)
  agree <- mean(as.character(tv$value) == as.character(ts$value))
  rows[[length(rows) + 1L]] <- data.frame(
    cases = format(size, big.mark = ",", scientific = FALSE),
    velbrook = fmt_time(tv), vectors = length(fit$index), ksvm = fmt_time(ts),
    support_vectors = kernlab::nSV(sv), velbrook_vs_ksvm = ratio(tv, ts),
    checks = fmt_time(tc, "ms"), checks_share = sprintf("%.2f", tc$median / tv$median),
    one_read = fmt_time(ta, "ms"),
    class_agreement = sprintf("%.3f", agree))
}
peak <- peak_of(predict(fit, new, type = "link"))
kernel_bytes <- as.numeric(n_new) * length(fit$index) * 8
print_table(
  "Prediction of many new cases: velbrook predict() against ksvm's predict() with its support vectors",
  do.call(rbind, rows),
  c("checks: the native pass without relevance vectors (check and packing of the new cases alone); one_read: anyNA() of the new cases, one pass over them and the least any check costs",
    sprintf("memory predict() adds for %s cases: %.1f MB (their kernel against the %d vectors would be %.1f MB; the cases themselves %.1f MB)",
            format(n_new, big.mark = ","), peak / 2^20, length(fit$index), kernel_bytes / 2^20,
            as.numeric(n_new) * ncol(new) * 8 / 2^20)))
