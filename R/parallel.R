# Spreading independent pieces of work (the fits of a cross-validation, the
# classes of a one-against-the-rest fit) over a cluster of package parallel
# or over whatever future::plan() the user has set, with progress through
# progressr. Both frameworks are optional: without them the work runs here,
# one piece after the other.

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
# = TRUE), or progressr::with_progress()), as that framework has it.
progress_for <- function(steps, envir = parent.frame()) {
  if (steps < 2L || !requireNamespace("progressr", quietly = TRUE)) return(NULL)
  progressr::progressor(steps = steps, envir = envir)
}

# TRUE when the user has set a future::plan() other than the sequential one.
future_plan_set <- function() {
  requireNamespace("future.apply", quietly = TRUE) &&
    !inherits(future::plan(), "sequential")
}

# Applies `.f` to every element of `tasks`: on `cl` when given, else on the
# user's future plan, else here. With `seeds` (from task_seeds) every task
# runs on its own stream; without, a task must draw no random numbers (the
# future framework then checks that it draws none). `progress` is stepped
# once per finished task. `.f` must give the same wherever it runs.
run_tasks <- function(tasks, .f, ..., cl = NULL, seeds = NULL, progress = NULL) {
  # The future framework draws from the session's generator even when given
  # the seeds (and so may starting its workers); the state is put back, so
  # that the session's random numbers go on alike whichever way the tasks ran.
  if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
    state <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", state, envir = globalenv()))
  }
  if (!is.null(cl)) {
    prepare_cluster(cl)
    items <- lapply(seq_along(tasks), function(i) list(task = tasks[[i]], seed = seeds[[i]]))
    out <- parallel::clusterApplyLB(cl, items, run_seeded, .f = .f, ...)
    # The workers cannot step this session's progress: it is stepped as the
    # results come back.
    if (!is.null(progress)) for (i in seq_along(tasks)) progress()
    return(out)
  }
  if (future_plan_set()) {
    # One future per task: the tasks differ widely in cost (peaked kernels
    # take longest), so that the workers share them out as they finish.
    return(future.apply::future_lapply(
      tasks, run_one, .f = .f, progress = progress, ...,
      future.seed = if (is.null(seeds)) FALSE else seeds,
      future.scheduling = Inf, future.packages = "velbrook"))
  }
  lapply(seq_along(tasks), function(i)
    with_seed(seeds[[i]], run_one(tasks[[i]], .f, progress, ...)))
}

run_one <- function(task, .f, progress, ...) {
  value <- .f(task, ...)
  if (!is.null(progress)) progress()
  value
}

run_seeded <- function(item, .f, ...) with_seed(item$seed, .f(item$task, ...))

# Makes sure that every worker of `cl` can load this package, trying the
# library this session loaded it from when a worker's own paths lack it.
prepare_cluster <- function(cl) {
  if (!requireNamespace("parallel", quietly = TRUE))
    stop("'cl' needs the package 'parallel'", call. = FALSE)
  if (!inherits(cl, "cluster"))
    stop("'cl' must be a cluster made by package parallel, e.g. parallel::makeCluster(2)",
         call. = FALSE)
  load_here <- function(lib) {
    if (requireNamespace("velbrook", quietly = TRUE)) return(TRUE)
    .libPaths(c(lib, .libPaths()))
    requireNamespace("velbrook", quietly = TRUE)
  }
  # Sent to the workers without this package's environment, which they
  # cannot load yet.
  environment(load_here) <- globalenv()
  lib <- dirname(getNamespaceInfo("velbrook", "path"))
  ok <- unlist(parallel::clusterCall(cl, load_here, lib))
  if (!all(ok))
    stop("package 'velbrook' cannot be loaded on every worker of 'cl': install it there",
         call. = FALSE)
}
