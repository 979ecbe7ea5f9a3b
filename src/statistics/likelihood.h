// What differs between the likelihoods of a training run, behind one table of
// free functions per likelihood. Each likelihood fills its table in a source
// file of its own (gaussian.cpp, bernoulli.cpp); likelihoods.cpp lists the
// tables and finds one by its code. The statistics routines and the training
// driver ask the table instead of testing the code, so a new likelihood is a
// new file and one entry in that list.
//
// Two kinds of posterior are supported:
// - closed form (the Gaussian): B = beta I with the noise precision beta
//   (1 x 1), fixed between noise updates, so an action's effect on the
//   posterior and on every candidate's factors follows by rank-one formulas
//   (training/apply.cpp) and `update_noise` re-estimates beta between them;
// - Laplace (the Bernoulli): the posterior is approximated at its mode, found
//   by PosteriorMode from `data_error` and `curvature`, B is the N x 1
//   curvature at the mode, and every action is followed by a fresh
//   fullstatistics (`laplace_statistics`). A likelihood of this kind has a
//   canonical link: the gradient of its log likelihood in the activations is
//   targets - outputs.
#ifndef VELBROOK_LIKELIHOOD_H
#define VELBROOK_LIKELIHOOD_H

#include <cstddef>
#include <vector>

#include "case_weights.h"
#include "linalg.h"
#include "matrix.h"

struct likelihood_ops {
  int code;          // the entry points' `likelihood` argument
  const char* name;  // as messages name it: "Gaussian"

  // The posterior and every candidate's factors are updated in closed form
  // after each action; otherwise fullstatistics recomputes them.
  bool closed_form;

  // Maps the N targets into those the first basis function is chosen to
  // align with and those its start fits (`start`), both already N x 1.
  void (*map_targets)(const matrix& targets, matrix& signed_targets,
                      matrix& start_targets);

  // Starts the one-member model on the column `phi`: its prior precision into
  // `alpha` (1 x 1) and whatever the first statistics call reads besides (the
  // noise precision `beta` from `noise_std`, or the weight `mu`). 0, or the
  // solver's status (> 0) when the start could not be fitted.
  int (*start)(const matrix& phi, const matrix& targets, const matrix& start_targets,
               double noise_std, matrix& beta, matrix& mu, matrix& alpha);

  // fullstatistics for this likelihood, with its arguments (`likelihood` is
  // this table's code), how its products are computed, the cases' weights
  // and, when not null, the Gram basis' basis of the candidates (M x M),
  // which a likelihood may read phi' phi from instead of forming it.
  int (*statistics)(int likelihood, const matrix& phi, const matrix& basis,
                    matrix& beta, matrix& sigma, matrix& mu, matrix& alpha,
                    double& log_ml, const matrix& targets, const std::vector<int>& used,
                    matrix& relevance, matrix& small_s, matrix& big_q, matrix& big_s,
                    matrix& small_q, matrix& basis_b_phi, matrix& basis_phi,
                    matrix& basis_targets, matrix& gamma, const product_options& options,
                    const case_weights& weights, const matrix* candidate_gram);

  // Laplace only (null otherwise). The model outputs of the activations, as
  // `outputs` reset to their shape.
  void (*outputs)(const matrix& activations, matrix& outputs);
  // The negative log likelihood of the targets (DataError), each case's term
  // times its weight when `weights` is not null, leaving the model outputs of
  // `activations` in `outputs`.
  double (*data_error)(const matrix& activations, const matrix& targets,
                       const double* weights, matrix& outputs);
  // The curvature weights of the outputs into beta.data[0..N-1] (already N).
  void (*curvature)(const matrix& outputs, matrix& beta);

  // Re-estimates the noise precision beta (1 x 1) of the model phi, mu with
  // well-determinedness factors gamma on `case_count` cases (N, or the sum of
  // the case weights, whose square roots then already scale the rows of phi
  // and the targets); true when it changed enough that every statistic must
  // be refreshed. Null for a likelihood without noise.
  bool (*update_noise)(const matrix& phi, const matrix& mu, const matrix& targets,
                       const matrix& gamma, double target_variance, double case_count,
                       matrix& beta);
};

// The likelihood with that code, or null when there is none.
const likelihood_ops* likelihood_of(int code);

// Whether the likelihood has a noise level: the caller's noise_std is read and
// checked, beta is its precision and the run reports it.
inline bool has_noise(const likelihood_ops& l) { return l.update_noise != nullptr; }

// The codes and their names for a message, "0 (Gaussian) or 1 (Bernoulli)",
// into `text` (cut at `size`).
void describe_likelihoods(char* text, std::size_t size);

// The statistics of a Laplace likelihood: the mode search warm-started at mu,
// then everything else from its curvature and residuals (fullstatistics.cpp).
int laplace_statistics(int likelihood, const matrix& phi, const matrix& basis,
                       matrix& beta, matrix& sigma, matrix& mu, matrix& alpha,
                       double& log_ml, const matrix& targets, const std::vector<int>& used,
                       matrix& relevance, matrix& small_s, matrix& big_q, matrix& big_s,
                       matrix& small_q, matrix& basis_b_phi, matrix& basis_phi,
                       matrix& basis_targets, matrix& gamma,
                       const product_options& options = product_options{},
                       const case_weights& weights = case_weights{},
                       const matrix* candidate_gram = nullptr);

#endif
