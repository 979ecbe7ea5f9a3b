# For the tests of how parallel tasks are grouped and how their progress
# comes back (test-api-chunks.R).

# Two runs agree: to the last bit under the reference BLAS, within
# run_tolerance under an optimised one (helper-api.R says why).
expect_same_run <- function(object, expected, label = NULL) {
  if (identical(velbrook::velbrook_blas()$name, "reference"))
    expect_identical(object, expected, label = label)
  else expect_equal(object, expected, tolerance = run_tolerance, label = label)
}

# What a cross-validation gives that must not depend on where its fits ran:
# the table, the fold results but their times, the refit's coefficients and
# the session's next random number.
cv_outcome <- function(...) {
  set.seed(11)
  cv <- cv.velbrook(fp_x, fp_y, c = c(0.5, 2), nfolds = 3, select = "cv", columns = "kernel",
                    ...)
  list(table = cv$table, folds = cv$folds[setdiff(names(cv$folds), "seconds")],
       coef = coef(cv), call = cv$fit$call, after = runif(1))
}

# A cluster of package parallel whose nodes have no socket (as an MPI
# cluster's): each node hands its messages to a node of a socket cluster
# through the node methods of package parallel.
relay_cluster <- function(n) {
  inner <- parallel::makePSOCKcluster(n)
  parallel_ns <- asNamespace("parallel")
  registerS3method("sendData", "relaynode", function(node, data)
    get("sendData", parallel_ns)(node$inner, data), envir = parallel_ns)
  registerS3method("recvData", "relaynode", function(node)
    get("recvData", parallel_ns)(node$inner), envir = parallel_ns)
  registerS3method("recvOneData", "relaycluster", function(cl)
    get("recvOneData", parallel_ns)(attr(cl, "inner")), envir = parallel_ns)
  nodes <- lapply(seq_along(inner), function(k)
    structure(list(inner = inner[[k]], con = NULL), class = "relaynode"))
  structure(nodes, class = c("relaycluster", "cluster"), inner = inner)
}

stop_relay_cluster <- function(cl) parallel::stopCluster(attr(cl, "inner"))

# A task that, but for the first, waits for the file `flag`, which the
# session makes at the first step of progress; TRUE when it came. The wait
# has a bound (30 s) only so that a progress that steps when all the tasks
# have ended, too late, fails the test instead of hanging it.
wait_for_step <- function(i, flag) {
  if (i == 1L) return(TRUE)
  for (k in 1:300) {
    if (file.exists(flag)) return(TRUE)
    Sys.sleep(0.1)
  }
  FALSE
}

# Runs `run(progress)` with a progressr progressor of `steps` steps whose
# first update makes the file `flag`; gives the run's value.
with_flagging_progress <- function(steps, flag, run) {
  progress <- progressr::progressor(steps = steps)
  withCallingHandlers(run(progress), progression = function(p)
    if (identical(p$type, "update")) file.create(flag))
}
