# The workers of a future plan taken for a whole cross-validation: one
# future per worker, whose worker connects back to the session and serves
# the fits (R/workers.R).

# The futures that `run()` makes, and its value.
count_futures <- function(run) {
  counter <- new.env()
  counter$made <- 0L
  suppressMessages(trace(future::futureCall, print = FALSE, where = asNamespace("future"),
                         tracer = bquote(assign("made", get("made", envir = .(counter)) + 1L,
                                                envir = .(counter)))))
  on.exit(suppressMessages(untrace(future::futureCall, where = asNamespace("future"))))
  value <- run()
  list(value = value, futures = counter$made)
}

# future.batchtools runs ps for each future of batchtools' multicore plan,
# and ps hangs under the sanitizers' preloaded runtimes (scripts/sanitize.sh).
ps_runs <- function() !grepl("libasan|libubsan", Sys.getenv("LD_PRELOAD"))

# batchtools' interactive cluster functions with an Rscript of its own for
# each job, which finds the package through R_LIBS, made absolute (the job
# runs in the registry's folder). Its jobs run here, and reach the session at
# 127.0.0.1 (a batch plan's default is this machine's name, which a minimal
# system may not resolve), unless the test sets another host.
custom_batch_plan <- function() {
  old <- Sys.getenv("R_LIBS", unset = NA)
  Sys.setenv(R_LIBS = paste(normalizePath(.libPaths()), collapse = .Platform$path.sep))
  op <- if (is.null(getOption("velbrook.plan_host"))) options(velbrook.plan_host = "127.0.0.1")
  future::plan(future.batchtools::batchtools_custom, workers = 2,
               cluster.functions = batchtools::makeClusterFunctionsInteractive(external = TRUE))
  function() {
    if (is.na(old)) Sys.unsetenv("R_LIBS") else Sys.setenv(R_LIBS = old)
    if (!is.null(op)) options(op)
  }
}

# The plans the tests run on, by name; `usable` FALSE where one cannot run
# here. A batch plan whose submission waits for the job's end (batchtools'
# interactive cluster functions, the job in an Rscript of its own) has its
# jobs submitted from forked copies of the session (`forks`).
plan_cases <- function() {
  batchtools <- requireNamespace("future.batchtools", quietly = TRUE)
  list(
    multisession = list(way = "multisession",
                        plan = function() future::plan(future::multisession, workers = 2)),
    multicore = list(way = "multicore", usable = future::supportsMulticore(),
                     plan = function() future::plan(future::multicore, workers = 2)),
    batchtools_multicore = list(
      way = "batchtools_multicore", usable = batchtools && ps_runs(),
      plan = function() future::plan(future.batchtools::batchtools_multicore, workers = 2)),
    batchtools_custom = list(way = "batchtools_custom", forks = TRUE,
                             usable = batchtools && future::supportsMulticore(),
                             plan = custom_batch_plan))
}

test_that("a plan's workers serve a whole cross-validation, one future each, with the serial result", {
  skip_on_os("windows")
  skip_if_not_installed("future.apply")
  serial <- cv_outcome()
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  # batchtools keeps each job's files under this folder.
  op <- options(future.cache.path = tempfile("registry"))
  on.exit(options(op), add = TRUE)
  cases <- plan_cases()
  for (case in cases) {
    if (isFALSE(case$usable)) next
    restore <- case$plan()
    got <- count_futures(function() cv_outcome())
    expect_same_run(got$value, serial, label = case$way)
    # A batch plan's jobs are submitted from forked copies of the session,
    # which this session does not count.
    expect_identical(got$futures, if (is.null(case$forks)) 2L else 0L,
                     label = paste(case$way, "futures"))
    # Not taken: the fits go to the plan's futures, one per fit or one per
    # chunk, the same result.
    op <- options(velbrook.plan_workers = FALSE)
    not <- count_futures(function() cv_outcome())
    options(op)
    expect_same_run(not$value, serial, label = paste(case$way, "without"))
    expect_gt(not$futures, 2L)
    # The plan is free again: its workers went home when the call ended.
    expect_identical(future::value(future::future(21L)), 21L, label = paste(case$way, "after"))
    future::plan(old)
    if (is.function(restore)) restore()
  }
})

