# Workers that stay for the whole of a cross-validation on a future plan.
#
# Each future costs something however short its work. On a batch
# scheduler's plan (future.batchtools) a future is a job: brewed, submitted,
# queued, started (R, the packages, the data), polled for and read back,
# seconds each. On a multisession or multicore plan it is tens of
# milliseconds (the data and the function go with each one, and the session
# polls for its end), which the selection's many short fits add up: on 400
# cases of DNA, one future per fit took 3.6 times as long as one chunk per
# worker, yet on 2000 cases, where a chunk's slowest fit holds up its round,
# half as long. Instead the session starts one future per worker that makes
# no fit itself: it connects back to the session and serves tasks, as a
# worker of a socket cluster does, until the session sends it home. The
# selection then runs on those workers as it runs on `cl`
# (run_speculative()), with no more futures than workers.
#
# The session listens on a port of its own. A worker shows that it is one
# of this run's by a random key that travels with its future (for a batch
# job in the registry, which is the user's); a connection that does not give
# the key within a few seconds is closed unread, so nothing a stranger sends
# is ever unserialized. Where the workers cannot reach the session (a
# firewall between a cluster's nodes and the session's host, no socket
# server in this R), the fits go to the plan as before, and a message says
# why. options(velbrook.plan_workers = FALSE) goes straight there.

# The host under which the workers of the user's plan reach this session,
# or NULL where cv.velbrook() should not take them: chunks left to "auto"
# on a plan of several workers of this machine (multisession, multicore,
# batchtools_multicore:
# 127.0.0.1) or of a batch scheduler (this machine's name).
# options(velbrook.plan_host = ) names another (the address of the login
# node on the cluster's network, say). A plan of a cluster of the user's
# keeps its futures: its workers may be where nothing reaches back.
serve_plan_host <- function() {
  strategy <- future::plan("next")
  local <- c("multisession", "multicore", "batchtools_multicore")
  host <- if (any(vapply(local, inherits, logical(1), x = strategy))) "127.0.0.1"
          else if (inherits(strategy, "batchtools")) Sys.info()[["nodename"]]
  if (is.null(host)) return(NULL)
  getOption("velbrook.plan_host", host)
}

serve_plan_wanted <- function(cl, chunks) {
  is.null(cl) && identical(chunks, "auto") &&
    isTRUE(getOption("velbrook.plan_workers", TRUE)) &&
    future_plan_set() && !is.null(serve_plan_host()) &&
    is.finite(future::nbrOfWorkers()) && future::nbrOfWorkers() > 1 &&
    exists("serverSocket", envir = baseenv(), mode = "function") &&
    exists("socketTimeout", envir = baseenv(), mode = "function")
}

# Random bytes for the key and the port, from the system where it has a
# source; otherwise from R's generator on a stream of its own, so that the
# user's random numbers (and with them every result) stay as they were.
random_bytes <- function(n) {
  bytes <- tryCatch({
    con <- file("/dev/urandom", "rb", raw = TRUE)
    on.exit(close(con))
    readBin(con, "raw", n)
  }, error = function(e) raw(), warning = function(w) raw())
  if (length(bytes) == n) return(bytes)
  untouched_random_state({
    set.seed(bitwXor(Sys.getpid(), as.integer((as.numeric(Sys.time()) * 1000) %% .Machine$integer.max)))
    as.raw(sample.int(256L, n, replace = TRUE) - 1L)
  })
}

# Evaluates `expr` and puts the session's random state back as it was
# (batchtools draws a seed for each registry it makes).
untouched_random_state <- function(expr) {
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had) state <- get(".Random.seed", envir = globalenv())
  on.exit(if (had) assign(".Random.seed", state, envir = globalenv())
          else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
            rm(".Random.seed", envir = globalenv()))
  expr
}

