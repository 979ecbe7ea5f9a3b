# Spreading independent pieces of work (the fits of a cross-validation, the
# classes of a one-against-the-rest fit) over a cluster of package parallel
# or over whatever future::plan() the user has set, with progress through
# progressr. Both frameworks are optional: without them the work runs here,
# one piece after the other. The tasks go to the workers in groups
# ("chunks"), each a call on a cluster or a future on a plan.

# One L'Ecuyer-CMRG stream per task, drawn from the session's generator, so
# that set.seed() repeats them and a task gets the same random numbers in
# whichever process and order it runs. Draws one number from the session's
# generator, whatever the number of tasks.
task_seeds <- function(n) {
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1L)
  first <- sample.int(.Machine$integer.max, 1L)
  kinds <- RNGkind()
  state <- get(".Random.seed", envir = globalenv())
  on.exit({
    RNGkind(kinds[1L], kinds[2L], kinds[3L])
    assign(".Random.seed", state, envir = globalenv())
  })
  set.seed(first, kind = "L'Ecuyer-CMRG")
  seed <- get(".Random.seed", envir = globalenv())
  seeds <- vector("list", n)
  for (i in seq_len(n)) {
    seeds[[i]] <- seed
    seed <- parallel::nextRNGStream(seed)
  }
  seeds
}

# Evaluates `expr` with the generator set to `seed`, leaving the session's
# own generator as it was.
with_seed <- function(seed, expr) {
  if (is.null(seed)) return(expr)
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  kinds <- RNGkind()
  if (had) state <- get(".Random.seed", envir = globalenv())
  on.exit({
    RNGkind(kinds[1L], kinds[2L], kinds[3L])
    if (had) assign(".Random.seed", state, envir = globalenv())
    else rm(".Random.seed", envir = globalenv())
  })
  assign(".Random.seed", seed, envir = globalenv())
  expr
}

# A progressr progressor of `steps` steps, or NULL without progressr. It
# reports only where the user asked for progress (progressr::handlers(global
# = TRUE), or progressr::with_progress()), as that framework has it. Tasks
# or classes that count their own progress take it over from the fit they
# belong to: its training runs report no iterations then.
progress_for <- function(steps, envir = parent.frame()) {
  if (!is.null(progress_state$fit)) progress_state$fit$off <- TRUE
  if (steps < 2L || !requireNamespace("progressr", quietly = TRUE)) return(NULL)
  progressr::progressor(steps = steps, envir = envir)
}

# The progress of one fit, which has no tasks to count: a fit on some
# thousands of cases is one training run of minutes under the reference
# BLAS. While velbrook() fits, `progress_state$training` is a function that
# the native run calls (src/host/call_training.cpp) with the number of
# iterations it has begun, at its first iteration and then as often as the
# function asks: `after` seconds later, then every `every` seconds. The
# progressor is made at the first call after that, so that the many short
# fits of a session show nothing. `busy` is TRUE while something else owns
# the progress (tasks, or an enclosing fit).
progress_state <- new.env(parent = emptyenv())
progress_state$busy <- FALSE
progress_state$training <- NULL
progress_state$fit <- NULL
progress_state$after <- 1
progress_state$every <- 0.5

# Opens the progress of a fit of at most `steps` iterations per run; gives
# the function that closes it. The bar stands at the most iterations any run
# of the fit has begun (the retries of a default lambda, the column choices:
# each run starts again at 1) and is finished at the end of the fit, where
# the runs usually stop short of the iteration limit.
open_fit_progress <- function(steps) {
  if (progress_state$busy) return(function() invisible())
  fit <- new.env(parent = emptyenv())
  fit$off <- FALSE
  fit$at <- 0
  fit$progressor <- NULL
  progress_state$busy <- TRUE
  progress_state$fit <- fit
  progress_state$training <- function(iterations) {
    if (fit$off) return(NULL)
    # A run's first iteration: its progress starts later.
    if (iterations <= 1L) return(as.double(progress_state$after))
    if (is.null(fit$progressor)) {
      if (!requireNamespace("progressr", quietly = TRUE)) {
        fit$off <- TRUE
        return(NULL)
      }
      # The run prints into a sink of its own (with_console()); progressr's
      # global handler would sink the console over it while the bar shows,
      # and the run's sink would then end the wrong one.
      old <- options(progressr.delay_stdout = FALSE)
      on.exit(options(old))
      fit$progressor <- progressr::progressor(steps = steps, on_exit = FALSE, envir = fit)
    }
    amount <- max(0, min(iterations, steps) - fit$at)
    fit$at <- fit$at + amount
    fit$progressor(gettextf("training: iteration %d", iterations), amount = amount)
    as.double(progress_state$every)
  }
  function() {
    progress_state$training <- NULL
    progress_state$fit <- NULL
    progress_state$busy <- FALSE
    if (!is.null(fit$progressor)) fit$progressor(type = "finish")
    invisible()
  }
}

# TRUE when the user has set a future::plan() other than the sequential one.
future_plan_set <- function() {
  requireNamespace("future.apply", quietly = TRUE) &&
    !inherits(future::plan(), "sequential")
}


# How run_tasks() groups its tasks when the caller does not say
# (options(velbrook.chunks = ), or the argument 'chunks' of cv.velbrook()).
default_chunks <- function() getOption("velbrook.chunks", "auto")

