# How parallel tasks are grouped into chunks (the argument 'chunks' of
# cv.velbrook(), options(velbrook.chunks = )), and the progress of tasks and
# of long training runs.

test_that("every grouping of the fits gives the serial results, on clusters and on plans", {
  skip_if_not_installed("future.apply")
  serial <- cv_outcome()
  socket <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(socket))
  relay <- relay_cluster(2)
  on.exit(stop_relay_cluster(relay), add = TRUE)
  cases <- list(
    list(way = "socket cluster", cl = socket, chunks = c("auto", "fit", "worker", "4")),
    list(way = "cluster without sockets", cl = relay, chunks = c("auto", "worker")),
    list(way = "multisession plan", plan = "multisession", chunks = c("auto", "fit", "4", "50")))
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  for (case in cases) {
    if (!is.null(case$plan)) future::plan(future::multisession, workers = 2)
    for (chunks in case$chunks) {
      given <- if (grepl("^[0-9]+$", chunks)) as.numeric(chunks) else chunks
      expect_same_run(cv_outcome(cl = case$cl, chunks = given), serial,
                      label = sprintf("%s, chunks = %s", case$way, chunks))
    }
    future::plan(old)
  }
  # The option groups the classes of a one-against-the-rest fit on a plan.
  y3 <- factor(ifelse(fp_x[, 1] == 1, "c", as.character(fp_y)))
  alone <- velbrook(fp_x, y3, lambda = fp_lambda, columns = "kernel")
  future::plan(future::multisession, workers = 2)
  for (chunks in list("worker", 3)) {
    op <- options(velbrook.chunks = chunks)
    spread <- velbrook(fp_x, y3, lambda = fp_lambda, columns = "kernel")
    options(op)
    expect_same_run(spread[c("weights", "index", "log_ml")], alone[c("weights", "index", "log_ml")],
                    label = sprintf("classes, options(velbrook.chunks = %s)", format(chunks)))
  }
})

test_that("chunks take every task once, dealt in turn", {
  chunk_of <- function(n, chunks, workers) {
    cl <- structure(vector("list", workers), class = c("SOCKcluster", "cluster"))
    velbrook:::task_chunks(n, chunks, cl)
  }
  cases <- list(
    list(n = 7, chunks = "worker", workers = 3, groups = list(c(1, 4, 7), c(2, 5), c(3, 6))),
    list(n = 7, chunks = 2, workers = 3, groups = list(c(1, 5), c(2, 6), c(3, 7), 4)),
    list(n = 3, chunks = "worker", workers = 8, groups = list(1, 2, 3)),
    list(n = 5, chunks = 100, workers = 2, groups = list(1:5)),
    list(n = 4, chunks = "fit", workers = 2, groups = list(1, 2, 3, 4)),
    # On a cluster, "auto" hands out the fits one by one.
    list(n = 4, chunks = "auto", workers = 2, groups = list(1, 2, 3, 4)))
  for (case in cases)
    expect_identical(lapply(chunk_of(case$n, case$chunks, case$workers), as.integer),
                     lapply(case$groups, as.integer),
                     label = sprintf("%d tasks, chunks = %s, %d workers", case$n,
                                     format(case$chunks), case$workers))
  # On a plan, "auto" makes one chunk per worker.
  skip_if_not_installed("future")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old))
  expect_length(velbrook:::task_chunks(9, "auto"), 1L)
})

test_that("chunks other than \"auto\", \"fit\", \"worker\" or a whole number are refused", {
  bad <- list("workers", 0, 1.5, -2, NA, c(1, 2), TRUE, NULL, "")
  for (chunks in bad) {
    expect_error(cv.velbrook(fp_x, fp_y, chunks = chunks),
                 "'chunks' (or options(velbrook.chunks = )) must be", fixed = TRUE,
                 label = deparse(chunks))
  }
  # The option is read where the argument is not given, and before any fit.
  op <- options(velbrook.chunks = "one")
  on.exit(options(op))
  expect_identical(count_native_calls(cv.velbrook(fp_x, fp_y))[["training"]], 0L)
  expect_error(cv.velbrook(fp_x, fp_y), "options(velbrook.chunks = )", fixed = TRUE)
})