# Starts `n` workers on the plan and waits until the first has connected;
# gives list(cl, stop) or, where they cannot be had, NULL after a message.
# The others join the cluster as they connect (`cl`'s attribute "join", read
# by cluster_workers()), so that the fits start with the first worker and a
# batch job still queued costs nothing but its share. `host` is the name (or
# address) under which the workers reach this session; `patience` the
# seconds to wait for the first one (Inf: as long as a batch queue takes, as
# a future's value would) and, from then, for the others. `stop(finished)`
# ends it all: after a run that ended with its results the workers are sent
# home and their futures read; after an interrupt or an error their
# connections are closed, forked workers ended and a multisession plan's
# workers started again (abandon_futures()), since a worker may be in the
# middle of a fit nobody waits for.
start_plan_workers <- function(n = as.integer(future::nbrOfWorkers()), host = serve_plan_host(),
                               patience = getOption("velbrook.plan_patience", Inf)) {
  batch <- batch_plan()
  giving_up <- FALSE
  given_up <- function(why) {
    giving_up <<- TRUE
    message("velbrook: the workers of the future plan could not connect to this session (",
            why, "); the fits go to them as futures instead",
            ". options(velbrook.plan_host = ) names the host under which they reach this session",
            "; options(velbrook.plan_workers = FALSE) goes straight there")
    NULL
  }
  bytes <- random_bytes(16L + 2L * 20L)
  key <- paste(format(as.hexmode(as.integer(bytes[1:16])), width = 2L), collapse = "")
  pairs <- matrix(as.integer(bytes[-(1:16)]), nrow = 2L)
  ports <- unique(11000L + (256L * pairs[1L, ] + pairs[2L, ]) %% 20000L)
  server <- NULL
  for (port in ports) {
    server <- tryCatch(serverSocket(port), error = function(e) NULL, warning = function(w) NULL)
    if (!is.null(server)) break
  }
  if (is.null(server)) return(given_up("no port to listen on was free"))
  lib <- package_library()
  carry_library <- !library_on_paths(lib)
  args <- list(host = host, port = port, key = key,
               connect_for = getOption("velbrook.plan_connect", 30))
  futures <- list()
  # On a batch plan each submission holds the session a second or more
  # (batchtools waits after each; some submitters wait for the job's end),
  # so where R may fork (as a multicore plan would) the jobs are submitted
  # at once, each from a forked copy of the session that then waits for its
  # job's end; elsewhere one after another. batchtools' own multicore plan
  # forks its jobs from the session, which a forked copy would do from a
  # fork, where package parallel's bookkeeping of children can wait for
  # ever: it submits from the session, at once anyway.
  forking <- batch && future::supportsMulticore() &&
    !inherits(future::plan("next"), "batchtools_multicore")
  children <- list()
  said <- character()
  over <- tempfile("velbrook-over-")
  cons <- list()
  ended <- FALSE
  gone <- 0L
  looked <- -Inf
  # Ends what was started: the connected workers are sent home (their jobs
  # then end), the listening socket closed, and every job's future read,
  # which is how the plan learns the job has gone.
  forked_before <- fork_children()
  stop_all <- function(finished = TRUE) suspendInterrupts(untouched_random_state({
    if (ended) return(invisible())
    ended <<- TRUE
    home <- function(con) {
      node <- structure(list(con = con), class = "SOCKnode")
      if (finished)
        tryCatch(suppressWarnings(parallel_function("stopNode")(node)), error = function(e) NULL)
      tryCatch(close(con), error = function(e) NULL)
    }
    for (con in cons) home(con)
    if (forking) {
      pids <- vapply(children, `[[`, integer(1), "pid")
      if (!finished && length(pids)) tools::pskill(pids, tools::SIGTERM)
      file.create(over)
      on.exit(unlink(over), add = TRUE)
    }
    # A worker still to connect when the run ends is let in and sent home
    # too, until every worker's future has ended: closed, the listening
    # socket would refuse it only here (a forked worker holds a copy of it,
    # on which its connection would wait for ever), and a refused worker
    # tries again for half a minute. A batch job still queued is waited for
    # so; an interrupt ends the wait, and the workers still to come are
    # then abandoned as after an interrupted run.
    if (finished) finished <- tryCatch(allowInterrupts({
      repeat {
        left <- if (forking) {
          ended_jobs()
          length(children)
        } else sum(!vapply(futures, future::resolved, logical(1)))
        if (left <= 0) break
        if (socketSelect(list(server), timeout = if (batch) 1 else 0.1)) {
          con <- accept_keyed(server, key)
          if (!is.null(con)) home(con)
        }
      }
      TRUE
    }), interrupt = function(e) FALSE)
    if (forking && !finished && length(children))
      tools::pskill(vapply(children, `[[`, integer(1), "pid"), tools::SIGTERM)
    tryCatch(close(server), error = function(e) NULL)
    if (forking) {
      if (length(children)) tryCatch(parallel::mccollect(children, wait = TRUE),
                                     error = function(e) NULL)
    } else if (finished || batch) {
      if (finished) for (k in seq_along(futures)) value_of(k)
    } else {
      abandon_futures(futures, forked_before, cut = TRUE)
    }
    invisible()
  }))
  accept <- function() {
    con <- accept_keyed(server, key)
    if (!is.null(con)) cons[[length(cons) + 1L]] <<- con
    con
  }
  # The jobs whose futures have ended: before its worker connected, a job
  # could not reach this session or failed to start (its value says why).
  # The scheduler is asked at most every two seconds.
  ended_jobs <- function() {
    if (forking) {
      if (length(children)) {
        done <- parallel::mccollect(children, wait = FALSE, timeout = 0)
        if (length(done)) {
          said <<- c(said, vapply(done, function(d) paste(format(d), collapse = " "), ""))
          children <<- Filter(function(job) !format(job$pid) %in% names(done), children)
        }
      }
      gone <<- length(said)
      return(gone)
    }
    if (proc.time()[["elapsed"]] - looked < 2) return(gone)
    looked <<- proc.time()[["elapsed"]]
    gone <<- sum(vapply(futures, future::resolved, logical(1)))
    gone
  }
  # A future's value, read once (a second reading of a batch future's
  # value finds its registry gone): "" or the message of its error.
  values <- list()
  value_of <- function(k) {
    if (k > length(values) || is.null(values[[k]]))
      values[[k]] <<- tryCatch({
        suppressWarnings(future::value(futures[[k]]))
        ""
      }, error = function(e) conditionMessage(e))
    values[[k]]
  }
  # Why the first job that ended before it connected ended.
  first_end <- function() {
    if (forking) return(said[[1L]])
    why <- value_of(which(vapply(futures, future::resolved, logical(1)))[[1L]])
    if (nzchar(why)) why else "it ended before it connected"
  }
  started <- NA_real_
  more <- function() !ended && length(cons) + gone < n &&
    proc.time()[["elapsed"]] - started <= patience
  # Given up, the futures are read (their workers end once they cannot
  # connect); interrupted while waiting, they are abandoned.
  ok <- FALSE
  on.exit(if (!ok) stop_all(giving_up))
  # One future more. On a batch plan each submission takes a second or so
  # (batchtools waits after each), so the first workers connect, and are
  # put to work, while the later ones are still being submitted.
  make_future <- function()
    if (carry_library)
      future::futureCall(run_from_library, args = list(lib, serialize(list(serve_session, args), NULL)),
                         seed = FALSE)
    else future::futureCall(serve_session, args = args, seed = FALSE, packages = "velbrook")
  submit_next <- function() untouched_random_state({
    futures[[length(futures) + 1L]] <<- make_future()
  })
  # A forked copy first closes its inherited listening socket: a job that
  # connects once the session has closed its own is then refused (and its
  # future ends) rather than left waiting for a session that is gone.
  #
  # A copy asks the scheduler whether its job has ended only every two
  # seconds (each asking starts a squeue, which four copies asking as often
  # as a future's value does would make a load on the machine the fits run
  # on) and reads the job's value when the session, its run over, makes the
  # file `over`.
  # The messages and warnings a copy's future relays when its value is read
  # are dropped there: a handler of the session's (a test runner's, an
  # IDE's) would run in the copy and write to connections it shares with
  # the session.
  submit_forked <- function() untouched_random_state({
    children <<- lapply(seq_len(n), function(k) parallel::mcparallel({
      tryCatch(close(server), error = function(e) NULL)
      suppressWarnings(suppressMessages(tryCatch({
        f <- make_future()
        asked <- proc.time()[["elapsed"]]
        while (!file.exists(over)) {
          if (proc.time()[["elapsed"]] - asked >= 2) {
            if (future::resolved(f)) break
            asked <- proc.time()[["elapsed"]]
          }
          Sys.sleep(0.05)
        }
        future::value(f)
        "it ended before it connected"
      }, error = function(e) conditionMessage(e))))
    }, silent = TRUE))
  })
  started <- proc.time()[["elapsed"]]
  if (forking) {
    submit_forked()
    futures <- vector("list", n)
  } else {
    submit_next()
  }
  while (!length(cons)) {
    if (socketSelect(list(server), timeout = if (length(futures) < n) 0 else 0.25)) {
      accept()
      next
    }
    if (length(futures) < n) {
      submit_next()
      next
    }
    if (ended_jobs() > 0) return(given_up(first_end()))
    if (proc.time()[["elapsed"]] - started > patience)
      return(given_up(gettextf("none connected within %s s", format(patience))))
  }
  ok <- TRUE
  started <- proc.time()[["elapsed"]]
  join <- list(
    more = more,
    add = function(ch) untouched_random_state({
      added <- FALSE
      wait <- if (length(futures) < n) 0 else 0.1
      while (more() && socketSelect(list(server), timeout = if (added) 0 else wait)) {
        con <- accept()
        if (!is.null(con)) {
          channel_add(ch, con)
          added <- TRUE
        }
      }
      if (length(futures) < n) submit_next()
      else if (more()) ended_jobs()
      added
    }))
  node <- structure(list(con = cons[[1L]], host = "plan worker", rank = 1L), class = "SOCKnode")
  list(cl = structure(list(node), class = c("SOCKcluster", "cluster"), join = join),
       stop = stop_all, port = port)
}

