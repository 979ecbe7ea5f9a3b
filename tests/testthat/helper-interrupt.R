# For the tests of interrupted parallel runs. Each scenario runs in a child R
# process, so that the signals, clusters and forked workers it makes cannot
# upset this session, and a scenario that hangs is ended.

# Calls `scenario` (a function that takes the library of this session's copy
# of the package as `lib`, and the arguments `...`) in a child R process and
# returns its value, with the child's console lines as `log`; the helpers
# below are defined there too. The child has
# `lib` first on its library paths, or with `lib_on_paths = FALSE` nowhere
# there (and R_LIBS empty), to load the package with library(lib.loc =).
in_child <- function(scenario, ..., lib_on_paths = TRUE) {
  lib <- dirname(find.package("velbrook"))
  environment(scenario) <- globalenv()
  input <- tempfile(fileext = ".rds")
  output <- tempfile(fileext = ".rds")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(c(input, output, script)))
  helpers <- list(arm_interrupt = arm_interrupt, still_running = still_running,
                  interrupt_cv = interrupt_cv)
  saveRDS(list(scenario = scenario, args = list(lib = lib, ...), helpers = helpers,
               lib_on_paths = lib_on_paths), input)
  writeLines(c(
    sprintf("input <- readRDS(%s)", deparse(input)),
    "if (input$lib_on_paths) .libPaths(c(input$args$lib, .libPaths()))",
    "invisible(list2env(input$helpers, globalenv()))",
    "options(velbrook.blas_message = FALSE, warn = 1)",
    "result <- do.call(input$scenario, input$args)",
    sprintf("saveRDS(result, %s)", deparse(output))), script)
  log <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                                  stdout = TRUE, stderr = TRUE,
                                  env = if (!lib_on_paths) "R_LIBS=", timeout = 300))
  if (!file.exists(output))
    stop("the child R process gave no result:\n", paste(log, collapse = "\n"), call. = FALSE)
  c(readRDS(output), list(log = log))
}

# Replaces the package's training call in the process it runs in by one
# that, in the first process other than `master` to train (a worker; the
# folder `flag` marks that one has), interrupts `master` and then goes on
# computing for a while before it trains, so that the interrupted session
# finds its workers busy. Every process that trains leaves its id in the
# folder `pids`. Sent to workers and to child processes as it is.
arm_interrupt <- function(master, flag, pids, lib) {
  # Read now: as promises they would be read in a forked worker.
  force(master)
  force(flag)
  force(pids)
  .libPaths(c(lib, .libPaths()))
  ns <- asNamespace("velbrook")
  train <- get("train_basis", envir = ns)
  spy <- function(...) {
    if (Sys.getpid() != master) {
      dir.create(pids, showWarnings = FALSE)
      file.create(file.path(pids, Sys.getpid()))
      if (dir.create(flag, showWarnings = FALSE)) {
        tools::pskill(master, tools::SIGINT)
        Sys.sleep(3)
      }
    }
    train(...)
  }
  unlockBinding("train_basis", ns)
  assign("train_basis", spy, envir = ns)
  lockBinding("train_basis", ns)
  Sys.getpid()
}
environment(arm_interrupt) <- globalenv()

# The processes of `pids` still running (a zombie, ended but not yet reaped
# by its parent, runs no more), after giving a signal sent to them time to
# take effect. Read from /proc where there is one: ps hangs under the
# sanitizers' preloaded runtimes (scripts/sanitize.sh), which it would
# inherit.
still_running <- function(pids) {
  running <- function(pid) {
    if (dir.exists("/proc/self")) {
      stat <- suppressWarnings(tryCatch(readLines(file.path("/proc", pid, "stat")),
                                        error = function(e) character()))
      state <- sub("^.*\\) ", "", stat)
      return(length(state) > 0L && !grepl("^[ZX]", state[1L]))
    }
    state <- suppressWarnings(system2("ps", c("-o", "stat=", "-p", pid),
                                      stdout = TRUE, stderr = FALSE, env = "LD_PRELOAD="))
    length(state) > 0L && !grepl("^\\s*Z", state[1L])
  }
  for (i in 1:50) {
    left <- pids[vapply(pids, running, logical(1))]
    if (!length(left)) break
    Sys.sleep(0.1)
  }
  left
}
environment(still_running) <- globalenv()

# The cross-validation of the scenarios: small, six tasks, seeded.
interrupt_cv <- function(...) {
  x <- as.matrix(velbrook::fingerprints[, -1])
  y <- velbrook::fingerprints$activity
  set.seed(4)
  velbrook::cv.velbrook(x, y, c = c(0.5, 2), nfolds = 3, refit = FALSE, select = "cv",
                        columns = "kernel", ...)
}
environment(interrupt_cv) <- globalenv()
