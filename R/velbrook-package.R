# velbrook: sparse Bayesian kernel classification of binary features.
#
# Where things are (DEVELOPMENT.md says more):
#   defaults.R            the policy (velbrook_defaults()) and the technical
#                         constants (velbrook_control())
#   family.R, family-*.R  one family per likelihood, and their registry
#   velbrook.R            velbrook(): checks, the x and basis routes
#   columns.R, layout.R   which columns a basis has, and its block layout
#   train.R, native.R     the runs on a basis and the native training call
#   velbrook-object.R     the fit object's constructor and validator
#   criteria.R            selection criteria over tables of candidates
#   cv.R, select.R        cv.velbrook() and its model selection
#   calibrate.R, average.R
#   methods.R             predict() and the other methods
#   encode.R, kernel.R, candidates.R, degenerate.R, conditions.R, parallel.R
# The plain .C routines aakernel, aapredict and initial stay available to any
# R caller as .C("aakernel", ..., PACKAGE = "velbrook") and so on.
NULL
