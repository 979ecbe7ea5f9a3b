# Leave-one-set-out choice of a default (DEVELOPMENT.md's rule: a new
# default must win when chosen leave-one-set-out over many data sets).
#
# A candidate rule has one parameter (a threshold on n / p, a kernel target,
# a stopping threshold). `grid` holds, per data set and per value of that
# parameter, the set's score (a mean over its splits): columns `set`,
# `value` and the score column named by `score`. For each set s,
# leave_one_set_out() chooses the value on all the other sets and reports
# the score that value gets on s, beside the score of the current default
# and of the best value for s itself (which no rule can know).
#
# Sets differ in scale (a log loss of 0.02 against 0.6), so a value is
# judged on the other sets by each set's score relative to that set's best
# on the grid: a ratio for a loss that is positive (log loss, RMS;
# `relative = "ratio"`), a difference otherwise (accuracy in points;
# `relative = "difference"`). The value chosen is the one with the best mean
# relative score over the other sets (`aggregate = "median"`: the best
# median, which a few sets with large losses at some values cannot sway);
# of equals, the one nearest the default. Sourced by bench/suite_broad.R; it reads nothing but its
# arguments, so any table of per-set results can be passed to it, e.g. from
# a broad-splits CSV.
leave_one_set_out <- function(grid, score, default, lower_is_better = TRUE,
                              relative = if (lower_is_better) "ratio" else "difference",
                              aggregate = c("mean", "median")) {
  aggregate <- match.arg(aggregate)
  combine <- if (aggregate == "mean") colMeans else function(r) apply(r, 2L, stats::median)
  grid <- grid[is.finite(grid[[score]]), c("set", "value", score)]
  names(grid)[3] <- "score"
  values <- sort(unique(grid$value))
  sets <- unique(grid$set)
  # Each set's scores on the whole grid, as a matrix sets x values.
  m <- matrix(NA_real_, length(sets), length(values), dimnames = list(sets, format(values)))
  m[cbind(match(grid$set, sets), match(grid$value, values))] <- grid$score
  m <- m[stats::complete.cases(m), , drop = FALSE]
  sets <- rownames(m)
  best_of <- if (lower_is_better) min else max
  rel <- t(apply(m, 1L, function(v) {
    b <- best_of(v)
    if (relative == "ratio") v / b else if (lower_is_better) v - b else b - v
  }))
  # rel is a loss for every score: smaller is better.
  d <- match(default, values)
  choose <- function(rows) {
    mean_rel <- combine(rel[rows, , drop = FALSE])
    cand <- which(abs(mean_rel - min(mean_rel)) <= 1e-12)
    cand[which.min(abs(cand - (if (is.na(d)) 0 else d)))]
  }
  per <- lapply(seq_along(sets), function(i) {
    j <- choose(-i)
    own <- if (lower_is_better) which.min(m[i, ]) else which.max(m[i, ])
    data.frame(set = sets[i], chosen = values[j], score = m[i, j],
               `at the default` = if (is.na(d)) NA_real_ else m[i, d],
               `chosen vs default` = if (is.na(d)) NA_real_ else
                 if (relative == "ratio") m[i, j] / m[i, d] else m[i, j] - m[i, d],
               `best for the set` = values[own], `its score` = m[i, own],
               check.names = FALSE, stringsAsFactors = FALSE)
  })
  per <- do.call(rbind, per)
  all_choice <- values[choose(seq_along(sets))]
  at_default <- per[["at the default"]]
  better <- if (lower_is_better) per$score < at_default - 1e-12 else per$score > at_default + 1e-12
  worse <- if (lower_is_better) per$score > at_default + 1e-12 else per$score < at_default - 1e-12
  change <- if (relative == "ratio") sprintf("mean ratio of the held-out set's score, chosen / default: %.4f (geometric %.4f)",
                                             mean(per[["chosen vs default"]]), exp(mean(log(per[["chosen vs default"]]))))
            else sprintf("mean change of the held-out set's score, chosen - default: %+.4f", mean(per[["chosen vs default"]]))
  list(per_set = per, choice_on_all = all_choice,
       summary = c(sprintf("by the %s over the sets: on all %d sets together the rule chooses %s; chosen left out: %s",
                           aggregate, length(sets), format(all_choice),
                           paste(sprintf("%s in %d", names(table(per$chosen)), as.integer(table(per$chosen))), collapse = ", ")),
                   sprintf("left-out choice better than the default on %d sets, worse on %d, the same on %d; %s",
                           sum(better), sum(worse), sum(!better & !worse), change)))
}
