# velbrook: sparse Bayesian kernel classification of binary features.
#
# The user-facing functions live in kernel.R (aa_kernel), velbrook.R (the fit),
# methods.R (predict and friends) and cv.R (choosing lambda). The plain .C
# routines aakernel, aapredict and initial stay available to any R caller as
# .C("aakernel", ..., PACKAGE = "velbrook") and so on.
NULL
