# More than two classes. A classification fit of L > 2 classes is made of
# binary models, in one of two ways (velbrook_control(multiclass =)):
#
#   "rest"   one model per class, trained on every case, the class against
#            the rest; each model's link is the log odds of its class, and
#            the probabilities are the models' probabilities normalised
#            (class_probabilities());
#   "pairs"  one model per pair of classes (i, j), i < j, trained on the
#            cases of those two classes alone; its link is the log odds of
#            class i against class j, r_ij = plogis(link) estimates
#            P(i | i or j), and the class probabilities couple the
#            L (L - 1) / 2 pairwise estimates (couple_pairs()).
#
# Both kinds hold their models as the columns of the same weight matrix on
# one basis (the pairs' models use the candidate columns of every case, but
# only their own cases' rows), so the link, its variance and the moderation
# of predict() are the same computation; only the step from links to class
# probabilities differs, and it is chosen here.

multiclass_methods <- c("auto", "rest", "pairs")

# The method a fit of the prepared `response` uses: NULL for two classes (one
# model) and for regression, else "rest" or "pairs" (the policy's choice for
# "auto", default_multiclass()).
fit_multiclass <- function(response, control) {
  lev <- response$levels
  if (!classifies(response$likelihood) || length(lev) <= 2L) return(NULL)
  method <- control$multiclass %||% "rest"
  if (method == "auto") default_multiclass(length(lev), length(response$y)) else method
}

# The pairs of L classes, in one fixed order: a 2 x P matrix of class
# numbers, first against second (1-2, 1-3, ..., 1-L, 2-3, ...).
class_pairs <- function(L) utils::combn(L, 2L)

# The number of classes of P = L (L - 1) / 2 pairs.
classes_of_pairs <- function(P) as.integer(round((1 + sqrt(1 + 8 * P)) / 2))

pair_labels <- function(levels) {
  pr <- class_pairs(length(levels))
  paste(levels[pr[1L, ]], levels[pr[2L, ]], sep = " vs ")
}

# The labels of a fit's models: its classes (one against the rest), its
# pairs, or NULL for a single model.
model_labels <- function(object) {
  if (ncol(object$weights) == 1L) return(NULL)
  if (identical(object$multiclass, "pairs")) pair_labels(object$levels) else object$levels
}

# The runs of a pairwise fit: for each pair, the rows of its two classes of
# the basis `basis` and the target 1 for the first class. The whole basis is
# left as it is (each run scales a copy of its rows), so that the gathered
# model reads its columns afterwards.
train_pairs <- function(basis, response, family, control, verbose, layout) {
  y <- as.integer(response$y)
  pr <- class_pairs(length(response$levels))
  labels <- pair_labels(response$levels)
  progress <- progress_for(ncol(pr))
  lapply(seq_len(ncol(pr)), function(j) {
    rows <- which(y == pr[1L, j] | y == pr[2L, j])
    if (verbose) cat(gettextf("== pair %s\n", sQuote(labels[j], FALSE)))
    pair_control <- control
    if (!is.null(control$case_weights)) pair_control$case_weights <- control$case_weights[rows]
    run <- train_with_fallback(basis[rows, , drop = FALSE], as.double(y[rows] == pr[1L, j]),
                               family, pair_control, verbose, layout)
    if (!is.null(progress)) progress()
    run
  })
}

# Pairwise coupling of the estimates r_ij = P(i | i or j) into class
# probabilities p (the second method of Wu, Lin and Weng, 2004):
#   minimise  sum_i sum_{j != i} (r_ji p_i - r_ij p_j)^2   subject to  sum p = 1.
# The objective is p' Q p with Q_ii = sum_{j != i} r_ji^2 and
# Q_ij = -r_ji r_ij, so the minimum solves the linear system
#   [Q 1; 1' 0] [p; b] = [0; 1]
# (b the multiplier of the constraint). Q is positive semi-definite, and
# positive definite as long as every r lies strictly inside (0, 1), where
# the solution is non-negative without asking for it; the estimates are
# held inside [1e-7, 1 - 1e-7] for that, and any negative rounding residue
# is cut to 0. `r` holds one row per case, one column per pair in
# class_pairs() order.
couple_pairs <- function(r, L = classes_of_pairs(ncol(r))) {
  pr <- class_pairs(L)
  n <- nrow(r)
  r <- pmin(pmax(r, 1e-7), 1 - 1e-7)
  out <- matrix(0, n, L)
  a <- matrix(0, L + 1L, L + 1L)
  a[L + 1L, seq_len(L)] <- a[seq_len(L), L + 1L] <- 1
  rhs <- c(numeric(L), 1)
  diag_at <- cbind(seq_len(L), seq_len(L))
  off_ij <- t(pr)
  off_ji <- off_ij[, 2:1, drop = FALSE]
  for (i in seq_len(n)) {
    rij <- r[i, ]
    rji <- 1 - rij
    # Q_ii collects r_ji^2 over the pairs that hold i: for a pair (i, j)
    # that is (1 - r_ij)^2 on i's side and r_ij^2 on j's side.
    a[seq_len(L), seq_len(L)] <- 0
    a[diag_at] <- rowsum(c(rji^2, rij^2), c(pr[1L, ], pr[2L, ]), reorder = TRUE)[, 1L]
    a[off_ij] <- a[off_ji] <- -rij * rji
    p <- solve(a, rhs)[seq_len(L)]
    p <- pmax(p, 0)
    out[i, ] <- p / sum(p)
  }
  out
}

# Class probabilities of the links of a fit of more than two classes,
# without a calibration: normalised one-against-the-rest probabilities, or
# the coupled pairwise ones.
multiclass_probabilities <- function(link, multiclass) {
  if (identical(multiclass, "pairs")) {
    p <- couple_pairs(stats::plogis(link))
    dimnames(p) <- list(rownames(link), NULL)
    return(p)
  }
  class_probabilities(link)
}
