# Conditions of the package. Every warning and error that callers may want to
# act on has a class of its own, so that code tests it with inherits() (or a
# tryCatch/withCallingHandlers handler on the class) instead of matching its
# text, which may change.
#
#   velbrook_training_error   error: a training run wrote no results
#                             (fields `failure`, a reason code, and `console`)
#   velbrook_warning          parent class of every warning below
#   velbrook_iteration_limit  a run reached 'max_iterations' before converging
#                             (fields `class_label`, `max_iterations`; from
#                             cv.velbrook also `columns`, `lambda`, `c_value` and `fits`, the
#                             grid points that hit it and how many of their
#                             fits did)
#   velbrook_cluster_stopped  error: the cluster 'cl' was stopped after an
#                             interrupt it could not be drained from; make it
#                             again (parallel::makeCluster)
#   velbrook_cluster_error    error: a worker of 'cl' stopped answering
#   velbrook_degenerate_model a fit that is unlikely to be what the user wants
#                             (field `cause`, a short code: one_basis_function,
#                             one_class, below_majority, interpolation,
#                             cycling; see R/degenerate.R)

velbrook_condition <- function(class, message, ..., base = "warning") {
  structure(class = c(class, if (base == "warning") "velbrook_warning",
                      base, "condition"),
            list(message = message, call = NULL, ...))
}

# Signals a classed warning; `...` become fields of the condition.
velbrook_warning <- function(class, message, ...) {
  warning(velbrook_condition(class, message, ...))
}

# The one place that holds warnings back. warning_log(classes)$hold(expr)
# evaluates `expr` and keeps the warnings of the classes `classes` (all by
# default) instead of showing them; others pass on as they come. What it
# kept stays readable through $warnings() even when `expr` stops with an
# error.
warning_log <- function(classes = "warning") {
  held <- list()
  list(hold = function(expr) withCallingHandlers(expr, warning = function(w) {
         if (!inherits(w, classes)) return()
         held[[length(held) + 1L]] <<- w
         invokeRestart("muffleWarning")
       }),
       warnings = function() held)
}

# The value of `expr` and the warnings held back, which replay_warnings()
# gives again.
hold_warnings <- function(expr, classes = "warning") {
  log <- warning_log(classes)
  value <- log$hold(expr)
  list(value = value, warnings = log$warnings())
}

replay_warnings <- function(held) for (w in held) warning(w)

# What held warnings say of a fit: the causes of its degenerate-model
# warnings, whether it reached the iteration limit, and every message.
held_degenerate <- function(held)
  as.character(unlist(lapply(held, function(w)
    if (inherits(w, "velbrook_degenerate_model")) w$cause)))
held_limit_hit <- function(held)
  any(vapply(held, inherits, logical(1), "velbrook_iteration_limit"))
held_messages <- function(held) vapply(held, conditionMessage, character(1))