# "auto", "fit", "worker" or a whole number of tasks per chunk.
check_chunks <- function(chunks, what = "'chunks' (or options(velbrook.chunks = ))") {
  ok <- if (is.character(chunks)) length(chunks) == 1L && chunks %in% c("auto", "fit", "worker")
        else is.numeric(chunks) && length(chunks) == 1L && !is.na(chunks) &&
               chunks >= 1 && chunks == floor(chunks)
  if (!ok)
    stop(gettextf("%s must be \"auto\", \"fit\", \"worker\" or a whole number of fits per chunk",
                  what), call. = FALSE)
  chunks
}

# The tasks 1..n in the groups that go to a worker at once (one call on `cl`,
# one future on the plan), as vectors of task numbers.
#
# A round trip to a worker costs little on a cluster of package parallel
# (the run there hands out one task per free worker and reads each result as
# it comes, so that the progress steps as the fits end), and from some
# milliseconds to seconds on a future plan: a future of a batch scheduler is
# a job of its own, submitted, queued and polled. So "auto" sends the fits
# one by one to `cl`, and to a plan one chunk per worker. The tasks are dealt
# to the chunks in turn, not cut into runs of neighbours: neighbouring tasks
# are the folds of one kernel parameter, which cost alike (peaked kernels
# cost most), and dealing them keeps the chunks of about the same cost.
task_chunks <- function(n, chunks, cl = NULL) {
  if (identical(chunks, "auto")) chunks <- if (is.null(cl)) "worker" else "fit"
  size <- if (identical(chunks, "fit")) 1
          else if (identical(chunks, "worker")) {
            workers <- if (is.null(cl)) future::nbrOfWorkers() else length(cl)
            if (is.finite(workers) && workers >= 1) ceiling(n / workers) else 1
          } else chunks
  groups <- ceiling(n / size)
  unname(split(seq_len(n), (seq_len(n) - 1L) %% groups))
}

# Applies `.f` to every element of `tasks`: on `cl` when given, else on the
# user's future plan, else here. With `seeds` (from task_seeds) every task
# runs on its own stream; without, a task must draw no random numbers (the
# future framework then checks that it draws none). `progress` is stepped
# once per finished task. `.f` must give the same wherever it runs, so that
# the results are those of the serial run whatever `chunks` (check_chunks())
# groups together. `interrupt_wait` is how many seconds an interrupted run
# waits for the workers of `cl` to end their tasks (settle_cluster()).
run_tasks <- function(tasks, .f, ..., cl = NULL, seeds = NULL, progress = NULL,
                      chunks = default_chunks(), interrupt_wait = cluster_interrupt_wait) {
  check_chunks(chunks)
  # The future framework may draw from the session's generator (starting its
  # workers, say); the state is put back, so that the session's random
  # numbers go on alike whichever way the tasks ran.
  if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
    state <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", state, envir = globalenv()))
  }
  # A fit among the tasks reports no progress of its own.
  busy <- progress_state$busy
  progress_state$busy <- TRUE
  on.exit(progress_state$busy <- busy, add = TRUE)
  n <- length(tasks)
  if (!is.null(cl) || future_plan_set()) {
    if (!is.null(cl)) check_cluster(cl)
    idx <- task_chunks(n, chunks, cl)
    groups <- lapply(idx, function(chunk)
      lapply(chunk, function(i) list(task = tasks[[i]], seed = seeds[[i]])))
    values <- if (!is.null(cl))
                run_on_cluster(cl, groups, .f, ..., progress = progress,
                               interrupt_wait = interrupt_wait)
              else run_on_plan(groups, .f, ..., progress = progress)
    out <- vector("list", n)
    out[unlist(idx)] <- unlist(values, recursive = FALSE)
    return(out)
  }
  lapply(seq_along(tasks), function(i)
    with_seed(seeds[[i]], run_one(tasks[[i]], .f, progress, ...)))
}

run_one <- function(task, .f, progress, ...) {
  value <- .f(task, ...)
  if (!is.null(progress)) progress()
  value
}

# The tasks of one chunk (list(task, seed) each), one after the other, each
# on its own stream; `progress` (where the chunk runs on a future, which
# passes the steps on) is stepped after each. The fits among the tasks
# report no progress of their own.
run_chunk <- function(chunk, .f, progress, ...) {
  busy <- progress_state$busy
  progress_state$busy <- TRUE
  on.exit(progress_state$busy <- busy)
  lapply(chunk, function(item) with_seed(item$seed, run_one(item$task, .f, progress, ...)))
}

parallel_function <- function(name) utils::getFromNamespace(name, "parallel")

# The folder of the library this session loaded the package from.
package_library <- function() dirname(getNamespaceInfo("velbrook", "path"))


