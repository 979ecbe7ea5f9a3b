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
#                             cv.velbrook also `lambda`, `c_value` and `fits`, the
#                             grid points that hit it and how many of their
#                             fits did)
#   velbrook_formula_term     a formula term the fit cannot use as written
#                             (field `terms`, the term labels)
#   velbrook_degenerate_model a fit that is unlikely to be what the user wants
#                             (field `cause`, a short code)

velbrook_condition <- function(class, message, ..., base = "warning") {
  structure(class = c(class, if (base == "warning") "velbrook_warning",
                      base, "condition"),
            list(message = message, call = NULL, ...))
}

# Signals a classed warning; `...` become fields of the condition.
velbrook_warning <- function(class, message, ...) {
  warning(velbrook_condition(class, message, ...))
}