test_that("progress steps as the fits end, not when all have", {
  skip_if_not_installed("progressr")
  op <- options(progressr.enable = TRUE)
  on.exit(options(op))
  skip_if_not_installed("future")
  run_waiting <- function(...) {
    flag <- tempfile()
    on.exit(unlink(flag))
    unlist(with_flagging_progress(3, flag, function(progress)
      velbrook:::run_tasks(1:3, wait_for_step, flag = flag, progress = progress, ...)))
  }
  socket <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(socket), add = TRUE)
  relay <- relay_cluster(2)
  on.exit(stop_relay_cluster(relay), add = TRUE)
  expect_identical(run_waiting(), rep(TRUE, 3), label = "serial")
  expect_identical(run_waiting(cl = socket, chunks = "fit"), rep(TRUE, 3), label = "socket cluster")
  expect_identical(run_waiting(cl = relay, chunks = "fit"), rep(TRUE, 3),
                   label = "cluster without sockets")
  # The tasks of one chunk step the progress in the worker, which the plan
  # passes on while the chunk still runs.
  old <- future::plan(future::multisession, workers = 1)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(run_waiting(chunks = "worker"), rep(TRUE, 3), label = "one chunk on a plan")
})

test_that("a long training run reports its iterations, where no tasks count their own", {
  skip_if_not_installed("progressr")
  op <- options(progressr.enable = TRUE)
  on.exit(options(op))
  state <- velbrook:::progress_state
  saved <- mget(c("after", "every"), envir = state)
  on.exit(list2env(saved, envir = state), add = TRUE)
  # Every iteration past the first counts as long.
  state$after <- 0
  state$every <- 0
  record <- function(expr) {
    steps <- list()
    value <- withCallingHandlers(expr, progression = function(p)
      steps[[length(steps) + 1L]] <<- p)
    list(value = value, steps = steps)
  }
  training <- function(steps) Filter(function(p) identical(p$type, "update") &&
                                       grepl("^training: iteration", conditionMessage(p)), steps)
  # One run: a given lambda, one column choice.
  plain <- velbrook(fp_x, fp_y, lambda = fp_lambda, columns = "kernel")
  got <- record(velbrook(fp_x, fp_y, lambda = fp_lambda, columns = "kernel"))
  iterations <- got$value$runs$iterations
  ticks <- training(got$steps)
  expect_gt(length(ticks), 0L)
  # The bar reaches the run's iterations and then finishes.
  expect_identical(sum(vapply(ticks, `[[`, numeric(1), "amount")), as.numeric(iterations))
  expect_identical(conditionMessage(ticks[[length(ticks)]]),
                   sprintf("training: iteration %d", iterations))
  types <- vapply(got$steps, `[[`, character(1), "type")
  expect_identical(types[c(1L, length(types))], c("initiate", "finish"))
  model <- c("weights", "index", "log_ml")
  expect_same_run(got$value[model], plain[model])
  # The classes of a fit and the fits of a cross-validation step their own
  # progress only, and a fit among tasks leaves the session free for the next.
  y3 <- factor(ifelse(fp_x[, 1] == 1, "c", as.character(fp_y)))
  classes <- record(velbrook(fp_x, y3, lambda = fp_lambda, columns = "kernel"))
  expect_length(training(classes$steps), 0L)
  updates <- vapply(classes$steps, function(p) identical(p$type, "update"), logical(1))
  expect_identical(sum(updates), 3L)
  cv <- record(cv.velbrook(fp_x, fp_y, c = c(0.5, 1), nfolds = 2, select = "cv",
                           columns = "kernel", refit = FALSE))
  expect_length(training(cv$steps), 0L)
  expect_false(state$busy)
  expect_null(state$training)
})

test_that("a fit left from its progress handler stops its run and leaves the session as it was", {
  skip_if_not_installed("progressr")
  op <- options(progressr.enable = TRUE)
  on.exit(options(op))
  state <- velbrook:::progress_state
  saved <- mget(c("after", "every"), envir = state)
  on.exit(list2env(saved, envir = state), add = TRUE)
  state$after <- 0
  state$every <- 0
  plain <- velbrook(fp_x, fp_y, lambda = fp_lambda)
  sinks <- sink.number()
  trained <- 0L
  left <- tryCatch(withCallingHandlers(velbrook(fp_x, fp_y, lambda = fp_lambda),
                                       progression = function(p) trained <<- trained + 1L),
                   progression = function(p) "left")
  expect_identical(left, "left")
  expect_identical(trained, 1L)
  expect_identical(sink.number(), sinks)
  expect_false(state$busy)
  expect_null(state$training)
  again <- velbrook(fp_x, fp_y, lambda = fp_lambda)
  expect_identical(again[c("weights", "index", "log_ml")], plain[c("weights", "index", "log_ml")])
})