## Tasks on a cluster of package parallel
#
# A node of a cluster is one stream of calls and results. A result that no
# one reads is read by the next call on that node, which takes it for its
# own (an old fold's result, or half a message: "unknown input format"); so
# Ctrl-C in parallel::clusterApplyLB() leaves the cluster out of step. Here
# the calls are sent and the results read by this package instead, on the
# nodes' sockets:
# - every call carries a tag that its result brings back, and a result is
#   taken only by the call that asked for it (one of another tag, left by an
#   earlier interrupted call, is read and dropped);
# - results are read into a buffer that an interrupt leaves whole
#   (channel_receive()), and interrupts are held back (guarded_io()) except
#   while waiting for a result and just before a call is written, so that
#   the record of what each node owes matches its stream. An interrupt that
#   comes while a call is being written cuts it (R lets it through while it
#   waits on the socket); the record notes it;
# - an interrupted run reads the results still owed before it lets the
#   interrupt go on: it waits for the workers to end the tasks they are
#   computing, which cannot be stopped without ending the workers. The wait
#   has a bound (a fold may take minutes) and a second interrupt ends it;
#   then the cluster is stopped, its workers ended where they run here, so
#   that no later call, velbrook's or the user's, can read an old result,
#   and a later velbrook call on it says to make the cluster again. So is a
#   cluster one of whose calls was cut.
# Clusters whose nodes have no socket (e.g. MPI) go through clusterApplyLB()
# as they are.

cluster_interrupt_wait <- 30

# Tags of the calls made, and the connections of clusters given up after an
# interrupt (keys from the connections' session-unique ids, which a
# connection opened later never shares even when it takes the same number).
cluster_state <- new.env(parent = emptyenv())
cluster_state$calls <- 0
cluster_state$stopped <- character()

new_call_tag <- function(what) {
  cluster_state$calls <- cluster_state$calls + 1
  sprintf("velbrook:%d:%.0f:%s", Sys.getpid(), cluster_state$calls, what)
}

connection_key <- function(con) paste(format(attr(con, "conn_id")), as.integer(con))

# Whether the nodes of `cl` can be read as channel_read() does (R's
# socketTimeout() came in R 4.0.0).
socket_cluster <- function(cl)
  getRversion() >= "4.0.0" && length(cl) > 0L &&
    all(vapply(cl, function(node) inherits(node$con, "sockconn"), logical(1)))

# Runs the chunks `chunks` (lists of list(task, seed)) on `cl`, one chunk per
# free worker, and gives their values in order.
run_on_cluster <- function(cl, chunks, .f, ..., progress, interrupt_wait) {
  check_cluster(cl)
  n <- length(chunks)
  args <- function(i) c(list(chunks[[i]], .f = .f, progress = NULL), list(...))
  # The workers cannot step this session's progress: it is stepped as the
  # results come back, by the tasks of each.
  step <- function(i) if (!is.null(progress)) progress(amount = length(chunks[[i]]))
  if (!socket_cluster(cl)) {
    prepare_cluster(cl)
    return(apply_balanced(cl, n, run_chunk, args, step))
  }
  ch <- cluster_channel(cl)
  finished <- FALSE
  on.exit(if (!finished) settle_cluster(ch, interrupt_wait))
  prepare_cluster(cl, ch)
  run <- new_call_tag("task")
  values <- vector("list", n)
  chunk_of <- integer(length(cl))
  nxt <- 1L
  left <- n
  while (left > 0L) {
    for (k in which(is.na(ch$owed))) {
      if (nxt > n) break
      channel_send(ch, k, run_chunk, args(nxt), paste(run, nxt))
      chunk_of[k] <- nxt
      nxt <- nxt + 1L
    }
    for (got in channel_receive(ch)) {
      values[chunk_of[got$node]] <- list(got$value)
      left <- left - 1L
      step(chunk_of[got$node])
    }
  }
  finished <- TRUE
  parallel_function("checkForRemoteErrors")(values)
}

# Calls fun(args(i)) for i in 1..n on a cluster whose nodes are no sockets
# (MPI, say), through the node methods of package parallel: what
# parallel::clusterApplyLB() does, a call to each free worker, with
# `step(i)` as the result of call i comes back rather than once all have.
apply_balanced <- function(cl, n, fun, args, step) {
  send_call <- parallel_function("sendCall")
  receive <- parallel_function("recvOneResult")
  values <- vector("list", n)
  if (!n) return(values)
  first <- min(n, length(cl))
  for (i in seq_len(first)) send_call(cl[[i]], fun, args(i), tag = i)
  for (done in seq_len(n)) {
    got <- receive(cl)
    if (first + done <= n) send_call(cl[[got$node]], fun, args(first + done), tag = first + done)
    values[got$tag] <- list(got$value)
    step(got$tag)
  }
  parallel_function("checkForRemoteErrors")(values)
}

# The calls in flight on the socket nodes of `cl`: `owed[k]` is the tag of
# the result node k owes (NA when it owes none), `cut[k]` TRUE once a message
# to it may have been cut (an interrupt or an error while it went),
# `inbox[[k]]` the bytes come from it and not yet read as a whole message
# (`size[k]` of them; `tried[k]`: how many there were when they were last
# found too few), `workers[[k]]` its process id and host once known.
cluster_channel <- function(cl) {
  ch <- new.env(parent = emptyenv())
  ch$cl <- cl
  ch$cons <- lapply(cl, `[[`, "con")
  ch$owed <- rep(NA_character_, length(cl))
  ch$cut <- rep(FALSE, length(cl))
  ch$inbox <- vector("list", length(cl))
  ch$size <- numeric(length(cl))
  ch$tried <- numeric(length(cl))
  ch$workers <- vector("list", length(cl))
  ch
}

