\name{fingerprints}
\alias{fingerprints}
\docType{data}
\title{Synthetic Binary Fingerprints of Active and Inactive Compounds}
\description{
  240 synthetic compounds described by 64 binary fingerprint bits, with an
  activity class. The classes differ in the rates of the first 20 bits, the
  way substructure bits of active and inactive compounds do; the other bits
  are noise. Small enough for examples that run in a second.
}
\usage{fingerprints}
\format{
  A data frame with 240 rows and 65 columns: \code{activity}, a factor with
  levels \code{"inactive"} and \code{"active"} (107 active), and the integer
  0/1 features \code{bit01} to \code{bit64}.
}
\source{
  Generated with
\preformatted{set.seed(20261222)
n <- 240; p <- 64
activity <- factor(ifelse(runif(n) < 0.4, "active", "inactive"),
                   levels = c("inactive", "active"))
rate <- matrix(0.3, n, p)
act <- activity == "active"
rate[act, 1:12] <- 0.6; rate[!act, 1:12] <- 0.2
rate[act, 13:20] <- 0.15; rate[!act, 13:20] <- 0.45
bits <- matrix(as.integer(runif(n * p) < rate), n, p,
               dimnames = list(NULL, sprintf("bit\%02d", 1:p)))
fingerprints <- data.frame(activity = activity, bits)}
}
\examples{
table(fingerprints$activity)
colMeans(fingerprints[fingerprints$activity == "active", 2:21])
}
\keyword{datasets}
