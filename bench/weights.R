# Case and class weights on imbalanced data: unweighted against inverse
# class-frequency weights, for velbrook (class.weights = "inverse"),
# e1071::svm (class.weights =) and glmnet (weights =), on the same
# stratified splits. Scores on the held-out cases: AUC, balanced accuracy
# (the mean of the two classes' recalls, at probability 1/2, or svm's own
# class), and log loss (probabilities clipped at 1e-15).
#
# The set: mlbench's DNA (180 0/1 features), the splice site "ei" against
# the rest, its "ei" cases thinned to 6 % of the cases (seeded), so that a
# model that ignores the rare class is right 94 % of the time. Each repeat
# draws its own thinning and its own stratified two-thirds training part.
#
#   Rscript bench/weights.R [repeats]     (default 3; 1 with VELBROOK_BENCH_QUICK)
source(file.path(Sys.getenv("VELBROOK_BENCH_DIR", "bench"), "common.R"))
suppressPackageStartupMessages({
  library(e1071)
  library(glmnet)
})

args <- commandArgs(trailingOnly = TRUE)
repeats <- if (length(args)) as.integer(args[1]) else if (bench_quick) 1L else 3L
share <- 0.06
n_cases <- as.integer(Sys.getenv("VELBROOK_BENCH_WEIGHTS_N", "1500"))

data("DNA", package = "mlbench", envir = environment())
dna_x <- vapply(DNA[, 1:180], function(f) as.numeric(as.character(f)), numeric(nrow(DNA)))
dimnames(dna_x) <- list(NULL, paste0("V", 1:180))
dna_rare <- DNA$Class == "ei"

# One repeat's data: n cases of which `share` are "ei", and a stratified
# split, two thirds for training.
draw <- function(seed) {
  set.seed(seed)
  pos <- sample(which(dna_rare), round(share * n_cases))
  neg <- sample(which(!dna_rare), n_cases - length(pos))
  rows <- c(pos, neg)
  y <- factor(ifelse(dna_rare[rows], "rare", "other"), levels = c("other", "rare"))
  train <- unlist(lapply(split(seq_along(rows), y), function(i) sample(i, round(2 * length(i) / 3))))
  list(x = dna_x[rows, ], y = y, train = sort(train))
}

# Mann-Whitney AUC of the scores for the rare class.
auc <- function(score, y) {
  r <- rank(score)
  pos <- y == "rare"
  (sum(r[pos]) - sum(pos) * (sum(pos) + 1) / 2) / (sum(pos) * sum(!pos))
}
balanced_accuracy <- function(cls, y) mean(c(mean(cls[y == "rare"] == "rare"),
                                             mean(cls[y == "other"] == "other")))
log_loss <- function(p, y) {
  p <- pmin(pmax(p, 1e-15), 1 - 1e-15)
  -mean(ifelse(y == "rare", log(p), log(1 - p)))
}
scores <- function(p, cls, y) c(auc = auc(p, y), balanced_accuracy = balanced_accuracy(cls, y),
                                log_loss = log_loss(p, y))

# The inverse class frequencies of the training part, the classes' shares of
# the total equal (mean weight 1): what class.weights = "inverse" gives.
inverse_weights <- function(y) {
  counts <- table(y)
  stats::setNames(as.vector(length(y) / (length(counts) * counts)), names(counts))
}

methods <- list(
  velbrook = function(xtr, ytr, xte, weighted) {
    fit <- suppressWarnings(velbrook(xtr, ytr, class.weights = if (weighted) "inverse"))
    p <- predict(fit, xte, type = "response")
    list(p = p, cls = ifelse(p > 0.5, "rare", "other"))
  },
  svm = function(xtr, ytr, xte, weighted) {
    # The radial kernel with e1071's default gamma (1 / features); Platt
    # probabilities by its internal cross-validation.
    fit <- svm(xtr, ytr, probability = TRUE,
               class.weights = if (weighted) inverse_weights(ytr))
    pred <- predict(fit, xte, probability = TRUE)
    list(p = attr(pred, "probabilities")[, "rare"], cls = as.character(pred))
  },
  glmnet = function(xtr, ytr, xte, weighted) {
    w <- if (weighted) unname(inverse_weights(ytr)[as.character(ytr)]) else rep(1, length(ytr))
    fit <- cv.glmnet(xtr, ytr, family = "binomial", weights = w, nfolds = 5)
    p <- drop(predict(fit, xte, s = "lambda.min", type = "response"))
    list(p = p, cls = ifelse(p > 0.5, "rare", "other"))
  })

cat(machine_line(), "\n")
cat(sprintf("DNA, 'ei' against the rest thinned to %.0f %% of %d cases; %d repeat(s), stratified 2/3 split\n\n",
            100 * share, n_cases, repeats))
rows <- list()
for (r in seq_len(repeats)) {
  d <- draw(1000 + r)
  xtr <- d$x[d$train, ]
  ytr <- d$y[d$train]
  xte <- d$x[-d$train, ]
  yte <- d$y[-d$train]
  for (name in names(methods))
    for (weighted in c(FALSE, TRUE)) {
      set.seed(r)
      started <- proc.time()[["elapsed"]]
      out <- methods[[name]](xtr, ytr, xte, weighted)
      seconds <- proc.time()[["elapsed"]] - started
      rows[[length(rows) + 1L]] <- data.frame(
        repeat_ = r, method = name, weights = if (weighted) "inverse" else "none",
        t(scores(out$p, out$cls, yte)), seconds = seconds)
    }
}
all <- do.call(rbind, rows)
write.csv(all, file.path(bench_out, "weights.csv"), row.names = FALSE)
print_table("Every repeat", all)
means <- aggregate(cbind(auc, balanced_accuracy, log_loss, seconds) ~ method + weights, all, mean)
means <- means[order(means$method, means$weights), ]
print_table(sprintf("Means over %d repeat(s)", repeats), means,
            "AUC and balanced accuracy: higher is better; log loss: lower is better")
