# Ctrl-C during a parallel run: the interrupt reaches the user, and the
# cluster or plan works on as before. Each scenario runs in a child process
# (helper-interrupt.R), where a worker of the run interrupts the session
# while the other tasks are still being computed.

test_that("an interrupted run on a socket cluster leaves the cluster in step", {
  skip_on_os("windows")
  got <- in_child(function(lib) {
    library(velbrook, lib.loc = lib)
    reference <- interrupt_cv()
    cl <- parallel::makePSOCKcluster(2)
    on.exit(parallel::stopCluster(cl))
    flag <- tempfile()
    parallel::clusterCall(cl, arm_interrupt, Sys.getpid(), flag, tempfile(), lib)
    interrupted <- tryCatch({
      interrupt_cv(cl = cl)
      "no interrupt"
    }, interrupt = function(e) "interrupt")
    list(signalled = dir.exists(flag), interrupted = interrupted,
         alive = tryCatch(parallel::clusterCall(cl, function() "alive"), error = conditionMessage),
         again = interrupt_cv(cl = cl)$table, reference = reference$table)
  })
  expect_true(got$signalled)
  expect_identical(got$interrupted, "interrupt")
  # The workers were still computing: the results they owed were read.
  expect_true(any(grepl("waiting up to", got$log, fixed = TRUE)))
  expect_identical(got$alive, list("alive", "alive"))
  expect_equal(got$again, got$reference, tolerance = run_tolerance)
})

test_that("results left on a cluster by an interrupted call of the user's are read and dropped", {
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  # What an interrupted clusterCall() leaves: results that no one read, two
  # on the first node.
  send_call <- utils::getFromNamespace("sendCall", "parallel")
  for (k in c(1L, 1L, 2L)) send_call(cl[[k]], function() "stale", list())
  # Results of some megabytes, which come in parts.
  big <- function(i) seq_len(2e6) + i
  expect_identical(velbrook:::run_tasks(1:3, big, cl = cl), lapply(1:3, big))
  expect_identical(parallel::clusterCall(cl, function() "alive"), list("alive", "alive"))
})

test_that("a cluster whose workers do not end their tasks in time is stopped, and says so", {
  skip_on_os("windows")
  got <- in_child(function(lib) {
    library(velbrook, lib.loc = lib)
    cl <- parallel::makePSOCKcluster(2)
    pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
    slow <- function(i, master) {
      if (i == 1L) tools::pskill(master, tools::SIGINT)
      Sys.sleep(60)
      i
    }
    interrupted <- tryCatch({
      velbrook:::run_tasks(1:4, slow, master = Sys.getpid(), cl = cl, interrupt_wait = 0.5)
      "no interrupt"
    }, interrupt = function(e) "interrupt")
    plain <- tryCatch(parallel::clusterCall(cl, function() "alive"),
                      error = function(e) "error")
    again <- tryCatch(interrupt_cv(cl = cl), error = function(e) e)
    list(interrupted = interrupted, running = still_running(pids), plain = plain,
         again_class = class(again), again_message = conditionMessage(again))
  })
  expect_identical(got$interrupted, "interrupt")
  expect_true(any(grepl("'cl' was stopped", got$log, fixed = TRUE)))
  # No worker goes on with a task nobody waits for, and no call reads the
  # result of one.
  expect_identical(got$running, integer())
  expect_identical(got$plain, "error")
  expect_true("velbrook_cluster_stopped" %in% got$again_class)
  expect_match(got$again_message, "'cl' .*make the cluster again with parallel::makeCluster\\(\\)")
})

test_that("an interrupted run on a multicore plan ends its forked workers", {
  skip_on_os("windows")
  skip_if_not_installed("future")
  skip_if_not(future::supportsMulticore(), "forked processes are not supported here")
  got <- in_child(function(lib) {
    library(velbrook, lib.loc = lib)
    reference <- interrupt_cv()
    future::plan(future::multicore, workers = 2)
    flag <- tempfile()
    pids <- tempfile()
    # Armed here, the forked workers inherit it.
    arm_interrupt(Sys.getpid(), flag, pids, lib)
    interrupted <- tryCatch({
      interrupt_cv()
      "no interrupt"
    }, interrupt = function(e) "interrupt")
    workers <- as.integer(list.files(pids))
    list(signalled = dir.exists(flag), interrupted = interrupted, workers = workers,
         running = still_running(workers), again = interrupt_cv()$table,
         reference = reference$table)
  })
  expect_true(got$signalled)
  expect_identical(got$interrupted, "interrupt")
  expect_gt(length(got$workers), 0L)
  expect_identical(got$running, integer())
  expect_equal(got$again, got$reference, tolerance = run_tolerance)
})

test_that("a multisession plan runs again after an interrupted run", {
  skip_on_os("windows")
  skip_if_not_installed("future")
  got <- in_child(function(lib) {
    library(velbrook, lib.loc = lib)
    reference <- interrupt_cv()
    future::plan(future::multisession, workers = 2)
    flag <- tempfile()
    # One arming future per worker: the second starts while the first holds
    # its worker.
    arm_here <- function(...) {
      arm_interrupt(...)
      Sys.sleep(1)
      Sys.getpid()
    }
    armed <- lapply(1:2, function(i)
      future::futureCall(arm_here, list(Sys.getpid(), flag, tempfile(), lib)))
    armed <- vapply(armed, future::value, numeric(1))
    interrupted <- tryCatch({
      interrupt_cv()
      "no interrupt"
    }, interrupt = function(e) "interrupt")
    list(armed = armed, signalled = dir.exists(flag), interrupted = interrupted,
         again = tryCatch(interrupt_cv()$table, error = conditionMessage),
         reference = reference$table)
  })
  expect_identical(length(unique(got$armed)), 2L)
  expect_true(got$signalled)
  expect_identical(got$interrupted, "interrupt")
  expect_equal(got$again, got$reference, tolerance = run_tolerance)
})

test_that("future workers find a package loaded from a library off the library paths", {
  skip_on_os("windows")
  skip_if_not_installed("future")
  got <- in_child(function(lib) {
    findable <- nzchar(system.file(package = "velbrook"))
    library(velbrook, lib.loc = lib)
    reference <- interrupt_cv()
    y3 <- factor(ifelse(fingerprints[, 2] == 1, "c", as.character(fingerprints$activity)))
    x <- as.matrix(fingerprints[, -1])
    classes <- velbrook(x, y3, lambda = 0.525)
    future::plan(future::multisession, workers = 2)
    list(findable = findable, spread = interrupt_cv()$table, reference = reference$table,
         classes = classes$weights, classes_spread = velbrook(x, y3, lambda = 0.525)$weights)
  }, lib_on_paths = FALSE)
  skip_if(got$findable, "the package is installed on the default library paths")
  expect_equal(got$spread, got$reference, tolerance = run_tolerance)
  expect_equal(got$classes_spread, got$classes, tolerance = run_tolerance)
})
