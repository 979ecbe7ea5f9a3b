// Per-case weights of a likelihood: case n counts as if it were given
// values[n] times, so its log likelihood term, its curvature and its residual
// in every gradient are multiplied by values[n]. Default-constructed (null
// values): every case counts once, and every routine takes the arithmetic it
// has always taken, so unweighted results stay bit-identical.
#ifndef VELBROOK_CASE_WEIGHTS_H
#define VELBROOK_CASE_WEIGHTS_H

struct case_weights {
  const double* values = nullptr;  // N finite values, none negative, or null
  double total = 0.0;              // their sum: the effective number of cases

  bool weighted() const { return values != nullptr; }
};

#endif
