# Candidate subsets: training on the kernel of all N cases against M of them.
#
# The run's cost grows with N x M x (model size) and its memory with N x M, so
# beyond a few thousand cases the square N x N basis buys little accuracy for
# its time and memory; a basis of the kernel against a subset of the cases
# spread over the data keeps the accuracy (bench/README.md, "Candidate
# subsets") at a fraction of the cost.

# The default number of candidates: every case up to
# `default_candidate_threshold` cases, above that a quarter of the cases, but
# at least `default_candidate_threshold` and at most `default_candidate_count`.
# Measured on synthetic and DNA-like data (bench/scaling.R, 8 to 16 training
# draws per size): from 500 to 1000 cases 250 spread-out candidates held out
# better than the square basis, where the square basis lets the run fit the
# training cases too closely (synthetic, 1000 cases: 95.0 % against 93.4 %,
# log loss 0.22 against 0.28; DNA-like: 88.5 % against 88.3 %, 0.28 against
# 0.30), and better than 333 or 500 of them; at 1500 cases 375 held out as
# well as 500, and from 2000 cases on 500 within 0.3 points of the square
# basis. The run's time grows about linearly with M. On the benchmark suite's
# sets of 290 to 470 training cases (BreastCancer, HouseVotes84, Soybean,
# Boston) 250 candidates held out about as well as the square basis (accuracy
# 0 to 0.5 points higher, log loss within 0.008, Boston's RMS error lower).
default_candidate_threshold <- 250L
default_candidate_share <- 0.25
default_candidate_count <- 500L

default_candidate_number <- function(n) {
  if (n <= default_candidate_threshold) return(as.integer(n))
  as.integer(min(max(default_candidate_threshold, floor(default_candidate_share * n)),
                 default_candidate_count))
}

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
                                     default_candidate_threshold),
                  spread = "spread over the data",
                  given = "given as indices"))
}