# Runs `io`, an exchange with a worker, under interrupts held back. R lets
# an interrupt through wherever it waits on a socket or a child, held back
# or not; so one that came before is let through first, where it cuts
# nothing, and `cut()` notes one that comes during `io`.
guarded_io <- function(io, cut) suspendInterrupts({
  allowInterrupts(Sys.sleep(0))
  withCallingHandlers(io, interrupt = function(e) cut())
})

# A call is written as package parallel writes it. The write waits while the
# worker reads, and an interrupt then cuts the message (rare: the worker is
# idle and reads at once).
channel_send <- function(ch, k, fun, args, tag) suspendInterrupts({
  guarded_io(
    tryCatch(parallel_function("sendCall")(ch$cl[[k]], fun, args, tag = tag),
             error = function(e) {
               ch$cut[k] <- TRUE
               stop(lost_worker_error(k, conditionMessage(e)))
             }),
    function() ch$cut[k] <- TRUE)
  ch$owed[k] <- tag
})

# Waits (at most `timeout` seconds; NULL: as long as it takes) until nodes
# that owe a result have sent something, and reads it. Gives the owed results
# that came whole, as list(node, value).
#
# A result is not read with unserialize() on the socket, which would wait
# for the rest of a message that comes in parts (as they do, the worker's
# writes being held back by TCP), and an interrupt in that wait would lose
# the part read. The bytes are read without waiting (channel_read()) into
# the node's inbox, which an interrupt leaves whole, and a message is read
# from the inbox once all of it has come; the waits are in socketSelect()
# only, where an interrupt takes nothing.
channel_receive <- function(ch, timeout = NULL) {
  k <- which(!is.na(ch$owed) & !ch$cut)
  if (!length(k)) return(list())
  # A message is looked for whenever bytes come, except in a large inbox
  # (a large message still coming), where that waits until the bytes have
  # doubled or no more have come for a moment.
  later <- ch$size[k] > ch$tried[k]
  ready <- socketSelect(ch$cons[k], timeout = if (any(later)) min(c(timeout, 0.05)) else timeout)
  suspendInterrupts({
    got <- list()
    for (i in seq_along(k)) {
      j <- k[i]
      if (ready[i]) {
        if (!channel_read(ch, j)) {
          ch$cut[j] <- TRUE
          stop(lost_worker_error(j, "its connection was closed"))
        }
        if (ch$size[j] > 1e6 && ch$size[j] < 2 * ch$tried[j]) next
      } else if (!(ch$size[j] > ch$tried[j])) next
      for (msg in channel_messages(ch, j))
        if (is.list(msg) && identical(msg$tag, ch$owed[j])) {
          ch$owed[j] <- NA_character_
          got[[length(got) + 1L]] <- list(node = j, value = msg$value)
        }
    }
    got
  })
}

# Reads into node k's inbox what it has sent, without waiting: with a zero
# timeout on the socket R reads only what has come. Gives the number of
# bytes read.
channel_read <- function(ch, k) {
  con <- ch$cons[[k]]
  suspendInterrupts({
    timeout <- socketTimeout(con, 0)
    on.exit(socketTimeout(con, timeout))
    read <- 0
    repeat {
      chunk <- readBin(con, "raw", 1048576L)
      if (!length(chunk)) break
      ch$inbox[[k]] <- c(ch$inbox[[k]], list(chunk))
      read <- read + length(chunk)
    }
    ch$size[k] <- ch$size[k] + read
    read
  })
}

# Takes the whole messages at the front of node k's inbox, leaving a message
# that has not come whole yet.
channel_messages <- function(ch, k) {
  buffer <- unlist(ch$inbox[[k]], use.names = FALSE)
  messages <- list()
  while (length(buffer)) {
    input <- rawConnection(buffer)
    msg <- tryCatch(list(unserialize(input)), error = function(e) NULL)
    used <- seek(input)
    close(input)
    if (is.null(msg) || used < 1) break
    messages <- c(messages, msg)
    buffer <- if (used < length(buffer)) buffer[(used + 1):length(buffer)] else raw(0)
  }
  ch$inbox[k] <- list(if (length(buffer)) list(buffer))
  ch$size[k] <- length(buffer)
  ch$tried[k] <- length(buffer)
  messages
}

lost_worker_error <- function(k, why)
  velbrook_condition("velbrook_cluster_error", gettextf(
    "worker %d of 'cl' stopped answering (%s): make the cluster again with parallel::makeCluster()",
    k, why), base = "error")

# Run when a run on `cl` ends without its results (an interrupt, an error):
# reads the results still owed, for at most `wait` seconds, else gives the
# cluster up.
settle_cluster <- function(ch, wait) {
  if (all(is.na(ch$owed)) && !any(ch$cut)) return(invisible())
  tryCatch(if (!any(ch$cut)) {
    message(gettextf(paste0(
      "velbrook: waiting up to %s s for the workers of 'cl' to end the %d task(s) they are ",
      "computing, so that 'cl' stays usable (interrupt again to stop waiting and stop 'cl')"),
      format(wait), sum(!is.na(ch$owed))))
    end <- proc.time()[["elapsed"]] + wait
    while (any(!is.na(ch$owed)) && !any(ch$cut) && (left <- end - proc.time()[["elapsed"]]) > 0)
      channel_receive(ch, left)
  }, interrupt = function(e) NULL, error = function(e) NULL)
  if (any(!is.na(ch$owed)) || any(ch$cut)) give_up_cluster(ch)
}

