# Direct calls of the plain .C kernel routines, as any R caller makes them.
c_aakernel <- function(cases, lambda) {
  cases <- as.matrix(cases)
  n <- nrow(cases)
  .C("aakernel", as.double(cases), as.double(lambda), kernel = double(n * n),
     as.integer(n), as.integer(ncol(cases)), PACKAGE = "velbrook")$kernel
}

c_aapredict <- function(new_cases, cases, lambda) {
  new_cases <- as.matrix(new_cases)
  cases <- as.matrix(cases)
  m <- nrow(new_cases)
  n <- nrow(cases)
  out <- .C("aapredict", as.double(new_cases), as.double(cases),
            as.double(lambda), kernel = double(m * n), as.integer(m),
            as.integer(ncol(cases)), as.integer(n), PACKAGE = "velbrook")$kernel
  matrix(out, m, n)
}