test_that("steps that run ahead of their results give the serial value, guesses and all", {
  ns <- asNamespace("velbrook")
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  flags <- tempfile()
  dir.create(flags)
  on.exit(unlink(flags, recursive = TRUE), add = TRUE)
  # Task n squares n; with `wait` it first waits (at most 30 s) for task
  # `wait` to start, which only workers running guesses beside it can do.
  square <- function(task, dir) {
    file.create(file.path(dir, task$n))
    seen <- is.null(task$wait)
    if (!seen) for (k in 1:300) {
      if (file.exists(file.path(dir, task$wait))) { seen <- TRUE; break }
      Sys.sleep(0.1)
    }
    list(n = task$n, value = task$n^2, seen = seen, draw = stats::runif(1))
  }
  environment(square) <- globalenv()
  kinds <- list(key = function(fun, task, extra) format(task$n),
                rank = function(fun, task, extra) 0,
                # A square still to come counts as 0.
                pending = function(fun, task) list(n = task$n, value = 0),
                relabel = function(value, fun, task) value)
  # The second step's tasks depend on the first's values: task 11 whatever
  # they are (a right guess), and task 20 + 1 (the guess asks for 20, a
  # wrong one); task 1 ends once both guesses have started beside it.
  steps <- function(runner, settled = function() NULL) {
    a <- runner(list(list(n = 1, wait = 20)), square, dir = flags)
    b <- runner(list(list(n = 11), list(n = 20 + a[[1L]]$value)), square, dir = flags)
    warning("once")
    settled()
    list(a = a, b = b, after = stats::runif(1))
  }
  serial_runner <- function(tasks, fun, ..., seeded = TRUE) {
    seeds <- if (seeded) ns$task_seeds(length(tasks))
    lapply(seq_along(tasks), function(i) ns$with_seed(seeds[[i]], fun(tasks[[i]], ...)))
  }
  collect <- function(expr) {
    said <- character()
    value <- withCallingHandlers(expr, warning = function(w) {
      said <<- c(said, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    list(value = value, said = said)
  }
  set.seed(5)
  ahead <- collect(ns$run_speculative(steps, cl, kinds))
  started <- sort(as.numeric(list.files(flags)))
  unlink(list.files(flags, full.names = TRUE))
  serial_runner_steps <- function() {
    seen <- steps(function(tasks, fun, ...) {
      # Serially task 1 cannot see task 20 start: it is told it has.
      file.create(file.path(flags, 20))
      serial_runner(tasks, fun, ...)
    })
    seen
  }
  set.seed(5)
  serial <- collect(serial_runner_steps())
  expect_true(ahead$value$a[[1L]]$seen)
  # The wrong guess ran, and was left unused.
  expect_identical(started, c(1, 11, 20, 21))
  expect_identical(ahead, serial)
  expect_identical(ahead$said, "once")
  # Nothing is left owing on the cluster: its next call reads its own result.
  expect_identical(parallel::clusterEvalQ(cl, 1L + 1L), list(2L, 2L))
  # An error of the steps, once every fit they ask for is made, is the
  # serial run's, after the warnings that came before it.
  failing <- function(runner, settled) {
    runner(list(list(n = 3)), square, dir = flags)
    warning("before")
    stop("the steps' own error")
  }
  said <- character()
  expect_error(withCallingHandlers(ns$run_speculative(failing, cl, kinds), warning = function(w) {
    said <<- c(said, conditionMessage(w))
    invokeRestart("muffleWarning")
  }), "the steps' own error", fixed = TRUE)
  expect_identical(said, "before")
  expect_identical(parallel::clusterEvalQ(cl, 1L + 1L), list(2L, 2L))
})

test_that("a selection run ahead of its results steps its progress as fits end and ends it full", {
  skip_if_not_installed("progressr")
  op <- options(progressr.enable = TRUE)
  on.exit(options(op))
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  steps <- list()
  set.seed(2)
  withCallingHandlers(
    suppressWarnings(cv.velbrook(fp_x[1:120, ], fp_y[1:120], nfolds = 3, cl = cl)),
    progression = function(p) {
      steps[[length(steps) + 1L]] <<- list(type = p$type, amount = p$amount, total = p$steps)
      invokeRestart("muffleProgression")
    })
  amounts <- vapply(Filter(function(s) s$type == "update", steps), function(s) s$amount, 0)
  # Several steps, each forward, that fill the bar exactly.
  expect_gt(length(amounts), 2L)
  expect_true(all(amounts > 0))
  expect_equal(sum(amounts), 100)
})
