# velbrook on mlbench's DNA splice-junction data: 3186 cases described by 180
# binary features; class "n" (no junction) against the rest; rows 1-2000 for
# training and 2001-3186 for the test, the data set's original partition.
# lambda and the basis columns (the kernel, or the kernel and the features)
# are chosen by cv.velbrook on the training part; beside the relevance vector
# machine, an SVM (kernlab's ksvm) on the same kind of kernel matrix, tuned by
# its own cross-validation.
suppressPackageStartupMessages({
  library(velbrook)
  library(kernlab)
})
# The BLAS decides the training time (see the sizing below).
print(velbrook_blas())
data("DNA", package = "mlbench")
x <- sapply(DNA[, 1:180], function(f) as.numeric(as.character(f)))
y <- factor(ifelse(DNA$Class == "n", "n", "other"), levels = c("other", "n"))
train <- 1:2000
test <- 2001:3186
elapsed <- function(t0) proc.time()[["elapsed"]] - t0

# Sizing. Training is the costly part: every action of a Bernoulli run
# refreshes all the statistics, a product with the whole N x N kernel, so a
# run costs about N^2.5; on Debian's reference BLAS's products one run on the
# 2000 training cases took about 30 s at the default min_delta_log_alpha (1)
# and about 14 minutes at 0.001, for the same accuracy (the R API now
# computes them with its own kernels there, an order of magnitude faster;
# the sizes below are from before, and keep the demonstration short). To keep this
# demonstration within a few minutes on two cores:
cv_rows <- 1500L         # model selection on a random 1500 of the 2000 rows
cv_max_iterations <- 300L  # peaked kernels can cycle; stop them
cores <- tryCatch(length(parallel::mcaffinity()), error = function(e) NULL)
if (!length(cores) || cores < 1) cores <- parallel::detectCores()
workers <- max(1L, min(4L, cores, na.rm = TRUE))

cat("Sized to finish within a few minutes on two cores with Debian's reference BLAS\n")
cat("(a Bernoulli training run costs about N^2.5):\n")
cat(sprintf("  model selection on a random %d of the %d training rows (all of them would double its time):\n",
            cv_rows, length(train)))
cat(sprintf("  above 1000 cases by the evidence, one fit per candidate; at most %d iterations a fit\n",
            cv_max_iterations))
cat("  min_delta_log_alpha at its default, 1 (0.001 takes some 14 minutes for the final model alone)\n")
cat(sprintf("  the final model on all %d training rows; %d worker process%s for the cross-validation\n\n",
            length(train), workers, if (workers == 1L) "" else "es"))

