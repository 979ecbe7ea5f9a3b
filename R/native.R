# The one place that runs the native training and turns how it ended into R
# conditions.

# Evaluates `expr` with the console diverted into a character vector; with
# `verbose` the text is shown as it is printed as well. Returns the value and
# the console lines.
with_console <- function(expr, verbose) {
  lines <- character()
  con <- textConnection("lines", "w", local = TRUE)
  sink(con, split = verbose)
  on.exit({
    sink()
    close(con)
  })
  value <- expr
  sink()
  close(con)
  on.exit()
  list(value = value, console = lines)
}

# Console lines of a normal run; whatever else a failed run printed is its
# reason.
trace_pattern <- paste(c("^Initialise$", "^Initialising with maximally aligned",
                         "^Initial Alpha = ", "^ *[0-9]+> L = ",
                         "^PM stopping due to back-off limit$"),
                       collapse = "|")

training_error <- function(failure, console) {
  reason <- console[nzchar(console) & !grepl(trace_pattern, console)]
  if (!length(reason)) reason <- failure
  msg <- gettextf("the training run ended without results (%s): %s", failure,
                  paste(trimws(reason), collapse = " "))
  structure(class = c("velbrook_training_error", "error", "condition"),
            list(message = msg, call = NULL, failure = failure,
                 console = console))
}

likelihood_codes <- c(gaussian = 0L, bernoulli = 1L)

# One training run on the N x M double matrix `basis`. Stops with a condition
# of class "velbrook_training_error" (fields `failure` and `console`) when
# the native code writes no results.
train_basis <- function(basis, targets, likelihood, control, verbose) {
  noise_std <- if (likelihood == "gaussian") control$noise_std else 1
  run <- with_console(
    .Call(C_vb_train, basis, as.double(targets),
          as.integer(control$max_iterations), likelihood_codes[[likelihood]],
          as.double(noise_std), as.double(control$min_delta_log_alpha)),
    verbose)
  res <- run$value
  if (!isTRUE(res$ok)) stop(training_error(res$failure, run$console))
  res$console <- run$console
  res
}
