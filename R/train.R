# Training: the runs of one fit on its basis, gathered into one model.

# What makes a fit's basis and recomputes any of its columns, as data:
#   type "kernel"    the Aitchison-Aitken kernel of the cases `kernel_cases`
#                    against the candidates (`chosen`, NULL for all), then
#                    feature columns of `cases`, then the constant
#   type "features"  feature columns of `cases` and the constant
#   type "basis"     a caller's basis matrix `given`, and the constant
# The kernel's columns are recomputed to the same doubles (the kernel of 0/1
# cases reads every value from one table of the possible distances), so a
# basis of the R API's own may be scaled in place by its run and read again
# afterwards from here.
basis_source <- function(type, layout, n, cases = NULL, kernel_cases = NULL, chosen = NULL,
                         lambda = NA_real_, scaled = TRUE, feature_index = NULL, given = NULL)
  list(type = type, layout = layout, n = n, cases = cases, kernel_cases = kernel_cases,
       chosen = chosen, lambda = lambda, scaled = scaled, feature_index = feature_index,
       given = given)

# A caller's basis in units of its own. The training run divides each column
# by its length, the square root of its sum of squares, which overflows once
# entries pass some 1e154 and loses its digits to underflow below some
# 1e-154; the model itself does not depend on the columns' scales. So a
# column whose largest entry lies outside 2^-256..2^256 is multiplied by the
# power of two 2^e that brings that entry into [1/2, 1) before the run, and
# the weights are mapped back (w 2^e). A power of two changes no digit of
# any entry (but of subnormal ones), nor of the length that the run divides
# by, so the run sees the very columns it would see at the caller's scale
# were that representable: the bound is no tuning constant (any bound well
# inside the range of doubles gives the same fits), it only leaves the
# ordinary basis untouched. The posterior covariance and the precisions are
# kept on the multiplied columns (on the caller's they could overflow), with
# the exponents in the kernel spec (`exponents`); link_variance() multiplies
# the columns of new cases the same way.
basis_exponents <- function(given) {
  top <- vapply(seq_len(ncol(given)), function(j) max(abs(given[, j])), double(1))
  out <- integer(length(top))
  outside <- top > 0 & (top < 2^-256 | top > 2^256)
  # 2^(e - 1) <= top < 2^e: the largest entry becomes top 2^-e in [1/2, 1).
  e <- floor(log2(top[outside])) + 1
  out[outside] <- as.integer(-e)
  out
}

# The matrix `v` with its columns (its rows, with `rows`) multiplied by
# 2^exponents, in two steps, since 2^e alone over- or underflows for the
# extreme exponents.
times_power_of_two <- function(v, exponents, rows = FALSE) {
  for (j in which(exponents != 0L)) {
    half <- exponents[j] %/% 2L
    if (rows) v[j, ] <- v[j, ] * 2^half * 2^(exponents[j] - half)
    else v[, j] <- v[, j] * 2^half * 2^(exponents[j] - half)
  }
  v
}

# The fit's weights of a run on columns multiplied by 2^exponents, on the
# caller's columns (named `names`). A weight that leaves the range of
# doubles there (on a column of entries near 1e-300 that the model weighs by
# more than 1e8) is refused: the caller's units cannot hold it.
weights_on_given_columns <- function(fit, exponents, names = NULL) {
  if (length(fit$index))
    fit$weights <- times_power_of_two(fit$weights, exponents[fit$index], rows = TRUE)
  bad <- which(!is.finite(fit$weights), arr.ind = TRUE)
  if (length(bad)) {
    j <- fit$index[bad[1L, 1L]]
    stop(gettextf("the model's weight of 'basis' column %s is beyond the range of double precision on that column as given (its largest entry is near 1e%d): multiply the columns of 'basis' by a constant",
                  column_label(names, j), as.integer(round(-exponents[j] * log10(2)))),
         call. = FALSE)
  }
  fit
}

# Whether the source's columns are recomputed natively (predict()'s passes).
source_exact <- function(src) src$type == "kernel"

# Whether the basis is the R API's own, which a run may scale in place: a
# caller's basis is the R API's own only once the constant is bound to it
# (a copy).
source_own <- function(src) src$type != "basis" || src$layout$bias

source_case_of <- function(src, k) if (is.null(src$chosen)) k else src$chosen$index[k]

source_feature_values <- function(src, j) case_columns(src$cases, src$feature_index[j])

