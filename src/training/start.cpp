// Model initialisation: the one-member model the loop starts from.
#include <cmath>

#include "linalg.h"
#include "statistics.h"
#include "training.h"

namespace training {

int first_basis(const matrix& basis, const matrix& signed_targets) {
  matrix alignment;
  vprod(basis, signed_targets, alignment, 1);
  // Strictly greater: ties go to the lowest index and NaN never wins.
  double best = 0.0;
  int index = 0;
  for (int j = 0; j < alignment.rows; ++j) {
    const double a = std::fabs(alignment.data[j]);
    if (a > best) {
      best = a;
      index = j;
    }
  }
  return index;
}

bool refresh_statistics(training_state& s, likelihood kind, double& log_ml) {
  return fullstatistics(velbrook::code_of(kind), s.phi, s.basis, s.beta,
                        s.sigma, s.mu, s.alpha, log_ml, s.targets, s.used,
                        s.relevance, s.small_s, s.big_q, s.big_s, s.small_q,
                        s.basis_b_phi, s.basis_phi, s.basis_targets, s.gamma,
                        s.options.products, s.weighting,
                        s.gram.rows > 0 ? &s.gram : nullptr) != 0;
}

failure start_model(training_state& s) {
  const int first = first_basis(s.basis, s.signed_targets);
  Rprintf("Initialising with maximally aligned basis vector (%d)\n", first + 1);
  s.phi.AddColumn(s.basis, first);
  s.used.push_back(first);

  const likelihood_ops& model = s.ops();
  int start_status;
  if (s.weighting.weighted() && !model.closed_form) {
    // The start's least squares weighted as the likelihood is: on rows
    // scaled by the square roots of the weights (the Gaussian's rows already
    // are).
    matrix root_phi(s.n_cases, 1), root_targets(s.n_cases, 1);
    for (int i = 0; i < s.n_cases; ++i) {
      const double r = std::sqrt(s.weights[i]);
      root_phi.data[i] = r * s.phi.data[i];
      root_targets.data[i] = r * s.start_targets.data[i];
    }
    start_status = model.start(root_phi, s.targets, root_targets, s.noise_std, s.beta, s.mu,
                               s.alpha);
  } else {
    start_status =
        model.start(s.phi, s.targets, s.start_targets, s.noise_std, s.beta, s.mu, s.alpha);
  }
  if (start_status != 0) {
    // The solver has said why on the console; the run ends like a failed
    // first statistics call.
    return failure::rank_deficient;
  }
  Rprintf("Initial Alpha = ");
  Rprintf("%f\n", s.alpha.data[0]);

  vprod(s.basis, s.targets, s.basis_targets, 1);
  // The closed-form updates and statistics work from basis' phi: a column of
  // the Gram when the run keeps one.
  if (model.closed_form && s.options.candidate_gram) {
    gram(s.basis, s.basis, s.gram, s.options.products);
    s.basis_phi.reset(0, 0);
    s.basis_phi.AddColumn(s.gram, first);
  } else if (model.closed_form) {
    mprod(s.basis, s.phi, s.basis_phi, 1, 1.0);
  }

  s.factorisation_failed = refresh_statistics(s, s.kind, s.log_ml);
  if (s.factorisation_failed) return failure::cholesky;

  s.iteration = 0;
  s.update_count = 0;
  s.counts = action_counts{};
  s.stale_actions = 0;
  s.deferred_candidates.clear();
  s.deferral_partners.clear();
  return failure::none;
}

}  // namespace training
