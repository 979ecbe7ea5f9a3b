# Five against ten folds for cv.velbrook on DNA's three classes at a few
# hundred cases (where cross-validation selects): stratified random training
# subsets of rows 1-2000, ten draws, held out on rows 2001-3186; the same
# draws and the same velbrook for both. The figures behind the default fold
# count for more than two classes (R/cv.R).
#
#   R_LIBS=build/bench-rlib Rscript bench/folds.R 400
#
# (after `bash bench/run.sh suite` has installed the package there; point
# R_LD_LIBRARY_PATH at OpenBLAS as bench/run.sh does for a faster run).
suppressMessages(library(velbrook)); library(mlbench); data(DNA)
x <- DNA[, 1:180]; y <- DNA$Class
x <- as.data.frame(lapply(x, function(v) factor(v, levels = c("0","1"))))
te <- 2001:3186
ll <- function(p, yy) { p <- pmax(p, 1e-3); p <- p / rowSums(p); mean(-log(p[cbind(seq_along(yy), as.integer(yy))])) }
one <- function(r, n) {
  set.seed(1000 + r)
  tr <- sort(unlist(lapply(split(1:2000, y[1:2000]), function(i) i[sample.int(length(i), round(n * length(i) / 2000))])))
  out <- NULL
  for (k in c(5L, 10L)) {
    # The same random numbers for the folds of both counts.
    set.seed(2000 + r)
    t0 <- proc.time()[[3]]
    f <- suppressWarnings(cv.velbrook(x[tr, ], y[tr], nfolds = k)$fit)
    s <- proc.time()[[3]] - t0
    p <- predict(f, x[te, ], type = "response")
    out <- rbind(out, data.frame(r = r, n = n, k = k, acc = mean(levels(y)[max.col(p)] == y[te]), ll = ll(p, y[te]), s = s))
  }
  out
}
args <- commandArgs(TRUE); n <- if (length(args)) as.integer(args[1]) else 400L
res <- do.call(rbind, parallel::mclapply(1:10, one, n = n, mc.cores = max(1L, min(5L, parallel::detectCores() - 1L))))
print(res, digits = 4)
print(aggregate(cbind(acc, ll, s) ~ k, res, mean), digits = 4)
d <- res$ll[res$k == 10] - res$ll[res$k == 5]; cat("log loss, ten folds less five:", mean(d), "+-", sd(d)/sqrt(length(d)), "\n")
d <- res$acc[res$k == 10] - res$acc[res$k == 5]; cat("accuracy, ten folds less five:", mean(d), "+-", sd(d)/sqrt(length(d)), "\n")