source_kernel_values <- function(src, k) {
  if (src$type == "basis") return(src$given[, k, drop = FALSE])
  .Call(C_vb_kernel, src$kernel_cases, src$kernel_cases[source_case_of(src, k), , drop = FALSE],
        src$lambda, src$scaled)
}

# Columns `cols` of the basis, unscaled.
source_columns <- function(src, cols)
  layout_values(src$layout, cols, src$n,
                function(k) source_kernel_values(src, k),
                function(j) source_feature_values(src, j))

# The link of weights `w` on columns `cols` of a kernel basis, summed in the
# native pass that predict() uses (no N x m matrix of the columns): the
# kernel columns', then the features', then the constant's.
source_link <- function(src, cols, w) {
  at <- layout_split(src$layout, cols)
  out <- if (any(at$on_kernel))
           .Call(C_vb_link, src$kernel_cases,
                 src$kernel_cases[source_case_of(src, at$kernel), , drop = FALSE],
                 matrix(as.double(w[at$on_kernel]), ncol = 1L), src$lambda, src$scaled, TRUE)
         else matrix(0, src$n, 1L)
  if (any(at$on_features))
    out <- out + source_feature_values(src, at$features) %*% w[at$on_features]
  out + sum(w[at$on_constant])
}

# The whole basis (kernel columns, feature columns, constant) in one
# allocation that the kernel code fills, or written into `into`.
source_basis <- function(src, into = NULL) {
  bias <- src$layout$bias
  switch(src$type,
         kernel = basis_matrix(src$kernel_cases,
                               if (!is.null(src$chosen))
                                 src$kernel_cases[src$chosen$index, , drop = FALSE],
                               src$lambda, src$scaled, src$cases, src$feature_index, bias, into),
         features = basis_matrix(NULL, NULL, NA_real_, src$scaled, src$cases, src$feature_index,
                                 bias),
         # The constant column makes a basis of the run's own (the caller's
         # basis copied once).
         basis = if (bias) cbind(src$given, 1, deparse.level = 0) else src$given)
}

