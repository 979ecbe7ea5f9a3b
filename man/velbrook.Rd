\name{velbrook}
\alias{velbrook}
\alias{velbrook.default}
\alias{velbrook.formula}
\title{Fit a Relevance Vector Machine}
\description{
  Fits a sparse Bayesian kernel model (a relevance vector machine) by fast
  marginal-likelihood maximisation: classification of a two-level response
  (Bernoulli likelihood), of more classes (one model per class against the
  rest), or regression (Gaussian likelihood). The basis is the
  Aitchison-Aitken kernel of the cases (\code{x}), or any basis matrix you
  computed yourself (\code{basis}).
}
\usage{
velbrook(x, ...)

\method{velbrook}{default}(x, y, lambda = NULL, basis = NULL,
  likelihood = NULL, max_iterations = 1000L, min_delta_log_alpha = NULL,
  noise_std = NULL, bias = TRUE, scaled = TRUE, candidates = NULL,
  verbose = FALSE, columns = NULL, kernel_columns = NULL,
  weights = NULL, class.weights = NULL,
  control = velbrook_control(), ...)

\method{velbrook}{formula}(formula, data = NULL, ..., weights, subset, na.action)
}
\arguments{
  \item{x}{the training cases, one per row: a numeric or logical matrix of
    0/1 values, a matrix of the \pkg{Matrix} package (a sparse
    \code{dgCMatrix} of fingerprints or word counts that are 0/1, or
    \code{lgCMatrix}, \code{ngCMatrix}, \code{dgTMatrix}, \code{dgRMatrix}
    and the other classes, which are coerced), or a data frame of 0/1
    numbers, logicals and factors. A sparse matrix gets the checks and gives
    the fit of the dense matrix with the same values, without ever being
    made dense: the kernel, the default \code{lambda} and the candidate
    cases are counted on its stored ones, and only the feature columns that
    a fit with \code{columns = "both"} or \code{"features"} offers are made
    dense (for wide data the default fit has none), so a fit on wide sparse
    data needs the memory of its stored entries and of its basis. A
    two-level factor is one feature; a factor with more levels becomes one
    0/1 indicator feature per level, and an ordered factor (see
    \code{\link{ordered}}) also gets the features \dQuote{at least level
    k} (\code{"grade>=mid"}), so that the kernel sees how far apart two
    levels are: cases at levels i and j disagree on 2 + |i - j| features
    instead of 2 (the encoding is kept in the fit and applied again by
    \code{predict}). Give scores and other ordinal answers as ordered
    factors: with cross-validation that raised the held-out accuracy by 0.9
    points on BreastCancer (its nine scores of 1 to 10) and by 0.3 on
    Soybean (its five ordered factors); where only some scores of a set are
    declared ordered those weigh more in the kernel than the rest (-0.3
    points with five of BreastCancer's nine). Leave it out (or \code{NULL}) when
    giving \code{basis}.}
  \item{y}{the response, one value per case: a factor, a logical or 0/1
    vector (classification), or a numeric vector (regression).}
  \item{lambda}{the Aitchison-Aitken kernel parameter, from 0.5 to 1 (below
    0.5 the kernel grows with the number of features on which two cases
    disagree, which is no similarity: such values are refused). By default
    it is computed from the training cases: two cases that disagree on the
    median number \eqn{d} of features over all pairs of training cases get the
    scaled kernel value 1/4, \eqn{\lambda = 1 / (1 + 4^{-1/d})}{lambda = 1 / (1 + 4^(-1/d))}
    (the median is taken over at most 400 cases spread evenly over the rows).
    When that value gives a degenerate model (see below) it is moved and the
    model fitted again, at most three times: doubling
    \eqn{\log(\lambda/(1-\lambda))}{log(lambda / (1 - lambda))} after a model with
    a single basis function or a single class, halving it after a Gaussian
    model that interpolates or a run that cycles. See Details, and
    \code{\link{cv.velbrook}} to choose it by the evidence or
    cross-validation.}
  \item{basis}{\code{"eigen"} with \code{x}: the basis is the eigenbasis of
    the cases' kernel (its eigenvectors scaled by the roots of their
    eigenvalues) rather than the kernel's columns of cases, so that every
    case takes part in every basis function; the sparsity is then over
    eigenfunctions, and predictions need every case the kernel was made of.
    Below 250 cases each case is a landmark; above, the default candidate
    cases are (a Nystrom basis). Without \code{lambda} the kernel's width is
    chosen by the evidence. \code{\link{cv.velbrook}} weighs it against the
    case basis (see there).
    Or, instead of \code{x}: a numeric basis matrix with one row per
    case and one column per basis function (\eqn{N \times M}{N x M}), for
    example an RBF kernel of the cases against themselves. Prediction then
    needs the basis of the new cases against the same \eqn{M} columns, or
    against the columns of the relevance vectors only; when both the
    training basis and the new one have column names (and the training
    names tell the columns apart), the columns are taken by name in any
    order, as the columns of \code{x} are, and a name the new basis lacks is
    an error. The fit is the same at any scale of the columns: a column
    whose largest entry lies outside \eqn{2^{-256}}{2^-256} to
    \eqn{2^{256}}{2^256}, where the lengths that training divides by would
    overflow or lose their digits, is multiplied by a power of two for
    training (which changes no digit) and its weight mapped back; a weight
    that double precision cannot hold on the column as given is an error.}
  \item{likelihood}{\code{"bernoulli"} (classification) or
    \code{"gaussian"} (regression). By default \code{"bernoulli"} for a
    factor, logical or 0/1 response and \code{"gaussian"} for any other
    numeric response; give \code{"gaussian"} to regress on a 0/1 response.}
  \item{max_iterations}{the iteration limit of each training run: each
    iteration adds, deletes or re-estimates one basis function. A run that
    reaches it keeps its last model, with a warning. Converging runs on a
    few thousand cases take some hundreds of iterations; the limit stops
    runs that cycle, as very peaked kernels can.}
  \item{min_delta_log_alpha}{the run stops when the best action is a
    re-estimation that changes the log precision of its weight by less than
    this (and no deletion is possible). Larger values stop earlier. The
    default follows what a run costs and what it buys. Bernoulli likelihood:
    1 at every size; on mlbench's BreastCancer, HouseVotes84, Soybean and
    70-case subsets of DNA (repeated stratified splits) runs to 0.1, 0.01 or
    0.001 gave the same held-out accuracy and a higher held-out log loss
    (the further re-estimates make the probabilities overconfident), at up to
    ten times the time. Gaussian likelihood: 0.001 while the basis has
    \eqn{N M \le 10^7}{N M <= 1e7} entries, rising linearly on the log scale
    to 1 at \eqn{N M = 4 \times 10^8}{N M = 4e8}; a Gaussian run costs
    milliseconds on hundreds of cases, and a looser threshold cost accuracy
    on noisy sinc and Boston data. On mlbench's DNA data (2000 training
    cases, \code{lambda} 0.505, Debian's reference BLAS, no intercept) 1 took
    29 s for 92.7\% held-out accuracy with 83 relevance vectors, where 0.3
    took 115 s (92.8\%, 100 vectors), 0.1 took 415 s (92.7\%, 93 vectors) and
    0.001 took 814 s (92.5\%, 91 vectors). Give a smaller value for the last
    digits of the marginal likelihood. Must be positive: at 0 no
    re-estimation is small enough to stop a run.}
  \item{noise_std}{Gaussian likelihood only: the initial noise standard
    deviation, re-estimated during the run. Default: a tenth of the
    standard deviation of \code{y}. Giving it for a classification is an
    error.}
  \item{bias}{\code{TRUE} (default) to add a constant column to the basis, so
    that the model can have an intercept; without it a rare class, or a
    response far from 0, has to be built from kernel columns. A formula
    without an intercept (\code{y ~ . - 1}, \code{y ~ . + 0}) means
    \code{bias = FALSE}; giving \code{bias = TRUE} with one is an error.
    \code{print} and \code{summary} say \dQuote{plus a bias} or
    \dQuote{no bias}.}
  \item{columns}{the candidate basis columns: \code{"kernel"}, the
    Aitchison-Aitken kernel of the cases; \code{"features"}, the 0/1 feature
    columns themselves (a sparse linear model); \code{"both"}, the kernel
    columns and the feature columns side by side, so that the sparse prior
    selects relevant cases and relevant features at once. The default
    (\code{NULL}) is \code{"kernel"} for a numeric response or a
    precomputed \code{basis}; for classes it is \code{"kernel"} up to
    \eqn{p/2} cases (\eqn{p} the number of 0/1 columns), \code{"both"}
    beyond \eqn{10 p} cases, and in between whichever of the two fits (both
    are made) has the larger log marginal likelihood, less one nat for each
    column the fit kept when there are more cases than \eqn{p}: the evidence
    integrates the weights out but fits each kept column's precision, and
    on data made of prototypes (cases near a few centres) the feature columns
    took the place of the relevance vectors in a third more columns, with the
    same evidence and 1 to 2.4 points less held-out accuracy, where the
    penalty kept the kernel alone; it kept both on DNA subsets of 300 to 900
    cases and on Soybean. \code{fit$kernel$columns} says which was kept. On the benchmark suite of the
    package (mlbench's DNA, BreastCancer, HouseVotes84 and Soybean) the
    feature columns beside the kernel raised the held-out accuracy by 2.4
    and 2.7 points on DNA's two tasks and by 1 point on Soybean, left
    HouseVotes84 unchanged and lowered BreastCancer's by 0.3, while on
    regression (MASS's Boston) they raised the error; on DNA subsets of 100
    and 150 cases they gained 7 to 14 points, and at 50 and 70 cases they lost
    5 to 12 points on average. Feature columns
    that are constant or repeat another are left out, and with an intercept
    so is the indicator of the most frequent level of each factor whose
    indicators sum to 1 (they would make an exact linear dependence with the
    constant), so that each indicator offered marks a departure from the
    usual answer; an ordered factor's \dQuote{at least} features, sums of
    its indicators, are never offered.
    \code{summary} lists the selected features with their weights;
    \code{\link{cv.velbrook}} chooses among the three.}
  \item{kernel_columns}{the columns of \code{x} that the kernel compares
    cases on, by name or number (a factor stands for all its 0/1
    columns); \code{NULL} (default) for all of them. The fit records them
    (\code{fit$kernel$kernel_inputs}, and their 0/1 columns as
    \code{fit$kernel$kernel_columns}); \code{predict} takes new cases with
    all the columns of \code{x} and reads these for the kernel, the default
    \code{lambda} and the spread-out candidates are computed on them, and
    feature columns (\code{columns = "both"}) are still all the features.
    \code{\link{cv.velbrook}} offers a kernel on the columns of the
    features that a \code{"both"} fit selected.}
  \item{scaled}{\code{TRUE} (default) to train on the scaled kernel, which
    never underflows (see Details); \code{FALSE} for the raw kernel values.
    Only for the Aitchison-Aitken kernel.}
  \item{candidates}{which cases the basis is made of (Aitchison-Aitken
    kernel only): the kernel of all cases against the candidates. A number
    \eqn{M} from 2 to the number of cases takes \eqn{M} distinct cases
    spread over the data (see Details; fewer when the data hold fewer
    distinct cases, since a copy of a case adds a kernel column equal to its
    own); a vector of at least two distinct case indices takes those cases
    (a single number is always a count); \code{"all"} every case (the
    square basis). A basis that needs more memory than the machine has
    available (or than R can allocate) is refused before it is made, with
    the memory it needs. Default \code{NULL}: every case up to 250 cases,
    then a quarter of the cases spread over the data, at least 250 and at
    most 500; \code{print} says when candidates were used.}
  \item{verbose}{\code{TRUE} to show the console trace of the training run
    (its progress lines and action summary) as it runs.}
  \item{weights}{case weights, one per case, finite and not negative
    (not all 0); in a formula fit evaluated in \code{data} (and subset with
    it), as \code{\link{lm}} does. A case of weight \eqn{k} counts in the
    likelihood of the training run as \eqn{k} copies of it: a weighted
    likelihood, not resampling, so a case of weight 0 takes no part in the
    fit but stays a training case (its kernel column is still a
    candidate). The scale of the weights matters, as more data does:
    weights of 2 are every case given twice. A regression's noise level is
    estimated on the weights' total as the number of cases. The defaults
    that depend on the number of cases (the threshold, the candidates,
    lambda, the folds) read the number of rows. Default \code{NULL}: every
    case once.}
  \item{class.weights}{for classification, weights of the classes: a
    numeric vector named by classes of \code{y} (classes left out weigh 1),
    which multiply the weights of their cases in every model (with more
    classes, in each class's model against the rest), as in
    \code{e1071::svm}; or \code{"inverse"}, which weighs each class by the
    inverse of its (weighted) count, \eqn{W / (K W_c)}, so that the
    \eqn{K} classes weigh the same and the weights' total stays that of the
    cases (for imbalanced data, where a rare class would otherwise count
    little). \code{print} and \code{summary} say that a fit is weighted;
    the fit keeps the weights of its cases as \code{case_weights} and the
    class weights as \code{class_weights}.}
  \item{control}{the technical constants, from
    \code{\link{velbrook_control}}; the fit keeps them.}
  \item{formula}{a formula \code{response ~ features}, as in
    \code{\link{lm}}: every variable that a term on its right-hand side
    uses alone is a feature (\code{y ~ .} all the others, \code{y ~ . - a}
    all but \code{a}; \code{- 1} or \code{+ 0} drops the constant, see
    \code{bias}). An interaction term (\code{a:b}, \code{a * b},
    \code{(.)^2}) of 0/1 numbers, logicals and two-level factors is the
    product of their 0/1 columns, itself a 0/1 feature named by the term
    (\code{"a:b"}); a factor of more levels takes part through each of its
    indicators, the columns named as \code{\link{model.matrix}} names them
    (\code{"colourred:b"}, the first variable's levels varying fastest). A
    number other than 0 and 1 in an interaction is an error naming the
    term. \code{predict} makes the same columns of the new cases.}
  \item{data}{a data frame holding the variables of \code{formula}.}
  \item{subset}{an optional vector selecting the rows of \code{data} to use.}
  \item{na.action}{by default missing values are an error; give
    \code{na.omit} to drop incomplete cases instead.}
  \item{\dots}{for the formula method, the arguments of the default method.
    Anything else is an error, so that a misspelt argument is not ignored;
    arguments are matched by their full names only (\code{kernel =
    "rbfdot"} is refused by that name, not taken for
    \code{kernel_columns}).}
}
\details{
  \strong{Training.} The model starts with the one basis function best
  aligned with the targets; each iteration scores every candidate and adds,
  deletes or re-estimates exactly one, until no action gains enough log
  marginal likelihood (\code{min_delta_log_alpha}) or \code{max_iterations}
  is reached. Most weights end at zero: the cases that keep one are the
  relevance vectors, and the fit stores them, so prediction needs no other
  training data. Every basis column is scaled to unit length inside
  training and the weights are reported on the columns as given.
  A run that the native code ends without results (a failed Cholesky
  factorisation, a rank-deficient start, weights that are not finite, lack
  of memory, or an interrupt: Ctrl-C stops a long run before its next
  iteration; or values the run refuses before it starts, such as a basis
  column whose length double precision cannot hold) is an error of class
  \code{"velbrook_training_error"}, whose message quotes the reason
  (fields \code{failure}: \code{"cholesky"}, \code{"rank_deficient"},
  \code{"non_finite"}, \code{"memory"}, \code{"interrupted"} or
  \code{"invalid_input"}, and \code{console}).

  \strong{Degenerate models.} A fit that is unlikely to be what you want
  gives a warning of class \code{"velbrook_degenerate_model"}, whose field
  \code{cause} says which: \code{"one_basis_function"} (a run kept a single
  basis function), \code{"one_class"} (the fit predicts one class for every
  training case), \code{"below_majority"} (its training accuracy is below
  the share of the largest class), \code{"interpolation"} (a Gaussian fit
  keeps at least 80\% of the cases with a noise estimate below 5\% of the
  standard deviation of \code{y}) or \code{"cycling"} (a run reached
  \code{max_iterations} with at least 5, and at least 5\% of its
  iterations, deletions). The message names the likely cause and what to
  try.

  \strong{Candidate subsets.} The cost of a run grows with the number of
  cases \eqn{N} times the number of basis columns \eqn{M} (and its memory
  with \eqn{N \times M}{N x M}), so beyond a few thousand cases the square
  basis costs much more than it gains. With \code{candidates} the basis is
  the kernel of all \eqn{N} cases against \eqn{M} candidate cases, and the
  relevance vectors are among the candidates. A number of candidates is
  chosen spread over the data: a farthest-point traversal in Hamming
  distance (starting from the case nearest to the featurewise majority, then
  always the case farthest from all taken so far), computed on the
  bit-packed cases. On the package's benchmark (DNA-like and synthetic
  data, 2000 to 8000 cases) 500 such candidates held out within 0.3 points
  of the square basis in a fraction of its time, and about as well as as
  many random ones (pass \code{sample(n, M)} for those). From 500 to 1000
  cases 250 candidates held out better than the square basis (synthetic
  data, 1000 cases, 16 training draws: 95.0\% against 93.4\% accuracy, log
  loss 0.22 against 0.28): with a column for every case the run fits the
  training cases too closely. So the default uses every case up to 250
  cases, then a quarter of the cases, at least 250 and at most 500; with the
  square basis the memory of a run is about two copies of the
  \eqn{N \times N}{N x N} kernel.

  \strong{More than two classes.} One model is trained per class against the
  rest, on the same kernel; \code{predict} normalises their probabilities to
  sum to 1. The classes are independent runs: with a \code{future::plan()}
  other than the sequential one (\pkg{future.apply} installed) they run on
  its workers, with the same results, grouped as
  \code{options(velbrook.chunks = )} says (by default one chunk per worker;
  see the argument \code{chunks} of \code{\link{cv.velbrook}}); with
  \pkg{progressr}, their progress is reported where the user asked for
  progress (see \code{\link{cv.velbrook}}).

  \strong{Progress of one fit.} A fit on thousands of cases is one long
  training run (minutes for the largest under the reference BLAS). Where
  progress is asked for through \pkg{progressr}
  (\code{progressr::handlers(global = TRUE)}, or
  \code{progressr::with_progress()}; under \command{Rscript} also
  \code{options(progressr.enable = TRUE)}), a run that has trained for a
  second shows its iterations, out of \code{max_iterations}, twice a
  second until the fit ends (most runs end well before the limit). Shorter
  fits show nothing, and without \pkg{progressr} nothing is asked of it.
  A fit with more than two classes counts its classes instead.

  \strong{Case weights} are not supported: every case counts alike in the
  training run, and there is no \code{weights} argument (giving one is an
  error).

  \strong{Refitting.} The stored \code{call} refits the model:
  \code{update(fit, lambda = 0.52)}, \code{update(fit, . ~ . - bit01)} and
  \code{eval(fit$call)} work for every interface, and
  \code{velbrook(formula = y ~ ., data = d)} is the formula method.

  \strong{Speed.} Training is dense linear algebra on the
  \eqn{N \times N}{N x N} kernel, so R's BLAS decides its speed: a fit on
  2000 cases of mlbench's DNA data took about 40 s with Debian's reference
  BLAS and 2--3 s with OpenBLAS. When the package is attached in an R
  whose BLAS is the reference one, a start-up note says how to get
  OpenBLAS; \code{\link{velbrook_blas}} names the BLAS in use.

  \strong{Choosing lambda.} The kernel value of two cases that disagree on
  \eqn{d} of \eqn{p} features is \eqn{(1-\lambda)^d\lambda^{p-d}}{(1 - lambda)^d lambda^(p - d)}, so what
  matters is the decay per disagreeing feature,
  \eqn{(1-\lambda)/\lambda}{(1 - lambda) / lambda}. With many features
  useful values sit just above 0.5: \eqn{\lambda = 0.5 + c/p}{lambda = 0.5 + c / p}
  with \eqn{c} between about 0.25 and 8. On mlbench's DNA data (180
  features) the best values are near 0.505--0.51 (\eqn{c} about 1--2); on
  2048-bit fingerprints 0.501 (\eqn{c} about 2) learns well and 0.505
  already fails. With 180 features and \code{lambda} = 0.8 a kernel value
  falls by a factor 4 per disagreeing feature and nothing generalises.
  \code{\link{cv.velbrook}} lays its grid out on \eqn{c}.

  \strong{Wide data.} With thousands of features the raw kernel underflows:
  with 2048 features and \code{lambda} near 0.5 every value is 0 in double
  precision. The fit therefore trains and predicts on the scaled kernel
  (\code{scaled = TRUE}, see \code{\link{aa_kernel}}), which is 1 on the
  diagonal and never underflows for \code{lambda} of 0.5 or more. It gives
  the model of the raw kernel wherever that is representable (the same
  relevance vectors, the weights multiplied by the constant scale), and the
  fit records the form, so \code{predict} uses the same. \code{scaled =
  FALSE} is refused when every raw value would be 0 or subnormal.
}
\value{
  An object of class \code{"velbrook"}, a list with
  \item{call}{the call.}
  \item{likelihood}{\code{"bernoulli"} or \code{"gaussian"}.}
  \item{levels}{the classes (for a Bernoulli fit); the second of two is the
    one whose probability \code{predict} returns (a character \code{y} is
    sorted alphabetically: give a factor to choose the order).
    \code{print} says which class that is.}
  \item{response_levels}{every level of the response, also those without
    cases, which are not classes of the fit; predicted classes are factors
    with these levels.}
  \item{kernel}{how the basis was made: \code{type}
    (\code{"aitchison-aitken"} or \code{"basis"}), and \code{lambda},
    \code{scaled}, \code{n_features} and the input \code{encoding}, or the
    number of basis columns \code{n_columns} and their \code{names}, with
    \code{exponents} when training multiplied columns by the powers of two
    \eqn{2^e}{2^e} (see \code{basis}; the posterior below is then of those
    columns).}
  \item{index}{the row numbers of the relevance vectors in the training
    data (the column numbers for a precomputed basis), increasing.}
  \item{candidates}{\code{NULL} for the square basis, or a list with the
    candidate case numbers \code{index} and \code{how} they were chosen
    (\code{"default"}, \code{"spread"} or \code{"given"}).}
  \item{vectors}{the encoded training rows of the relevance vectors
    (Aitchison-Aitken kernel only).}
  \item{vector_names}{the names of the relevance vectors: their training
    row names, or their row numbers as text when the rows have none (the
    column names or numbers of a precomputed basis); the names of
    \code{coef()}.}
  \item{weights}{their weights, a matrix with one column per model (one for
    two classes or regression, one per class otherwise); \code{coef()}
    returns them with names.}
  \item{bias, bias_weights}{whether a constant column was added, and its
    weight in each model (0 without).}
  \item{feature_index, feature_weights, feature_names}{with feature columns:
    the selected features (indices into \code{kernel$feature_index}, the
    features offered), their weights (one column per model) and names.}
  \item{posterior, link_variance}{each model's posterior covariance of its
    kept weights, with their final prior precisions (\code{sigma},
    \code{alpha}, and \code{position}, the kept columns among the relevance
    vectors, selected features and the constant, in that order), and the
    variance of the linear predictor of every training case; used by
    \code{predict} for predictive uncertainty.}
  \item{log_ml}{the log marginal likelihood of the fit, summed over its
    models.}
  \item{column_choice}{when the default \code{columns} fitted both the
    kernel alone and the kernel with the features (see \code{columns}):
    the \code{merit} of each (\code{kernel}, \code{both}: the log marginal
    likelihood less \code{penalty} nats per kept column; \code{-Inf} for a
    fit that failed); \code{print} reports it. \code{NULL} otherwise.}
  \item{linear.predictors}{the linear predictor of every training case.}
  \item{runs}{one row per training run: number of relevance vectors,
    iterations, whether it converged, the action counts (added, deleted,
    re-estimated, deferred), the likelihood updates and the final log
    marginal likelihood.}
  \item{noise_std}{the final noise standard deviation (Gaussian fits).}
  \item{y, n_cases, control}{the response, the number of cases and the
    training settings: the run's (\code{max_iterations},
    \code{min_delta_log_alpha}, for regression \code{y_scale} and
    \code{noise_std}) beside the constants of \code{\link{velbrook_control}}.}
  \item{terms, formula}{for a fit from a formula: the terms of its
    features (without the response), which \code{predict} applies to
    \code{newdata}, and the formula with the response, which \code{update}
    and \code{formula()} use.}
}
\seealso{\code{\link{velbrook_defaults}} for what the defaults do for your data,
  \code{\link{predict.velbrook}}, \code{\link{cv.velbrook}},
  \code{\link{aa_kernel}}}
\examples{
# Binary fingerprints, active against inactive
fit <- velbrook(activity ~ ., data = fingerprints[1:160, ], lambda = 0.525)
fit
summary(fit)
pred <- predict(fit, fingerprints[161:240, ], type = "class")
mean(pred == fingerprints$activity[161:240])

# The same from a matrix and a logical response, with the training trace
x <- as.matrix(fingerprints[, -1])
active <- fingerprints$activity == "active"
fit2 <- velbrook(x[1:160, ], active[1:160], lambda = 0.525, verbose = TRUE)
head(predict(fit2, x[161:240, ]))

# A precomputed basis: an RBF kernel of the cases
rbf <- function(a, b) exp(-outer(rowSums(a^2), rowSums(b^2), "+") / 20 +
                          2 * tcrossprod(a, b) / 20)
fit3 <- velbrook(y = active[1:160], basis = rbf(x[1:160, ], x[1:160, ]))
mean(predict(fit3, rbf(x[161:240, ], x[1:160, ]), type = "class") ==
     active[161:240])

# Regression on 0/1 features
set.seed(2)
score <- x[, 1] + x[, 2] - x[, 13] + rnorm(240, sd = 0.3)
reg <- velbrook(x[1:160, ], score[1:160], max_iterations = 5000)
reg$noise_std
pred <- predict(reg, x[161:240, ], interval = "prediction")
head(pred)
mean(pred[, "lwr"] <= score[161:240] & score[161:240] <= pred[, "upr"])

# Features beside the kernel: the sparse prior picks the relevant ones
lin <- velbrook(x[1:160, ], score[1:160], columns = "both", max_iterations = 5000)
summary(lin)$features

# The stored call refits: other settings, fewer features
update(fit, lambda = 0.52)
update(fit, . ~ . - bit01)$kernel$n_features

# Interactions of 0/1 features are their product columns
both <- velbrook(activity ~ bit01 * bit02 + ., data = fingerprints[1:160, ])
head(predict(both, fingerprints[161:240, ]))

# A sparse matrix gives the fit of the dense one
if (requireNamespace("Matrix", quietly = TRUE)) {
  sparse <- Matrix::Matrix(x, sparse = TRUE)
  sfit <- velbrook(sparse[1:160, ], active[1:160], lambda = 0.525)
  head(predict(sfit, sparse[161:240, ]))
}

\donttest{
# Three classes of mlbench's DNA data, each against the rest
if (requireNamespace("mlbench", quietly = TRUE)) {
  data("DNA", package = "mlbench")
  dna <- velbrook(Class ~ ., data = DNA[1:300, ], lambda = 0.505)
  table(predict(dna, DNA[2001:2300, ], type = "class"), DNA$Class[2001:2300])
}
}
}
\keyword{classif}
\keyword{regression}
