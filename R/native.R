# The one place that runs the native training and turns how it ended into R
# conditions. The run reports its outcome as fields (`ok`, `failure`,
# `message`, ...); nothing here reads the console text back.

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

training_error <- function(failure, message, console) {
  reason <- if (nzchar(message)) message else failure
  velbrook_condition("velbrook_training_error",
                     gettextf("the training run ended without results (%s): %s",
                              failure, reason),
                     failure = failure, console = console, base = "error")
}

# Raises the user's interrupt again as R itself does on Ctrl-C: handlers for
# "interrupt" (tryCatch(interrupt = ), withCallingHandlers) see it, try() and
# error handlers do not, and with no handler taking it the evaluation is
# abandoned back to the top level. The native run consumed the interrupt to
# stop cleanly, so it is signalled here, after every native object is gone.
signal_interrupt <- function() {
  signalCondition(structure(class = c("interrupt", "condition"), list()))
  invokeRestart("abort")
}

# The run's stopping thresholds as the native entry takes them: the change
# of ln alpha, with the gain per case and its patience as its attributes. A
# control made before it had them (or with tolerance 0, or NA where no
# family resolved it) stops as the change of ln alpha alone says.
stopping_rule <- function(control) {
  gain <- control$min_gain_per_case %||% 0
  structure(as.double(control$min_delta_log_alpha),
            min_gain_per_case = if (is.na(gain)) 0 else as.double(gain),
            gain_patience = as.integer(control$gain_patience %||% 3L),
            refresh_every = refresh_every(control),
            candidate_gram = isTRUE(control$candidate_gram),
            own_products = own_products(control$products %||% "blas"),
            case_weights = if (!is.null(control$case_weights)) as.double(control$case_weights))
}

# A Laplace run's actions between full refreshes of its statistics: 1 (every
# action refreshes) for a control made before it had the entry or with NA
# where no family resolved it.
refresh_every <- function(control) {
  k <- control$refresh_every %||% 1L
  if (is.na(k)) 1L else as.integer(k)
}

# Whether a run's products go through the package's own kernels: asked for,
# or "auto" where R uses the reference BLAS, which runs them an order of
# magnitude slower than an optimised BLAS or the own kernels
# (bench/README.md, bench/own_product.sh). R's BLAS cannot change within a
# session, so it is looked up once.
own_products <- function(products) {
  if (products != "auto") return(identical(products, "own"))
  if (is.null(blas_state$reference_blas))
    blas_state$reference_blas <- identical(velbrook_blas()$name, "reference")
  blas_state$reference_blas
}
blas_state <- new.env(parent = emptyenv())

# One training run on the N x M double matrix `basis` under the likelihood
# of native code `code` (a family's `code`), starting from the noise level
# `noise_std` (the Gaussian family's; 1 for others). Stops with a condition
# of class "velbrook_training_error" (fields `failure` and `console`) when
# the native code writes no results, and passes a Ctrl-C on as an interrupt.
# With `in_place` the run scales the columns of `basis` where they are (one
# N x M copy less; the same run): only for a basis that the R API made itself
# and nothing reads afterwards, since every binding of it sees the change.
train_basis <- function(basis, targets, code, noise_std, control, verbose, in_place = FALSE) {
  run <- with_console(
    .Call(if (in_place) C_vb_train_in_place else C_vb_train, basis, as.double(targets),
          as.integer(control$max_iterations), as.integer(code),
          as.double(noise_std), stopping_rule(control)),
    verbose)
  res <- run$value
  if (identical(res$failure, "interrupted")) signal_interrupt()
  if (!isTRUE(res$ok)) stop(training_error(res$failure, res$message, run$console))
  res$console <- run$console
  res
}
