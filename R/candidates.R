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
  if (identical(candidates, "all")) return(NULL)
  if (!is.numeric(candidates) || !length(candidates) || anyNA(candidates) ||
      any(candidates != round(candidates)))
    stop("'candidates' must be \"all\", a number of candidates or the indices of the candidate cases",
         call. = FALSE)
  if (length(candidates) == 1L) {
    if (candidates < 1)
      stop("'candidates' must be at least 1", call. = FALSE)
    if (candidates >= n) return(NULL)
    return(list(index = spread_candidates(cases, as.integer(candidates)), how = "spread"))
  }
  if (any(candidates < 1 | candidates > n))
    stop(gettextf("'candidates' must be case indices from 1 to %d", n), call. = FALSE)
  index <- sort(unique(as.integer(candidates)))
  if (length(index) == n) return(NULL)
  list(index = index, how = "given")
}

# m cases spread over the 0/1 matrix `cases`: a farthest-point traversal in
# Hamming distance on the packed cases (sorted case indices).
spread_candidates <- function(cases, m) {
  index <- .Call(C_vb_spread, cases, as.integer(m))
  if (is.null(index)) stop("internal: the cases are not all 0/1", call. = FALSE)
  sort(index)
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