# Stops every worker of `cl`: an idle one is asked to end; one that still
# owes a result, or whose stream was cut, is ended when it runs on this
# machine, and its connection closed otherwise, so that nothing more is
# read from it. The cluster is remembered as stopped first, for
# prepare_cluster() to say so whatever comes in between.
give_up_cluster <- function(ch) {
  cluster_state$stopped <- union(cluster_state$stopped,
                                 vapply(ch$cons, connection_key, character(1)))
  here <- Sys.info()[["nodename"]]
  for (k in seq_along(ch$cl)) suspendInterrupts({
    w <- ch$workers[[k]]
    if (is.na(ch$owed[k]) && !ch$cut[k]) {
      try(parallel_function("stopNode")(ch$cl[[k]]), silent = TRUE)
    } else if (is.list(w) && identical(w$host, here) && is.numeric(w$pid)) {
      tools::pskill(w$pid, tools::SIGTERM)
    } else {
      try(close(ch$cons[[k]]), silent = TRUE)
    }
  })
  message(if (any(ch$cut))
            "velbrook: a message to or from a worker of 'cl' was cut off, and 'cl' was stopped"
          else
            "velbrook: 'cl' was stopped, so that no later call reads the results of its tasks",
          "; make the cluster again with parallel::makeCluster()")
}

check_cluster <- function(cl) {
  if (!requireNamespace("parallel", quietly = TRUE))
    stop("'cl' needs the package 'parallel'", call. = FALSE)
  if (!inherits(cl, "cluster"))
    stop("'cl' must be a cluster made by package parallel, e.g. parallel::makeCluster(2)",
         call. = FALSE)
}

# Makes sure that every worker of `cl` can load this package, trying the
# library this session loaded it from when a worker's own paths lack it. On
# a socket cluster (channel `ch`) this first call also reads whatever an
# earlier interrupted call left in the nodes (its tag comes back last), and
# learns the workers' process ids.
prepare_cluster <- function(cl, ch = NULL) {
  check_cluster(cl)
  load_here <- function(lib) {
    if (!requireNamespace("velbrook", quietly = TRUE)) {
      .libPaths(c(lib, .libPaths()))
      requireNamespace("velbrook", quietly = TRUE)
    }
    list(ok = requireNamespace("velbrook", quietly = TRUE), pid = Sys.getpid(),
         host = Sys.info()[["nodename"]])
  }
  # Sent to the workers without this package's environment, which they
  # cannot load yet.
  environment(load_here) <- globalenv()
  lib <- package_library()
  if (is.null(ch)) {
    ch <- list(workers = parallel::clusterCall(cl, load_here, lib))
  } else {
    if (any(vapply(ch$cons, connection_key, character(1)) %in% cluster_state$stopped))
      stop(velbrook_condition("velbrook_cluster_stopped", paste0(
        "'cl' was stopped when a run on it was interrupted: make the cluster again with ",
        "parallel::makeCluster()"), base = "error"))
    tag <- new_call_tag("load")
    for (k in seq_along(cl)) channel_send(ch, k, load_here, list(lib), tag)
    while (any(!is.na(ch$owed)))
      for (got in channel_receive(ch)) ch$workers[[got$node]] <- got$value
  }
  ok <- vapply(ch$workers, function(w) is.list(w) && isTRUE(w$ok), logical(1))
  if (!all(ok))
    stop("package 'velbrook' cannot be loaded on every worker of 'cl': install it there",
         call. = FALSE)
}


## Tasks on the user's future plan
#
# One future per chunk (task_chunks()), started as workers come free; the
# tasks of a chunk step the progress in the worker, which the framework
# passes on as they do where its backend can (multisession, cluster), else
# when the future ends (a batch job). The futures are made, started and
# collected here rather than by future.apply, for the same reason as on a
# cluster: the future framework's own exchanges with a worker (it sends the
# globals one call at a time and reads each answer) must not be cut by an
# interrupt, or the worker's next answer goes to the wrong question
# ("Unexpected result (of class 'NULL' != 'FutureResult')").
# So a future is started and read under guarded_io(), the framework is
# asked whether a future has ended without waiting, and the waits between
# rounds of polling are where an interrupt gets through. After an interrupt
# the futures still running on other processes are left to the framework,
# which reads their results before it gives their workers new ones. Forked
# (multicore) workers are this session's children and are ended, since
# their results would be thrown away (future 1.31 can neither cancel nor
# interrupt a future). Should an interrupt have cut an exchange all the
# same, the workers of a multisession plan are started again.
run_on_plan <- function(chunks, .f, ..., progress) {
  n <- length(chunks)
  lib <- package_library()
  # A worker that is a fresh R process finds the package on the library
  # paths that the plan gave it, this session's .libPaths() when the plan
  # was set. A package loaded from another library (library(velbrook,
  # lib.loc = L)) goes with the library's path, as on a cluster: the call is
  # serialized here and read in the worker after it has added the library,
  # since reading this package's functions loads the package.
  carry_library <- !library_on_paths(lib)
  # Each task of a chunk sets its own stream and puts the worker's generator
  # back as it was (with_seed()), so the future takes no seed: the framework
  # then checks that nothing else draws random numbers.
  make_future <- function(i) {
    args <- c(list(chunks[[i]], .f, progress), list(...))
    if (carry_library)
      future::futureCall(run_from_library, args = list(lib, serialize(list(run_chunk, args), NULL)),
                         seed = FALSE, lazy = TRUE)
    else future::futureCall(run_chunk, args = args, seed = FALSE, lazy = TRUE,
                            packages = "velbrook")
  }
  # resolved() without waiting: its waits would let an interrupt through
  # after a future has started and before it is counted here.
  old_options <- options(future.cluster.resolved.timeout = 0,
                         future.multicore.resolved.timeout = 0)
  on.exit(options(old_options))
  forked_before <- fork_children()
  values <- vector("list", n)
  running <- list()
  waiting <- NULL
  cut <- FALSE
  mark_cut <- function() cut <<- TRUE
  nxt <- 1L
  left <- n
  finished <- FALSE
  on.exit(if (!finished) abandon_futures(c(running, list(waiting)), forked_before, cut),
          add = TRUE)
  while (left > 0L) {
    moved <- FALSE
    while (nxt <= n) {
      if (is.null(waiting)) waiting <- make_future(nxt)
      if (!guarded_io(start_future(waiting, others = length(running) > 0L), mark_cut)) break
      running[[as.character(nxt)]] <- waiting
      waiting <- NULL
      nxt <- nxt + 1L
      moved <- TRUE
    }
    for (key in names(running)) suspendInterrupts({
      f <- running[[key]]
      if (guarded_io(future::resolved(f), mark_cut)) {
        values[as.integer(key)] <- list(guarded_io(future::value(f), mark_cut))
        running[[key]] <- NULL
        left <- left - 1L
        moved <- TRUE
      }
    })
    if (!moved) Sys.sleep(0.005)
  }
  finished <- TRUE
  values
}

