// The likelihoods a run can have, found by their code: the one list to extend
// with a new likelihood's table (likelihood.h), and the routines that hand a
// call to the likelihood of a code.
#include <cstdio>

#include "likelihood.h"
#include "statistics.h"

extern const likelihood_ops gaussian_likelihood;   // gaussian.cpp
extern const likelihood_ops bernoulli_likelihood;  // bernoulli.cpp

namespace {

// In the order in which messages list them.
const likelihood_ops* const registry[] = {
    &gaussian_likelihood,
    &bernoulli_likelihood,
};

}  // namespace

const likelihood_ops* likelihood_of(int code) {
  for (const likelihood_ops* l : registry)
    if (l->code == code) return l;
  return nullptr;
}

void describe_likelihoods(char* text, std::size_t size) {
  const std::size_t count = sizeof registry / sizeof registry[0];
  std::size_t used = 0;
  if (size > 0) text[0] = '\0';
  for (std::size_t k = 0; k < count && used < size; ++k) {
    const char* separator = k == 0 ? "" : k + 1 == count ? " or " : ", ";
    const int written = std::snprintf(text + used, size - used, "%s%d (%s)", separator,
                                      registry[k]->code, registry[k]->name);
    if (written < 0) break;
    used += static_cast<std::size_t>(written);
  }
}

double DataError(int likelihood, const matrix& activations, const matrix& targets,
                 matrix& outputs, const double* weights) {
  const likelihood_ops* model = likelihood_of(likelihood);
  if (!model || !model->data_error) return 0.0;
  return model->data_error(activations, targets, weights, outputs);
}
