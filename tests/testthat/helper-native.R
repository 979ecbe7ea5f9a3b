# Direct calls of the native entry points, as any R caller makes them, shared
# by the tests (tests/memcheck/scenarios.R sources this file too).

no_index <- -7L
no_weight <- -123.5

# One .C("initial") call; the console output is captured line by line.
c_initial <- function(basis, targets, max_iterations = 1000L, likelihood = 1L,
                      noise_std = 1, min_delta_log_alpha = 1e-3) {
  basis <- as.matrix(basis)
  m <- ncol(basis)
  console <- utils::capture.output(
    out <- .C("initial", as.double(basis), as.double(targets),
              as.integer(nrow(basis)), as.integer(m), used = rep(no_index, m),
              weights = rep(no_weight, m), as.integer(max_iterations),
              as.integer(likelihood), as.double(noise_std),
              as.double(min_delta_log_alpha), PACKAGE = "velbrook"))
  size <- sum(out$used != no_index)
  list(used = out$used, weights = out$weights, size = size,
       columns = out$used[seq_len(size)], w = out$weights[seq_len(size)],
       console = console)
}

# One run through the .Call entry, its arguments passed as given (no
# coercion, so that malformed ones reach the entry); the console goes into
# the result's `console`.
call_train <- function(basis, targets, max_iterations = 1000L, likelihood = 1L,
                       noise_std = 1, min_delta_log_alpha = 1e-3) {
  console <- utils::capture.output(
    res <- .Call(velbrook:::C_vb_train, basis, targets, max_iterations,
                 likelihood, noise_std, min_delta_log_alpha))
  res$console <- console
  res
}

# The same with the arguments coerced, the reference the R API must
# reproduce.
native_fit <- function(basis, targets, likelihood, max_iterations = 2000L,
                       noise_std = 1, min_delta_log_alpha = 1) {
  call_train(basis, as.double(targets), as.integer(max_iterations),
             as.integer(likelihood), as.double(noise_std),
             as.double(min_delta_log_alpha))
}

c_aakernel <- function(cases, lambda) {
  cases <- as.matrix(cases)
  n <- nrow(cases)
  .C("aakernel", as.double(cases), as.double(lambda), kernel = double(n * n),
     as.integer(n), as.integer(ncol(cases)), PACKAGE = "velbrook")$kernel
}

c_aapredict <- function(new_cases, cases, lambda) {
  new_cases <- as.matrix(new_cases)
  cases <- as.matrix(cases)
  m <- nrow(new_cases)
  n <- nrow(cases)
  out <- .C("aapredict", as.double(new_cases), as.double(cases),
            as.double(lambda), kernel = double(m * n), as.integer(m),
            as.integer(ncol(cases)), as.integer(n), PACKAGE = "velbrook")$kernel
  matrix(out, m, n)
}

# Evaluates `expr` while another process sends this one a SIGINT (a Ctrl-C)
# after `delay` seconds. Returns "interrupt" when an interrupt condition
# reached the caller, otherwise the value; `messages` holds what went to
# R's message stream (where R prints the blank line of an interrupt).
with_ctrl_c <- function(expr, delay = 0.5) {
  messages <- character()
  con <- textConnection("messages", "w", local = TRUE)
  sink(con, type = "message")
  on.exit({
    sink(type = "message")
    close(con)
  })
  # The whole command goes into the background (system() only puts the last
  # one of a list there), so that the signal comes `delay` seconds into expr.
  system(sprintf("sh -c 'sleep %s; kill -INT %d'", delay, Sys.getpid()), wait = FALSE)
  started <- proc.time()[["elapsed"]]
  value <- tryCatch(expr, interrupt = function(i) "interrupt")
  list(value = value, seconds = proc.time()[["elapsed"]] - started,
       messages = messages)
}

# Whether this session runs on Debian's reference BLAS, under which every
# element of a product is summed alone in a fixed order, so that results can
# be compared bit for bit.
reference_blas <- function() {
  blas <- extSoftVersion()[["BLAS"]]
  if (!nzchar(blas)) blas <- sessionInfo()$BLAS
  grepl("/blas/libblas", blas, fixed = TRUE)
}