library_on_paths <- function(lib)
  normalizePath(lib, mustWork = FALSE) %in% normalizePath(.libPaths(), mustWork = FALSE)

# The task of run_on_plan() in a worker that may lack this package's library
# on its paths; sent without this package's environment.
run_from_library <- function(lib, call) {
  if (!requireNamespace("velbrook", quietly = TRUE)) {
    .libPaths(c(lib, .libPaths()))
    if (!requireNamespace("velbrook", quietly = TRUE))
      stop(sprintf(paste0(
        "package 'velbrook' cannot be loaded on a worker of the future plan (this session ",
        "loaded it from %s): install it there, or give the workers its library (R_LIBS, ",
        ".libPaths()) before setting the plan"), lib), call. = FALSE)
  }
  call <- unserialize(call)
  do.call(call[[1L]], call[[2L]])
}
environment(run_from_library) <- globalenv()

# Starts the future `f` when a worker is free; FALSE when it has to wait for
# `others` (futures of this run) to end. resolved() starts a cluster or
# multicore future once a worker is free (a cluster future first reads
# whatever has ended on the workers, also futures left by an interrupted
# run), and any other kind at once.
start_future <- function(f, others) {
  future::resolved(f)
  if (!identical(f$state, "created")) return(TRUE)
  if (others || inherits(f, "ClusterFuture")) return(FALSE)
  future::run(f)
  TRUE
}

# The process ids of this session's forked children (package parallel's).
fork_children <- function()
  vapply(parallel_function("children")(), function(p) as.numeric(p$pid), numeric(1))

# Run when run_on_plan() ends without its results. Ends the forked workers
# that came during the run (every one computes a future of the run, or is
# about to), and has the framework collect their futures, so that it counts
# their cores free. `cut`: an interrupt came during an exchange with a
# worker of another process, whose stream may now be out of step.
abandon_futures <- function(futures, forked_before, cut) {
  forked <- setdiff(fork_children(), forked_before)
  if (length(forked)) {
    tools::pskill(forked, tools::SIGTERM)
    # Each ended worker "did not deliver a result", as package parallel warns.
    tryCatch(suspendInterrupts(suppressWarnings(future::resetWorkers(future::plan()))),
             error = function(e) NULL)
  }
  other <- Filter(function(f) inherits(f, "ClusterFuture"), futures)
  if (cut && length(other)) {
    strategy <- future::plan()
    if (inherits(strategy, "multisession")) {
      message("velbrook: an interrupt came while a task went to or from a worker of the ",
              "future plan; its workers are started again")
      tryCatch(future::plan(strategy), error = function(e)
        message("velbrook: the workers could not be started again (", conditionMessage(e),
                "): set the plan again"))
    } else {
      message("velbrook: an interrupt came while a task went to or from a worker of the ",
              "future plan, which may now be out of step: make its cluster again and set ",
              "the plan again")
    }
  }
  invisible()
}