test_that("workers that cannot reach the session leave the fits to the plan's futures", {
  skip_on_os("windows")
  skip_if_not_installed("future.apply")
  serial <- cv_outcome()
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  op <- options(velbrook.plan_host = "no-such-host.invalid", velbrook.plan_connect = 0,
                future.cache.path = tempfile("registry"))
  on.exit(options(op), add = TRUE)
  cases <- plan_cases()[c("multisession", "batchtools_multicore", "batchtools_custom")]
  for (case in cases) {
    if (isFALSE(case$usable)) next
    restore <- case$plan()
    expect_message(got <- cv_outcome(),
                   "could not connect to this session .*options\\(velbrook.plan_host = \\)",
                   label = case$way)
    expect_same_run(got, serial, label = case$way)
    expect_identical(future::value(future::future(22L)), 22L, label = paste(case$way, "after"))
    future::plan(old)
    if (is.function(restore)) restore()
  }
})

test_that("workers that connect after the run has ended are sent home, not left waiting", {
  skip_on_os("windows")
  skip_if_not_installed("future")
  skip_if_not(future::supportsMulticore(), "forked processes are not supported here")
  # Each run is ended as soon as its first worker has connected, so that
  # the others come (on the listening socket their forked processes hold
  # copies of) while the session ends it. A worker left waiting would hold
  # its future, and the end of the run, for ever: in a child process that
  # is stopped after a while, which fails the test instead of hanging it.
  got <- in_child(function(lib) {
    library(velbrook, lib.loc = lib)
    future::plan(future::multicore, workers = 3)
    ended <- vapply(1:5, function(round) {
      served <- velbrook:::start_plan_workers(n = 3L)
      if (is.null(served)) return(FALSE)
      served$stop(TRUE)
      TRUE
    }, logical(1))
    list(ended = ended, after = future::value(future::future(23L)))
  })
  expect_identical(got$ended, rep(TRUE, 5))
  expect_identical(got$after, 23L)
})

test_that("a connection joins only with the run's key, and what a stranger sends is not read", {
  skip_on_os("windows")
  skip_if_not(exists("serverSocket", envir = baseenv()), "no socket server in this R")
  key <- "0123456789abcdef0123456789abcdef"
  server <- NULL
  for (port in 31000L + sample.int(2000L, 20L)) {
    server <- tryCatch(serverSocket(port), error = function(e) NULL, warning = function(w) NULL)
    if (!is.null(server)) break
  }
  skip_if(is.null(server), "no free port")
  on.exit(close(server))
  knock <- function(bytes) {
    con <- socketConnection("127.0.0.1", port, blocking = TRUE, open = "a+b", timeout = 5)
    writeBin(bytes, con)
    con
  }
  cases <- list(
    list(way = "a wrong key", bytes = charToRaw(chartr("0", "1", key)), joins = FALSE),
    # A serialized R object where the key belongs: never unserialized.
    list(way = "an R object", bytes = serialize(list(type = "VALUE", value = 1), NULL), joins = FALSE),
    list(way = "the key cut short", bytes = charToRaw(substr(key, 1, 10)), joins = FALSE),
    list(way = "the key", bytes = charToRaw(key), joins = TRUE))
  for (case in cases) {
    stranger <- knock(case$bytes)
    got <- velbrook:::accept_keyed(server, key, timeout = 1)
    expect_identical(!is.null(got), case$joins, label = case$way)
    if (case$joins) {
      # The accepted connection carries what follows the key.
      writeBin(as.raw(7L), stranger)
      expect_identical(readBin(got, "raw", 1L), as.raw(7L))
      close(got)
    } else {
      # Closed by the session: the stranger reads the end of the stream.
      expect_identical(readBin(stranger, "raw", 1L), raw(0), label = paste(case$way, "closed"))
    }
    close(stranger)
  }
})

test_that("the key and the port leave the session's random numbers as they were", {
  set.seed(5)
  expected <- runif(3)
  set.seed(5)
  velbrook:::random_bytes(48L)
  expect_identical(runif(3), expected)
})
