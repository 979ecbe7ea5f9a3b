// The codes every layer of the core shares: the likelihood of a run, the
// action of one iteration and the reason a run produced no results.
#ifndef VELBROOK_CODES_H
#define VELBROOK_CODES_H

namespace velbrook {

// The integer values are those of the entry points' `likelihood` argument and
// of the statistics functions' `likelihood` code; each is the code of one
// likelihood's table (statistics/likelihood.h).
enum class likelihood : int { gaussian = 0, bernoulli = 1 };

constexpr int code_of(likelihood l) { return static_cast<int>(l); }

// What one iteration does. The first three change the model; the others end,
// keep alive or postpone it.
enum class action : int {
  reestimate = 0,
  add = 1,
  remove = -1,
  terminate = 10,
  termination_withdrawn = 11,
  defer = 12
};

// Why a run produced no results.
enum class failure : int {
  none = 0,
  cholesky,        // a statistics call failed its factorisation
  rank_deficient,  // the likelihood's start could not be fitted (Bernoulli)
  memory,          // storage ran out
  non_finite,      // the final weights are not finite
  interrupted      // the host asked the run to stop
};

// The name a host shows for a failure ("" for none); R matches these.
constexpr const char* name_of(failure f) {
  switch (f) {
    case failure::none: return "";
    case failure::cholesky: return "cholesky";
    case failure::rank_deficient: return "rank_deficient";
    case failure::memory: return "memory";
    case failure::non_finite: return "non_finite";
    case failure::interrupted: return "interrupted";
  }
  return "memory";
}

}  // namespace velbrook

#endif
