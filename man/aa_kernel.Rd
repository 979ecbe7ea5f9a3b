\name{aa_kernel}
\alias{aa_kernel}
\title{Aitchison-Aitken Kernel of Binary Cases}
\description{
  The Aitchison-Aitken kernel matrix of the rows of \code{x}, or of the rows
  of \code{x} against the rows of \code{y}, for cases described by 0/1
  features.
}
\usage{
aa_kernel(x, y = NULL, lambda, scaled = FALSE)
}
\arguments{
  \item{x}{the cases, one per row: a numeric or logical matrix of 0/1
    values, or a data frame whose columns are 0/1 numbers, logicals or
    factors. A factor with two levels is one feature (levels spelled
    \code{"0"} and \code{"1"} keep those values, otherwise the second level
    is 1); a factor with more levels becomes one 0/1 indicator feature per
    level.}
  \item{y}{\code{NULL}, or more cases with the same columns as \code{x}
    (matched by name when both have names), encoded as \code{x} is.}
  \item{lambda}{the kernel parameter, a number in (0, 1]: the weight of an
    agreeing feature, \code{1 - lambda} being that of a disagreeing one.
    Below 0.5 the kernel grows with the number of disagreeing features: it
    is no similarity, and \code{\link{velbrook}} and
    \code{\link{cv.velbrook}} refuse such values.}
  \item{scaled}{\code{FALSE} for the kernel values themselves; \code{TRUE}
    for the scaled form that never underflows (see Details).}
}
\details{
  With \eqn{p} features, two cases that disagree on \eqn{d} of them have the
  kernel value \eqn{(1 - \lambda)^d \lambda^{p - d}}{(1 - lambda)^d lambda^(p - d)}:
  \eqn{\lambda^p}{lambda^p} on the diagonal, and \eqn{0.5^p} for every pair
  when \code{lambda} is 0.5.

  \strong{Wide data.} The raw values shrink like \eqn{\lambda^p}{lambda^p}:
  with 2048 features and \code{lambda} = 0.5 every value is
  \eqn{0.5^{2048}}{0.5^2048}, which is 0 in double precision, and from about
  1022 features on they are subnormal and lose their precision. The scaled
  form divides by the largest value the kernel can take, \eqn{\lambda^p}{lambda^p}
  for \code{lambda} \eqn{\ge}{>=} 0.5 and \eqn{(1-\lambda)^p}{(1 - lambda)^p}
  below, giving \eqn{((1 - \lambda)/\lambda)^d}{((1 - lambda) / lambda)^d}
  (or \eqn{(\lambda/(1 - \lambda))^{p - d}}{(lambda / (1 - lambda))^(p - d)}),
  which is 1 on the diagonal and never underflows for \code{lambda} at or
  above 0.5. Below 0.5 it is 1 only for cases that disagree on every
  feature, and underflows to 0 for cases that agree on many: at
  \code{lambda} = 0.3 on 2000 features, for every pair of cases but
  complementary ones. Because training scales every basis column to unit length, a
  model trained on the scaled form is the model of the raw form wherever the
  raw form is representable: the same relevance vectors, and weights that
  differ by the constant factor. \code{\link{velbrook}} uses the scaled form
  by default.

  \strong{Choosing lambda.} What matters is the decay per disagreeing
  feature, \eqn{(1 - \lambda)/\lambda}{(1 - lambda) / lambda}, taken to the
  power of the number of disagreements. With many features the kernel is
  extremely peaked unless \code{lambda} is close to 0.5: with 180 features
  and \code{lambda} = 0.8 a value falls by a factor 4 for every disagreeing
  feature, the kernel matrix is nearly diagonal and nothing generalises.
  Useful values are \eqn{\lambda = 0.5 + c/p}{lambda = 0.5 + c / p} with
  \eqn{c} of the order of 1 (about 0.505 to 0.51 for 180 features, 0.501 for
  2048); \code{\link{cv.velbrook}} searches over \eqn{c}.

  The raw form gives the same values as the plain entry points
  \code{.C("aakernel", ...)} and \code{.C("aapredict", ...)}, bit for bit.
}
\value{
  A matrix with one row per row of \code{x} and one column per row of
  \code{y} (or of \code{x} when \code{y} is \code{NULL}), with their row
  names as dimnames.
}
\seealso{\code{\link{velbrook}}, \code{\link{cv.velbrook}}}
\examples{
x <- rbind(a = c(0, 1, 1), b = c(1, 1, 0), c = c(0, 1, 0))
aa_kernel(x, lambda = 0.8)               # a and b: 0.2^2 * 0.8
aa_kernel(x, lambda = 0.8, scaled = TRUE)  # divided by 0.8^3
aa_kernel(x[1:2, ], x, lambda = 0.8)     # rows of x[1:2, ] against x

# Wide binary data: the raw form underflows, the scaled form does not
set.seed(1)
wide <- matrix(rbinom(3 * 2048, 1, 0.5), 3)
range(aa_kernel(wide, lambda = 0.501))
range(aa_kernel(wide, lambda = 0.501, scaled = TRUE))

# A data frame of 0/1 integer columns, the fingerprints data
k <- aa_kernel(fingerprints[1:5, -1], lambda = 0.5 + 2 / 64)
round(k / diag(k)[1], 3)
}
\keyword{multivariate}
