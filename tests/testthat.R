library(testthat)
library(velbrook)

test_check("velbrook")
