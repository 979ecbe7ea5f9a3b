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

int bernoulli_start(const matrix& phi, const matrix& logit_targets, matrix& mu,
                    matrix& alpha) {
  const int rank_status = linalg(phi, logit_targets, mu, 0);
  if (rank_status != 0) return rank_status;
  const double w = mu.data[0];
  double a = 1.0;
  if (w != 0.0) {
    a = 1.0 / (w * w);
    if (a < 0.001) a = 0.001;
    if (a > 1000.0) a = 1000.0;
  }
  alpha.reset(1, 1);
  alpha.data[0] = a;
  return 0;
}

void gaussian_start(const matrix& phi, const matrix& targets, double noise_std,
                    matrix& beta, matrix& alpha) {
  beta.reset(1, 1);
  beta.data[0] = 1.0 / (noise_std * noise_std);
  matrix phi_phi, phi_targets;
  mprod(phi, phi, phi_phi, 1, 1.0);
  mprod(phi, targets, phi_targets, 1, 1.0);
  // Sparsity and quality factor of the column against an empty model; the
  // precision below makes the one-column marginal likelihood stationary. A
  // negative value (q^2 < p) is left for the first statistics call to reject.
  const double p = beta.data[0] * phi_phi.data[0];
  const double q = beta.data[0] * phi_targets.data[0];
  alpha.reset(1, 1);
  alpha.data[0] = p * p / (q * q - p);
}

bool refresh_statistics(training_state& s, likelihood kind, double& log_ml) {
  return fullstatistics(velbrook::code_of(kind), s.phi, s.basis, s.beta,
                        s.sigma, s.mu, s.alpha, log_ml, s.targets, s.used,
                        s.relevance, s.small_s, s.big_q, s.big_s, s.small_q,
                        s.basis_b_phi, s.basis_phi, s.basis_targets, s.gamma) != 0;
}

failure start_model(training_state& s) {
  const int first = first_basis(s.basis, s.signed_targets);
  Rprintf("Initialising with maximally aligned basis vector (%d)\n", first + 1);
  s.phi.AddColumn(s.basis, first);
  s.used.push_back(first);

  if (s.gaussian()) {
    gaussian_start(s.phi, s.targets, s.noise_std, s.beta, s.alpha);
  } else if (bernoulli_start(s.phi, s.logit_targets, s.mu, s.alpha) != 0) {
    // The solver has said why on the console; the run ends like a failed
    // first statistics call.
    return failure::rank_deficient;
  }
  Rprintf("Initial Alpha = ");
  Rprintf("%f\n", s.alpha.data[0]);

  vprod(s.basis, s.targets, s.basis_targets, 1);
  if (s.gaussian()) mprod(s.basis, s.phi, s.basis_phi, 1, 1.0);

  s.factorisation_failed = refresh_statistics(s, s.kind, s.log_ml);
  if (s.factorisation_failed) return failure::cholesky;

  s.iteration = 0;
  s.update_count = 0;
  s.counts = action_counts{};
  s.deferred_candidates.clear();
  s.deferral_partners.clear();
  return failure::none;
}

}  // namespace training
