# Selection criteria. Every choice among fitted candidates, velbrook()'s own
# (the kernel alone or with the features, the default lambda's retries) and
# cv.velbrook()'s (lambda and columns), is a criterion applied to a table of
# candidates with one row each. A criterion is a pure function of that
# table:
#
#   score(tab, ...)  higher is better; NA for a candidate that cannot win
#   needs_folds      whether the table must carry held-out scores (`cv`)
#   ties             "first" or "last": which of equal scores wins
#
# The table's columns that the criteria read: `usable` (the candidate's
# fits ran and none is degenerate, where that matters), `log_ml`, `kept`
# (the columns a fit kept), `cv` (held-out score, lower is better), `sound`
# (a fit whose lambda need not move). A new criterion is a new entry here.

selection_criteria <- list(
  # The log marginal likelihood of the fit on all the cases.
  evidence = list(score = function(tab, ...) tab$log_ml, needs_folds = FALSE, ties = "first"),
  # The same less `penalty` nats for each kept column
  # (bench/decisions.md#evidence-penalty).
  penalised_evidence = list(
    score = function(tab, penalty = 0, ...) tab$log_ml - penalty * tab$kept,
    needs_folds = FALSE, ties = "first"),
  # The held-out score of cross-validation (log loss, or RMS error).
  held_out = list(score = function(tab, ...) -tab$cv, needs_folds = TRUE, ties = "first"),
  # The default lambda's retries: the latest fit whose lambda need not move,
  # else the latest of all.
  sound_lambda = list(score = function(tab, ...) as.double(tab$sound), needs_folds = FALSE,
                      ties = "last"))

check_criterion <- function(name) {
  if (!(is.character(name) && length(name) == 1L && name %in% names(selection_criteria)))
    stop(gettextf("internal: no selection criterion %s", sQuote(name, FALSE)), call. = FALSE)
  selection_criteria[[name]]
}

# The scores of the rows of `tab` by criterion `name`, NA where a candidate
# is unusable or has no score.
criterion_scores <- function(tab, name, ...) {
  crit <- check_criterion(name)
  s <- crit$score(tab, ...)
  usable <- tab$usable %||% rep(TRUE, nrow(tab))
  s[!usable | is.na(s)] <- NA
  s
}

# The row of `tab` that criterion `name` chooses among the usable ones (NA
# when none is), ties broken as the criterion says; `scores` when the
# caller has them already.
choose_row <- function(tab, name, ..., scores = criterion_scores(tab, name, ...)) {
  crit <- check_criterion(name)
  usable <- which(tab$usable %||% rep(TRUE, nrow(tab)))
  if (!length(usable)) return(NA_integer_)
  s <- scores[usable]
  s[is.na(s)] <- -Inf
  best <- which(s == max(s))
  usable[if (crit$ties == "last") best[length(best)] else best[1L]]
}

# Rows ordered best first by criterion `name` among those with a score.
rank_rows <- function(tab, name, ..., scores = criterion_scores(tab, name, ...)) {
  ok <- which(!is.na(scores))
  ok[order(-scores[ok])]
}
