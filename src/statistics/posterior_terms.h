// The terms of the statistics that every likelihood computes alike, once its
// posterior factor U (H = U'U) and weights are known: shared by the
// likelihoods' statistics within this folder.
#ifndef VELBROOK_POSTERIOR_TERMS_H
#define VELBROOK_POSTERIOR_TERMS_H

#include <vector>

#include "matrix.h"

// U^-1 of the upper Cholesky factor. A one-member model needs no LAPACK call.
void invert_factor(const matrix& factor, matrix& factor_inverse);

// sums[i] = sum over j of a(i, j)^2, each row's sum from 0.0 in increasing j.
void row_sums_of_squares(const matrix& a, matrix& sums);

// ((data_likelihood - 0.5 P) + 0.5 L_alpha) - L_U with P = mu' A mu,
// L_alpha = sum ln alpha_k and L_U = sum ln U_kk (half of ln |H|).
double log_marginal(double data_likelihood, const matrix& mu,
                    const matrix& alpha, const matrix& factor);

// gamma_k = 1 - alpha_k Sigma_kk, with Sigma_kk the squared length of row k
// of U^-1.
void well_determinedness(const matrix& factor_inverse, const matrix& alpha,
                         matrix& gamma);

// Members see themselves through their own precision: s_i = a S_i / (a - S_i)
// and q_i = a Q_i / (a - S_i). Then relevance_i = q_i^2 - s_i for everyone.
void member_correction_and_relevance(const std::vector<int>& used,
                                     const matrix& alpha, const matrix& big_s,
                                     const matrix& big_q, matrix& small_s,
                                     matrix& small_q, matrix& relevance);

#endif