## Steps that run ahead of their results (cv.velbrook() on a cluster or a plan)
#
# A model selection is a chain of steps, each waiting for the fits of the
# one before: the grid extends where its best point sits at an edge, the
# best "both" candidate gives the kernel subset, the best few are
# cross-validated. A few of its fits take far longer than the others (a
# peaked kernel, a run to the iteration limit), so run step by step the
# workers idle while the last fit of a step runs. Here the steps,
# `steps(runner, settled)`, run again from the start whenever fits end, on
# the fits made so far (`runner` gives a made fit's result, without running
# it; `settled()` marks where the rest is work of the session, which a
# guess leaves undone). The fits lacking at the first call of `runner` that
# lacks some are what the selection needs now, and go to the free workers
# first. Past that
# call the steps go on with the fits still to come taken as failed
# (`kinds$pending`), and the fits they then ask for go to workers that
# would otherwise idle, as a guess of what comes next; when the selection
# takes another path, a guess costs only its worker's time. The run that
# finds every fit it asks for made reads real results only, with the
# session's generator as it was at the start, so it is the serial run and
# its value is the serial value; warnings are held back in the runs before
# it. The fits draw no random numbers: a fit made as a guess, on the stream
# of its guess, is the fit the selection would have made on its own. An
# interrupt or an error ends the run as in run_on_cluster() and
# run_on_plan(): the results owed are read, or the workers given up.
#
# `kinds` (selection_tasks in R/select.R) names a fit by what it fits, so
# that runs which number their candidates differently share it, ranks the
# tasks (long ones first), and stands in for a fit still to come. Guesses
# still running when the selection ends are waited for, so that `cl` (or
# the plan's workers) owes nothing afterwards. `cl` NULL: the user's future
# plan (speculative_workers() says which can take it).
run_speculative <- function(steps, cl, kinds, interrupt_wait = cluster_interrupt_wait) {
  made <- new.env(parent = emptyenv())
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had_seed) seed <- get(".Random.seed", envir = globalenv())
  rewind <- function() {
    if (had_seed) assign(".Random.seed", seed, envir = globalenv())
    else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
      rm(".Random.seed", envir = globalenv())
  }
  # Progress in per cent of the fits asked for so far, done ones included:
  # how many fits the selection will need is known only at its end, so the
  # bar can stand still (or, as new fits are asked for, fall behind what it
  # shows) but never steps back, and it is full when the value is there.
  progress <- progress_for(100L)
  shown <- 0
  done <- 0
  step_progress <- function(known) {
    if (is.null(progress)) return(invisible())
    at <- floor(100 * done / max(known, 1))
    if (at > shown) {
      progress(amount = at - shown)
      shown <<- at
    }
  }
  busy <- progress_state$busy
  progress_state$busy <- TRUE
  on.exit(progress_state$busy <- busy)
  workers <- if (!is.null(cl)) cluster_workers(cl, interrupt_wait) else plan_workers()
  finished <- FALSE
  on.exit(if (!finished) workers$abandon() else workers$close(), add = TRUE)
  workers$prepare()
  running <- rep(NA_character_, workers$slots)
  repeat {
    rewind()
    wanted <- new.env(parent = emptyenv())
    wanted$now <- list()
    wanted$later <- list()
    wanted$lacking <- FALSE
    log <- warning_log()
    # `settled()` ends a guess where the steps go on in the session alone.
    settled <- function()
      if (wanted$lacking)
        stop(structure(class = c("velbrook_guess_end", "condition"),
                       list(message = "the rest of the steps needs the fits still to come",
                            call = NULL)))
    outcome <- tryCatch(list(value = log$hold(steps(speculative_runner(wanted, made, kinds),
                                                    settled))),
                        velbrook_guess_end = function(e) NULL,
                        error = function(e) list(error = e))
    if (!wanted$lacking) {
      while (any(!is.na(running)))
        for (got in workers$receive()) running[got$slot] <- NA_character_
      finished <- TRUE
      if (!is.null(progress) && shown < 100) progress(amount = 100 - shown)
      replay_warnings(log$warnings())
      if (!is.null(outcome$error)) stop(outcome$error)
      return(outcome$value)
    }
    now <- wanted$now[order(vapply(wanted$now, `[[`, double(1), "rank"))]
    queue <- Filter(function(item) !item$key %in% running, c(now, wanted$later))
    queue <- queue[!duplicated(vapply(queue, `[[`, character(1), "key"))]
    if (!is.null(workers$slots_now))
      running <- c(running, rep(NA_character_, workers$slots_now() - length(running)))
    for (k in which(is.na(running))) {
      if (!length(queue)) break
      workers$send(k, queue[[1L]][c("f", "task", "args", "seed")])
      running[k] <- queue[[1L]]$key
      queue <- queue[-1L]
    }
    for (got in workers$receive()) {
      assign(running[got$slot], got$value, envir = made)
      running[got$slot] <- NA_character_
      done <- done + 1
    }
    step_progress(done + length(unique(c(running[!is.na(running)], vapply(queue, `[[`, character(1), "key")))))
  }
}

# The workers of run_speculative(): `slots` tasks at a time, `send(k, item)`
# starts run_item(item) in slot k, `receive()` waits until some have ended
# and gives their values (list(slot, value) each); `abandon()` is run when
# the run ends without its results, `close()` when it ends with them.
#
# On a socket cluster, as run_on_cluster() has it: one slot per node, the
# calls tagged, the results owed read back after an interrupt.
#
# A cluster whose workers are still coming (a plan's, R/workers.R) carries
# `join`: while more may come, the wait for results looks for them too, and
# each one that comes is a slot more (`slots_now()`).
cluster_workers <- function(cl, interrupt_wait) {
  ch <- cluster_channel(cl)
  join <- attr(cl, "join")
  run <- new_call_tag("task")
  sent <- 0
  wait <- function() {
    if (is.null(join)) return(channel_receive(ch))
    repeat {
      got <- channel_receive(ch, if (join$more()) 0.1)
      if (length(got) || join$add(ch) || !join$more() || all(is.na(ch$owed))) return(got)
    }
  }
  list(slots = length(cl),
       slots_now = function() length(ch$cons),
       prepare = function() prepare_cluster(cl, ch),
       send = function(k, item) {
         sent <<- sent + 1
         channel_send(ch, k, run_item, list(item), paste(run, format(sent)))
       },
       receive = function() lapply(wait(), function(got) {
         if (inherits(got$value, "try-error"))
           parallel_function("checkForRemoteErrors")(list(got$value))
         list(slot = got$node, value = got$value)
       }),
       # A cluster of the plan's workers is ended by its maker, whatever
       # they still compute.
       abandon = function() if (is.null(join)) settle_cluster(ch, interrupt_wait),
       close = function() invisible())
}

