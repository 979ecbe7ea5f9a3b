\name{velbrook_defaults}
\alias{velbrook_defaults}
\alias{print.velbrook_defaults}
\title{What velbrook's Defaults Do for Your Data}
\description{
  Every default of \code{\link{velbrook}}, \code{\link{cv.velbrook}} and
  \code{\link[=predict.velbrook]{predict}} that depends on the data comes
  from one policy. \code{velbrook_defaults} returns, for a number of cases,
  of encoded 0/1 columns and of classes, the values those functions take
  when you give none; printing it answers \dQuote{what will the defaults do
  for my data}.
}
\usage{
velbrook_defaults(n, p, classes = 2L, likelihood = NULL, basis = FALSE)
}
\arguments{
  \item{n}{the number of training cases.}
  \item{p}{the number of encoded 0/1 columns of the cases (a factor of
    \eqn{L > 2} levels counts \eqn{L}, an ordered one \eqn{2L - 1}).}
  \item{classes}{the number of classes with cases (ignored for
    regression).}
  \item{likelihood}{\code{"bernoulli"} or \code{"gaussian"}; by default
    \code{"bernoulli"} when \code{classes} is at least 2.}
  \item{basis}{\code{TRUE} for a fit on a precomputed \code{basis}.}
}
\details{
  The rules, each measured as recorded in \file{bench/decisions.md} of the
  package's sources (the anchor in brackets):
  \tabular{lll}{
    \strong{default} \tab \strong{rule} \tab \strong{record}\cr
    \code{lambda} \tab two cases at the median disagreement of (at most 400 of) the training cases get the scaled kernel value 1/4 \tab kernel-target\cr
    \code{min_delta_log_alpha} \tab classification 1 at every size; regression 1e-3, rising on the log scale to 1 as N x M goes from 1e7 to 4e8 \tab stopping-threshold-classification, stopping-threshold-regression\cr
    \code{min_gain_per_case} \tab classification on more than 4000 cases: a run also stops once its best action has gained less than 1e-4 in log marginal likelihood per case for 3 iterations running; otherwise 0 (none) \tab gain-per-case\cr
    \code{refresh_every} \tab classification on more than 400 cases: the posterior mode refreshed every 20 actions, rank-one updates in between (\code{velbrook_control(refresh_every = 1)}: after every action); otherwise 1 \tab refresh-every\cr
    \code{noise_std} \tab regression: a tenth of the standard deviation of y to start \tab noise-start\cr
    \code{columns} \tab regression and a basis: the kernel; classification: the kernel alone up to p/2 cases, both choices fitted up to 10 p cases and the larger log marginal likelihood kept (less one nat per kept column above p cases), the kernel and the features beyond \tab default-columns, kernel-alone-rule, evidence-penalty, evidence-choice-limit\cr
    \code{candidates} \tab every case up to 250 cases, then a quarter of the cases, at least 250 and at most 500, spread over the data \tab candidate-count\cr
    \code{select} \tab regression \code{"cv"}; classification \code{"both"} below 150 cases, \code{"cv"} up to 1000, \code{"evidence"} beyond \tab select-auto\cr
    \code{nfolds} \tab 10 for more than two classes from 150 to 1000 cases, else 5; at most the number of cases \tab default-nfolds\cr
    \code{columns} (cv) \tab the kernel and both; with \code{"evidence"} also \code{"selected"} and \code{"selected_both"} \tab column-choices\cr
    grid \tab kernel values 0.12, 0.25, 0.5, 0.75, 0.9 where held-out cases decide among classifiers, else 0.05, 0.12, 0.25, 0.5 \tab starting-grid\cr
    \code{average} \tab the best two candidates for two classes, else the best alone \tab average\cr
    \code{calibrate} \tab every fit of \code{cv.velbrook()} (two classes: plain or moderated, as it is or with a temperature, by out-of-fold log loss); \code{velbrook()}'s regression fits up to 2000 cases on 10 folds of their own cases \tab calibration, probability-choice, regression-intervals\cr
    \code{moderated} \tab two classes yes, more no; a calibrated fit takes its held-out choice \tab moderation\cr
    \code{multiclass} \tab more than two classes: a model per class against the rest (\code{velbrook_control(multiclass = "pairs")}: a model per pair of classes) \tab multiclass\cr
  }
  The technical constants (caps, retry steps, degeneracy thresholds,
  tolerances) are those of \code{\link{velbrook_control}}.
}
\value{
  A list of class \code{"velbrook_defaults"} with the inputs and the
  defaults: \code{kernel_target}, \code{threshold}, \code{min_gain_per_case},
  \code{refresh_every},
  \code{columns} (with
  \code{columns_choice} and \code{columns_penalty} where the default fit
  chooses), \code{candidates}, \code{noise_std_share}, \code{select},
  \code{nfolds}, \code{column_choices}, \code{grid}, \code{average},
  \code{multiclass} (more than two classes), \code{moderated} and \code{calibrated}.
}
\seealso{\code{\link{velbrook}}, \code{\link{cv.velbrook}}, \code{\link{velbrook_control}}}
\examples{
velbrook_defaults(500, 180, classes = 3)
velbrook_defaults(3000, 180)
velbrook_defaults(300, 60, likelihood = "gaussian")
}
