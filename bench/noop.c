/* Routines that do nothing, with the argument lists of aakernel and aapredict:
   the cost of a .C call to them is what R itself adds (copying every argument
   in and out), the yardstick for the kernel's .C figures. */
void noop_aakernel(double *cases, double *lambda, double *kernel, int *n_cases,
                   int *n_features) {
  (void)cases; (void)lambda; (void)kernel; (void)n_cases; (void)n_features;
}

void noop_aapredict(double *new_cases, double *cases, double *lambda,
                    double *kernel, int *n_new, int *n_features, int *n_cases) {
  (void)new_cases; (void)cases; (void)lambda; (void)kernel; (void)n_new;
  (void)n_features; (void)n_cases;
}