# On the user's future plan (of a finite number of workers), as
# run_on_plan() has it: one future per task, started and read under
# guarded_io(), the wait between polls where an interrupt gets through.
plan_workers <- function() {
  lib <- package_library()
  carry_library <- !library_on_paths(lib)
  slots <- as.integer(future::nbrOfWorkers())
  futures <- vector("list", slots)
  cut <- FALSE
  mark_cut <- function() cut <<- TRUE
  forked_before <- fork_children()
  old_options <- NULL
  start <- function(k) {
    others <- any(vapply(futures[-k], Negate(is.null), logical(1)))
    guarded_io(start_future(futures[[k]], others = others), mark_cut)
  }
  list(slots = slots,
       prepare = function() old_options <<- options(future.cluster.resolved.timeout = 0,
                                                    future.multicore.resolved.timeout = 0),
       send = function(k, item) {
         futures[[k]] <<- if (carry_library)
           future::futureCall(run_from_library,
                              args = list(lib, serialize(list(run_item, list(item)), NULL)),
                              seed = FALSE, lazy = TRUE)
         else future::futureCall(run_item, args = list(item), seed = FALSE, lazy = TRUE,
                                 packages = "velbrook")
         start(k)
       },
       receive = function() {
         repeat {
           got <- list()
           for (k in which(!vapply(futures, is.null, logical(1)))) suspendInterrupts({
             f <- futures[[k]]
             if (identical(f$state, "created")) {
               start(k)
             } else if (guarded_io(future::resolved(f), mark_cut)) {
               got[[length(got) + 1L]] <- list(slot = k, value = guarded_io(future::value(f),
                                                                             mark_cut))
               futures[k] <<- list(NULL)
             }
           })
           if (length(got)) return(got)
           Sys.sleep(0.005)
         }
       },
       abandon = function() {
         options(old_options)
         abandon_futures(Filter(Negate(is.null), futures), forked_before, cut)
       },
       close = function() options(old_options))
}

# Whether run_speculative() can run on `cl` or, without one, on the user's
# future plan: a socket cluster, or a plan of a finite number of workers.
# A batch scheduler's plan (future.batchtools) keeps its chunks: there each
# future is a job that costs seconds to submit, start and collect, so one
# future per fit would multiply the jobs by the fits of a chunk.
speculative_workers <- function(cl) {
  if (!is.null(cl)) return(socket_cluster(cl))
  future_plan_set() && !batch_plan() &&
    is.finite(future::nbrOfWorkers()) && future::nbrOfWorkers() > 1
}

# Whether the user's future plan makes every future a job of a batch
# scheduler (future.batchtools' plans, by their class).
batch_plan <- function() inherits(future::plan("next"), "batchtools")

# The runner of one run of run_speculative()'s steps: the results of the
# fits made (`made`, by key), and for the others the stand-ins of
# `kinds$pending`, noting them in `wanted` (those of the first call that
# lacks some as `now`, the later ones as `later`). Each call draws its
# tasks' streams as the serial runner does.
speculative_runner <- function(wanted, made, kinds) function(tasks, fun, ..., seeded = TRUE) {
  seeds <- if (seeded) task_seeds(length(tasks))
  extra <- list(...)
  keys <- vapply(tasks, function(task) kinds$key(fun, task, extra), character(1))
  have <- vapply(keys, exists, logical(1), envir = made, inherits = FALSE)
  items <- lapply(which(!have), function(i)
    list(key = keys[[i]], f = fun, task = tasks[[i]], args = extra, seed = seeds[[i]],
         rank = kinds$rank(fun, tasks[[i]], extra)))
  if (length(items)) {
    if (!wanted$lacking) {
      wanted$lacking <- TRUE
      wanted$now <- items
    } else wanted$later <- c(wanted$later, items)
  }
  lapply(seq_along(tasks), function(i) {
    if (have[[i]]) return(kinds$relabel(get(keys[[i]], envir = made), fun, tasks[[i]]))
    value <- kinds$pending(fun, tasks[[i]])
    if (is.null(value))
      stop(structure(class = c("velbrook_guess_end", "condition"),
                     list(message = "a guess needs a fit still to come", call = NULL)))
    value
  })
}

# One task of run_speculative() in a worker, on its own stream; the fits
# among them report no progress of their own.
run_item <- function(item) {
  busy <- progress_state$busy
  progress_state$busy <- TRUE
  on.exit(progress_state$busy <- busy)
  with_seed(item$seed, do.call(item$f, c(list(item$task), item$args)))
}