set.seed(2001)
cv_part <- sort(sample(train, cv_rows))
t0 <- proc.time()[["elapsed"]]
cl <- if (workers > 1L) parallel::makePSOCKcluster(workers)
notes <- character()
cv <- withCallingHandlers(
  cv.velbrook(x[cv_part, ], y[cv_part], cl = cl, refit = FALSE,
              max_iterations = cv_max_iterations),
  warning = function(w) {
    notes <<- c(notes, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
if (!is.null(cl)) parallel::stopCluster(cl)
cat(sprintf("Model selection (%.1f s):\n", elapsed(t0)))
print(cv$table, row.names = FALSE, digits = 4)
if (length(notes)) cat(paste0("  note: ", notes, "\n"), sep = "")
lambda <- cv$lambda.min
columns <- cv$columns
# A "selected" candidate is the kernel on the input columns whose features a
# "both" fit selected: the final model takes the same columns.
on_subset <- columns %in% c("selected", "selected_both")
fit_columns <- switch(columns, selected = "kernel", selected_both = "both", columns)
kernel_inputs <- if (on_subset) cv$kernel_columns
if (is.na(lambda)) lambda <- velbrook:::default_lambda(x[train, ])
cat(sprintf("chosen lambda = %.5f (c = %.3g), columns %s\n\n", lambda, (lambda - 0.5) * 180,
            sQuote(columns, FALSE)))

cat("Training the final model on rows 1-2000 (the native console trace):\n")
t0 <- proc.time()[["elapsed"]]
fit <- velbrook(x[train, ], y[train], lambda = lambda, columns = fit_columns,
                kernel_columns = kernel_inputs, candidates = "all", verbose = TRUE)
rvm_time <- elapsed(t0)
rvm_acc <- mean(predict(fit, x[test, ], type = "class") == y[test])
own <- function(p) ifelse(y[test] == "n", p, 1 - p)
rvm_ll <- mean(-log(own(predict(fit, x[test, ]))))
rvm_ll_plain <- mean(-log(own(predict(fit, x[test, ], moderated = FALSE))))

# The same run through the plain .C entry point, on the same basis (the
# kernel, any feature columns, the constant): it must select the columns of
# velbrook()'s run with a refresh of the posterior after every action, the
# rule of the .C routine (the default refreshes every 20 actions above 400
# cases and takes rank-one updates in between; its trace, the same again,
# is not shown).
full <- velbrook(x[train, ], y[train], lambda = lambda, columns = fit_columns,
                 kernel_columns = kernel_inputs, candidates = "all",
                 control = velbrook_control(refresh_every = 1L))
kernel_x <- if (on_subset) x[train, fit$kernel$kernel_columns, drop = FALSE] else x[train, ]
k_train <- aa_kernel(kernel_x, lambda = lambda, scaled = TRUE)
n <- length(train)
basis <- cbind(k_train, x[train, fit$kernel$feature_index, drop = FALSE], 1)
nb <- ncol(basis)
console <- capture.output(plain <- .C("initial", basis, as.double(y[train] == "n"), n, nb,
            used = rep(-1L, nb), weights = double(nb), fit$control$max_iterations,
            1L, 1, fit$control$min_delta_log_alpha, PACKAGE = "velbrook"))
cat("\n")
m <- sum(plain$used >= 0L)
used <- plain$used[seq_len(m)] + 1L
same <- identical(sort(used[used <= n]), full$index) &&
  identical(sort(used[used > n & used < nb] - n), full$feature_index)
cat(sprintf(paste0(".C(\"initial\") on the same basis: %d kept columns, %s ",
                   "(the default, with rank-one updates between refreshes, keeps %d relevance vectors)\n\n"), m,
            if (same) "the same columns as velbrook(control = velbrook_control(refresh_every = 1))"
            else "DIFFERENT columns from velbrook(control = velbrook_control(refresh_every = 1))",
            length(fit$index)))

# The SVM is tuned as its users would: kernlab's own 5-fold cross-validation
# on the training rows over the kernel parameter and the cost, on the scaled
# kernel (1 on the diagonal; the raw values are about 1e-53 and would only
# rescale C). Its time includes the tuning and its kernel matrices.
t0 <- proc.time()[["elapsed"]]
set.seed(1)
svm_grid <- expand.grid(c = c(0.25, 0.5), C = c(1, 4))
svm_grid$cv_error <- NA_real_
for (g in seq_len(nrow(svm_grid))) {
  k <- aa_kernel(x[train, ], lambda = 0.5 + svm_grid$c[g] / ncol(x), scaled = TRUE)
  svm_grid$cv_error[g] <- cross(ksvm(as.kernelMatrix(k), y[train], kernel = "matrix",
                                     C = svm_grid$C[g], cross = 5))
}
best <- svm_grid[which.min(svm_grid$cv_error), ]
svm_lambda <- 0.5 + best$c / ncol(x)
k_train <- aa_kernel(x[train, ], lambda = svm_lambda, scaled = TRUE)
k_test <- aa_kernel(x[test, ], x[train, ], lambda = svm_lambda, scaled = TRUE)
svm <- ksvm(as.kernelMatrix(k_train), y[train], kernel = "matrix", C = best$C)
sv <- SVindex(svm)
svm_pred <- predict(svm, as.kernelMatrix(k_test[, sv, drop = FALSE]))
svm_time <- elapsed(t0)
svm_acc <- mean(svm_pred == y[test])

cat(sprintf("DNA, class 'n' against the rest: trained on rows 1-2000, tested on rows 2001-3186 (lambda = %.5f)\n",
            lambda))
cat(sprintf("  %-34s held-out accuracy %5.1f%%   %4d relevance vectors%s   %6.1f s\n",
            "velbrook (relevance vector machine)", 100 * rvm_acc, length(fit$index),
            if (length(fit$feature_index)) sprintf(" + %d features", length(fit$feature_index)) else "",
            rvm_time))
cat(sprintf("  %-34s held-out log loss %.3f (moderated probabilities; %.3f plain)\n", "",
            rvm_ll, rvm_ll_plain))
cat(sprintf("  %-34s held-out accuracy %5.1f%%   %4d support vectors     %6.1f s\n",
            sprintf("kernlab ksvm, tuned (lambda %.4f, C = %g)", svm_lambda, best$C),
            100 * svm_acc, length(sv), svm_time))
cat(sprintf("The relevance vector machine keeps %.0f times fewer training cases and gives class probabilities.\n",
            length(sv) / length(fit$index)))
