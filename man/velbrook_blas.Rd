\name{velbrook_blas}
\alias{velbrook_blas}
\alias{print.velbrook_blas}
\title{The BLAS Library in Use}
\description{
  Names the BLAS library that this R session uses. Training a relevance
  vector machine is dense linear algebra on the kernel matrix. Under the
  reference BLAS its large products run an order of magnitude slower than
  under an optimised BLAS, so there training computes them with the
  package's own kernels (\code{velbrook_control(products = "auto")}): a fit
  on 2000 cases of mlbench's DNA data took 0.5 s with them, 6 s with the
  reference BLAS's products and 0.6 s with OpenBLAS.
}
\usage{
velbrook_blas()
}
\details{
  R loads its BLAS when it starts, and a package cannot change it. On
  Debian, installing \code{libopenblas0-pthread} makes OpenBLAS the BLAS of
  every session (through the alternatives system); for one session, start R
  with the OpenBLAS directory first in \env{R_LD_LIBRARY_PATH}, for example
  \preformatted{R_LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-pthread:/usr/lib/R/lib R}

  Other linear algebra (the factorisations of cross-validation's fits, the
  variances of predictions) still runs on R's BLAS.
}
\value{
  An object of class \code{"velbrook_blas"}, a list with \code{name}
  (\code{"reference"}, \code{"OpenBLAS"}, \code{"MKL"}, \code{"ATLAS"},
  \code{"BLIS"}, \code{"FlexiBLAS"}, \code{"Accelerate"} or
  \code{"unknown"}) and \code{path}, the library file, as
  \code{extSoftVersion()} reports it with symbolic links resolved.
}
\examples{
velbrook_blas()
}
\keyword{utilities}
