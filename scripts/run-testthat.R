# Runs the testthat suite against the installed package and writes the counts
# "passed failed skipped" for the summary line of scripts/test.sh.
args <- commandArgs(trailingOnly = TRUE)
library(testthat)
library(velbrook)
res <- as.data.frame(testthat::test_dir(args[1], package = "velbrook",
                                        load_package = "installed",
                                        reporter = "summary",
                                        stop_on_failure = FALSE))
failed <- sum(res$failed) + sum(res$error)
skipped <- sum(res$skipped)
passed <- sum(res$nb) - sum(res$failed) - skipped
writeLines(paste(passed, failed, skipped), args[2])
quit(status = if (failed > 0) 1 else 0)
