// The three plain entry points that R calls through .C. Every argument is a
// pointer to caller-owned storage; matrices are column-major.
#ifndef VELBROOK_ENTRY_POINTS_H
#define VELBROOK_ENTRY_POINTS_H

extern "C" {

// n_cases x n_cases Aitchison-Aitken kernel of the rows of `cases`.
void aakernel(const double* cases, const double* lambda, double* kernel,
              const int* n_cases, const int* n_features);

// n_new x n_cases kernel of the rows of `new_cases` against those of `cases`.
void aapredict(const double* new_cases, const double* cases,
               const double* lambda, double* kernel, const int* n_new,
               const int* n_features, const int* n_cases);

// One sparse Bayesian learning run on an n_cases x n_basis basis. Writes the
// 0-based columns of the final model and their weights (on the caller's
// unscaled columns) into the first m entries of used_out and weights_out.
void initial(const double* basis_values, const double* target_values,
             const int* n_cases, const int* n_basis, int* used_out,
             double* weights_out, const int* max_iterations,
             const int* likelihood, const double* noise_std,
             const double* min_delta_log_alpha);
}

#endif
