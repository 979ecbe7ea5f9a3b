# Candidate subsets: training on the kernel of all N cases against M of them.
#
# The run's cost grows with N x M x (model size) and its memory with N x M, so
# beyond a few thousand cases the square N x N basis buys little accuracy for
# its time and memory; a basis of the kernel against a subset of the cases
# spread over the data keeps the accuracy at a fraction of the cost
# (bench/decisions.md#candidate-count, bench/decisions.md#candidate-spread).

# The default number of candidates is the policy's
# (default_candidate_number(), bench/decisions.md#candidate-count): every case up to a few hundred,
# then a share of the cases spread over the data.

# The candidates as sorted case indices, or NULL for every case, with a word
# for print(). `candidates`: NULL (the default rule), "all", a count, or the
# indices of the cases (at least two).
choose_candidates <- function(candidates, cases) {
  n <- nrow(cases)
  if (is.null(candidates)) {
    m <- default_candidate_number(n)
    if (m >= n) return(NULL)
    return(list(index = spread_candidates(cases, m), how = "default"))
  }
  check_candidates(candidates, n)
  if (identical(candidates, "all")) return(NULL)
  if (length(candidates) == 1L) {
    if (candidates >= n) return(NULL)
    return(list(index = spread_candidates(cases, as.integer(candidates)), how = "spread"))
  }
  index <- sort(as.integer(candidates))
  if (length(index) == n) return(NULL)
  list(index = index, how = "given")
}

# Stops unless `candidates` is NULL, "all", a number of candidates from 2 to
# the number of cases `n`, or the indices of at least two distinct cases. A
# single number is a count, never an index, so one case cannot be given as
# an index; the spread-out selection of a count takes distinct cases only.
check_candidates <- function(candidates, n) {
  if (is.null(candidates) || identical(candidates, "all")) return(invisible())
  if (!is.numeric(candidates) || !length(candidates) || anyNA(candidates) ||
      any(candidates != round(candidates)))
    stop("'candidates' must be \"all\", a number of candidates or the indices of the candidate cases",
         call. = FALSE)
  if (length(candidates) == 1L) {
    if (candidates < 2)
      stop(gettextf("'candidates' = %s is a number of candidates (a single number is never an index), which must be at least 2",
                    format(candidates)), call. = FALSE)
    if (candidates > n)
      stop(gettextf("'candidates' = %s asks for more candidates than the %d cases: give at most %d, or \"all\" for every case",
                    format(candidates), n, n), call. = FALSE)
    return(invisible())
  }
  if (any(candidates < 1 | candidates > n))
    stop(gettextf("'candidates' must be case indices from 1 to %d", n), call. = FALSE)
  twice <- unique(candidates[duplicated(candidates)])
  if (length(twice))
    stop(gettextf("'candidates' gives the case%s %s more than once: give each candidate case once (at least two of them)",
                  if (length(twice) > 1L) "s" else "", paste(head(twice, 5L), collapse = ", ")),
         call. = FALSE)
  invisible()
}

# m cases spread over the 0/1 matrix `cases`: a farthest-point traversal in
# Hamming distance on the packed cases (sorted case indices). The traversal
# takes a copy of a case taken before only once every distinct case is
# taken (all are then at distance 0), and a copy adds a kernel column equal
# to another's, which the run cannot tell apart: those copies are left out
# (the case taken first of each stays), so that fewer than m cases remain
# when the cases hold fewer than m distinct ones.
spread_candidates <- function(cases, m) {
  index <- .Call(C_vb_spread, cases, as.integer(m))
  if (is.null(index)) stop("internal: the cases are not all 0/1", call. = FALSE)
  sort(index[!repeated_rows(cases[index, , drop = FALSE])])
}

# Which rows of the 0/1 matrix `x` repeat an earlier one (duplicated(x)
# without a string per row): equal rows have the same count of ones and the
# same sums of their column numbers and of their squares (exact integer
# sums), so only rows that agree on those are compared.
repeated_rows <- function(x) {
  out <- logical(nrow(x))
  if (nrow(x) < 2L) return(out)
  j <- as.double(seq_len(ncol(x)))
  sums <- x %*% (if (ncol(x) <= 2e5) cbind(1, j, j^2) else cbind(1, j))
  key <- do.call(paste, lapply(seq_len(ncol(sums)), function(k) sprintf("%.17g", sums[, k])))
  for (group in split(seq_len(nrow(x)), key)) {
    for (a in seq_along(group)[-1L]) {
      i <- group[a]
      for (b in group[seq_len(a - 1L)])
        if (!out[b] && identical(x[i, ], x[b, ])) {
          out[i] <- TRUE
          break
        }
    }
  }
  out
}

describe_candidates <- function(x) {
  cand <- x$candidates
  if (is.null(cand)) return(NULL)
  gettextf("Candidates: %d of %d cases (%s)\n", length(cand$index), x$n_cases,
           switch(cand$how,
                  default = gettextf("spread over the data; chosen by default above %d cases: candidates = \"all\" trains on every case",
                                     policy$candidate_threshold),
                  spread = "spread over the data",
                  given = "given as indices"))
}