# The next connection on `server` if it gives `key` within `timeout`
# seconds, else NULL (the connection closed unread).
accept_keyed <- function(server, key, timeout = 5) {
  con <- tryCatch(socketAccept(server, blocking = TRUE, open = "a+b", timeout = timeout),
                  error = function(e) NULL, warning = function(w) NULL)
  if (is.null(con)) return(NULL)
  said <- tryCatch(readBin(con, "raw", nchar(key)), error = function(e) raw(),
                   warning = function(w) raw())
  if (length(said) == nchar(key) && identical(said, charToRaw(key))) {
    socketTimeout(con, 30 * 24 * 3600)
    return(con)
  }
  close(con)
  NULL
}

# A worker that joined after the run began: a node more on the channel. It
# was not asked for its process id, so an interrupt that gives the cluster
# up closes its connection rather than ending it by its id (it has the
# package: its job's future runs the package's code).
channel_add <- function(ch, con) {
  k <- length(ch$cons) + 1L
  ch$cl[[k]] <- structure(list(con = con, host = "plan worker", rank = k), class = "SOCKnode")
  ch$cons[[k]] <- con
  ch$owed[k] <- NA_character_
  ch$cut[k] <- FALSE
  ch$inbox[k] <- list(NULL)
  ch$size[k] <- 0
  ch$tried[k] <- 0
  ch$workers[k] <- list(list(ok = TRUE, pid = NA_integer_, host = NA_character_))
  invisible(k)
}

# The future of one such worker: connect to the session (retrying for
# `connect_for` seconds, options(velbrook.plan_connect = ), half a minute by
# default: a name that does not resolve or a port refused may be a moment's),
# give the key, and
# serve tasks until the session says DONE. It returns TRUE; an end of the
# connection from the session's side (an interrupt there) ends it quietly.
serve_session <- function(host, port, key, connect_for = 30) {
  con <- NULL
  until <- proc.time()[["elapsed"]] + connect_for
  repeat {
    con <- tryCatch(socketConnection(host, port, blocking = TRUE, open = "a+b", timeout = 10),
                    error = function(e) NULL, warning = function(w) NULL)
    if (!is.null(con) || proc.time()[["elapsed"]] > until) break
    Sys.sleep(0.25)
  }
  if (is.null(con))
    stop(gettextf("the worker could not connect to the R session at %s, port %d", host, port),
         call. = FALSE)
  writeBin(charToRaw(key), con)
  socketTimeout(con, 30 * 24 * 3600)
  tryCatch(parallel_function("workLoop")(structure(list(con = con), class = "SOCKnode")),
           error = function(e) NULL)
  tryCatch(close(con), error = function(e) NULL)
  TRUE
}