# Trains one model per column of the targets on the same basis and gathers
# them into one set of relevance vectors with a weight matrix (zero where a
# model did not select a vector), the same for the selected features. Each
# run's posterior covariance is kept, indexed into the gathered columns
# (vectors, then features, then the constant), for predictive uncertainty.
#
# A basis of the R API's own (source_own()) is scaled in place by its run
# instead of copied (the classes of a one-against-the-rest fit share the
# basis, which is made again for each class; on a future plan each run
# copies it); whatever reads the basis after the run reads recomputed
# columns, and on a kernel basis the training link and its variance come
# from the native passes that predict() uses, without an N x m matrix of
# kernel columns (the same sums as the products below).
fit_models <- function(basis, src, response, control, verbose) {
  family <- velbrook_family(response$likelihood)
  # The fit keeps the tolerance its runs stopped by.
  if (is.na(control$min_gain_per_case %||% 0))
    control$min_gain_per_case <- default_min_gain(response$likelihood, nrow(basis))
  if (is.na(control$refresh_every %||% 1L))
    control$refresh_every <- default_refresh_every(response$likelihood, nrow(basis))
  layout <- src$layout
  m <- layout$m
  q <- layout$q
  bias <- layout$bias
  targets <- response$targets
  # A fit of pairs of classes trains on each pair's rows (R/multiclass.R).
  multiclass <- fit_multiclass(response, control)
  pairs <- identical(multiclass, "pairs")
  labels <- if (pairs) pair_labels(response$levels) else response$levels
  k <- if (pairs) length(labels) else ncol(targets)
  exact <- source_exact(src)
  # The classes of a one-against-the-rest fit are independent runs, spread
  # over the user's future plan when there is one (the runs draw no random
  # numbers, so where they run changes nothing). Run here, class after class,
  # they share the R API's own basis: each run scales it in place and the
  # next finds it made again where it is (the kernel costs little next to a
  # run), so that no class copies it.
  refill <- k > 1L && exact && !future_plan_set()
  in_place <- control$scale_in_place && source_own(src) && (k == 1L || refill) && !pairs
  # The runs weigh the cases as the response says (every class's run alike;
  # a pair's run its own cases'); the fit's own control does not keep them.
  fit_control <- control
  control$case_weights <- response$case_weights
  runs <- if (pairs) train_pairs(basis, response, family, control, verbose, layout)
          else if (k == 1L)
            list(train_with_fallback(basis, targets[, 1L], family, control, verbose, layout,
                                     if (in_place) src))
          else if (in_place) {
            progress <- progress_for(k)
            lapply(seq_len(k), function(j) {
              if (j > 1L) source_basis(src, into = basis)
              if (verbose)
                cat(gettextf("== class %s against the rest\n", sQuote(response$levels[j], FALSE)))
              run <- train_with_fallback(basis, targets[, j], family, control, verbose, layout,
                                         src)
              if (!is.null(progress)) progress()
              run
            })
          } else run_tasks(seq_len(k), train_class, basis = basis, targets = targets,
                         likelihood = response$likelihood, levels = response$levels,
                         control = control, verbose = verbose, layout = layout,
                         progress = progress_for(k))
  kept_of <- function(block) sort(unique(unlist(lapply(runs, function(r)
    layout_split(layout, r$columns)[[block]]))))
  index <- kept_of("kernel")
  findex <- kept_of("features")
  weights <- matrix(0, length(index), k)
  fweights <- matrix(0, length(findex), k)
  bias_weights <- numeric(k)
  gathered <- layout_columns(layout, index, findex, constant = TRUE)
  posterior <- vector("list", k)
  for (j in seq_len(k)) {
    cols <- runs[[j]]$columns
    w <- runs[[j]]$weights
    at <- layout_split(layout, cols)
    weights[match(at$kernel, index), j] <- w[at$on_kernel]
    fweights[match(at$features, findex), j] <- w[at$on_features]
    bias_weights[j] <- sum(w[at$on_constant])
    if (!is.null(runs[[j]]$sigma))
      posterior[[j]] <- list(position = match(cols, gathered),
                             sigma = runs[[j]]$sigma, alpha = runs[[j]]$alpha)
  }
  has_posterior <- !any(vapply(posterior, is.null, logical(1)))
  feature_values <- if (q) source_feature_values(src, findex)
  if (exact) {
    vectors <- src$kernel_cases[source_case_of(src, index), , drop = FALSE]
    link <- .Call(C_vb_link, src$kernel_cases, vectors, weights, src$lambda, src$scaled, TRUE)
    if (q) link <- link + feature_values %*% fweights
    link_var <- if (has_posterior)
      .Call(C_vb_variance, src$kernel_cases, vectors, src$lambda, src$scaled,
            lapply(posterior, function(r) as.integer(r$position) - 1L),
            lapply(posterior, `[[`, "sigma"),
            if (q) feature_values)
    if (is.null(link) || (has_posterior && is.null(link_var)))
      stop("internal: the training cases are not all 0/1", call. = FALSE)
  } else {
    phi <- if (in_place) source_columns(src, index) else basis[, index, drop = FALSE]
    link <- phi %*% weights
    if (q) link <- link + feature_values %*% fweights
    if (has_posterior) {
      if (q) phi <- cbind(phi, feature_values)
      link_var <- link_variance(list(posterior = posterior, bias = bias), phi)
    }
  }
  if (!has_posterior) {
    posterior <- NULL
    link_var <- NULL
  }
  link <- sweep(link, 2L, bias_weights, "+")
  dimnames(link) <- list(if (src$type == "basis") rownames(src$given) else rownames(src$cases),
                         if (k > 1L) labels)
  run_table <- run_summary(runs, layout, if (k > 1L) labels else NA_character_)
  # A run that ends at the limit still adding and deleting is named so here;
  # on few cases it is diagnosed as cycling as well (R/degenerate.R).
  growing <- still_adding_and_deleting(run_table, control)
  for (j in which(!run_table$converged))
    velbrook_warning("velbrook_iteration_limit",
                     gettextf("the training run%s reached 'max_iterations' (%d) before converging%s",
                              if (pairs) gettextf(" of the pair %s", sQuote(labels[j], FALSE))
                              else if (k > 1L) gettextf(" of class %s against the rest",
                                                        sQuote(response$levels[j], FALSE)) else "",
                              control$max_iterations,
                              if (growing[j])
                                gettextf(", still adding and deleting basis functions (%d additions, %d deletions): raise 'max_iterations', or stop earlier with a larger 'min_gain_per_case' of velbrook_control()",
                                         run_table$added[j], run_table$deleted[j])
                              else ""),
                     class_label = if (k > 1L) labels[j] else NA_character_,
                     max_iterations = control$max_iterations)
  list(likelihood = response$likelihood, levels = response$levels, multiclass = multiclass,
       y = response$y, n_cases = nrow(basis), index = index,
       weights = weights, feature_index = findex, feature_weights = fweights,
       bias = bias, bias_weights = bias_weights,
       linear.predictors = link, runs = run_table,
       posterior = posterior, link_variance = link_var,
       log_ml = sum(run_table$log_ml),
       noise_std = family$noise_std(runs),
       control = fit_control, case_weights = response$case_weights,
       class_weights = response$class_weights)
}

# One row per run: what it kept, how it went, and how it ended.
run_summary <- function(runs, layout, class_names) {
  kept <- lapply(runs, function(r) layout_split(layout, r$columns))
  out <- data.frame(
    class = class_names,
    vectors = vapply(kept, function(a) length(a$kernel), integer(1)),
    features = vapply(kept, function(a) length(a$features), integer(1)),
    iterations = vapply(runs, function(r) as.integer(r$iterations), integer(1)),
    converged = vapply(runs, function(r) isTRUE(r$converged), logical(1)),
    do.call(rbind, lapply(runs, function(r) {
      cnt <- as.integer(r$counts)
      data.frame(added = cnt[1L], deleted = cnt[2L], reestimated = cnt[3L],
                 deferred = cnt[4L])
    })),
    updates = vapply(runs, function(r) as.integer(r$updates), integer(1)),
    broken = vapply(runs, broken_run, logical(1)),
    fallback = vapply(runs, function(r) isTRUE(r$fallback), logical(1)),
    log_ml = vapply(runs, function(r) as.double(r$log_ml), double(1)),
    stringsAsFactors = FALSE)
  if (!layout$q) out$features <- NULL
  if (!layout$q) out$fallback <- NULL
  out
}

# A run whose numbers broke down: a log marginal likelihood that is not
# finite, or a linear predictor far beyond anything the data call for (a
# class that a few feature columns separate exactly drives its weights
# without bound), beyond the family's limit. Measured on the link, not the
# weights, which are on the caller's columns and may be large where the
# columns are tiny.
broken_run <- function(run) {
  if (!is.null(run$broken)) return(run$broken)
  !is.finite(run$log_ml) || !all(is.finite(run$weights))
}

# The link of the run's weights comes from `src` when given (a basis that
# its run scaled in place: the native pass on a kernel basis, where the
# run's columns recomputed for every case would be an N x m matrix beside
# the basis, or the recomputed columns), else from the basis itself.
mark_broken <- function(run, basis, src, targets, family, control) {
  link <- if (!length(run$columns)) 0
          else if (!is.null(src) && source_exact(src)) abs(source_link(src, run$columns, run$weights))
          else if (!is.null(src)) abs(source_columns(src, run$columns) %*% run$weights)
          else abs(basis[, run$columns, drop = FALSE] %*% run$weights)
  limit <- family$broken_limit(targets, control)
  run$broken <- !is.finite(run$log_ml) || !all(is.finite(link)) || max(link, 0) > limit
  run
}

# One run on the basis. When feature columns break the run down (or it
# fails), the class is fitted again on the kernel columns and the constant
# alone, its columns reported on the whole basis; the run says so
# (`fallback`). `src`, for a basis that the run scales in place, recomputes
# its columns.
train_with_fallback <- function(basis, targets, family, control, verbose, layout, src = NULL) {
  in_place <- !is.null(src)
  if (!layout$q || !layout$m)
    return(mark_broken(family$train(basis, targets, control, verbose, in_place),
                       basis, src, targets, family, control))
  # A run that ends without results on the features (a failed factorisation
  # of nearly dependent columns) is fitted again on the kernel the same way.
  run <- tryCatch(mark_broken(family$train(basis, targets, control, verbose, in_place),
                              basis, src, targets, family, control),
                  velbrook_training_error = function(e) list(broken = TRUE))
  if (!run$broken) return(run)
  keep <- layout_without_features(layout)
  # After a run in place the basis holds scaled columns: the kernel ones are
  # read (recomputed) unscaled, into a basis that this run scales in place.
  again <- family$train(if (in_place) source_columns(src, keep) else basis[, keep, drop = FALSE],
                        targets, control, verbose, in_place)
  again$columns <- keep[again$columns]
  again$fallback <- TRUE
  mark_broken(again, basis, src, targets, family, control)
}

train_class <- function(j, basis, targets, likelihood, levels, control, verbose, layout) {
  if (verbose)
    cat(gettextf("== class %s against the rest\n", sQuote(levels[j], FALSE)))
  train_with_fallback(basis, targets[, j], velbrook_family(likelihood), control, verbose,
                      layout)
}
