/* A census of the matrix products of a training run, for profiling: loaded
   with LD_PRELOAD in front of the BLAS, it passes every dgemm_ and dgemv_ call
   on to the real routine and counts, per calling function (found with dladdr),
   the calls, their floating-point operations and their time. The calling
   function is the first frame outside the BLAS wrappers (mprod, vprod), so the
   table says which step of the model statistics pays for each product; a
   product whose result has one column is counted apart ("dgemm n=1"), as it
   runs at matrix-vector speed. At exit it writes
   the table to the file named by VELBROOK_CENSUS (or to stderr).

     cc -O2 -shared -fPIC dgemm_census.c -o dgemm_census.so -ldl
     LD_PRELOAD=./dgemm_census.so Rscript run.R */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <execinfo.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef void dgemm_fn(const char*, const char*, const int*, const int*, const int*,
                      const double*, const double*, const int*, const double*,
                      const int*, const double*, double*, const int*, size_t, size_t);
typedef void dgemv_fn(const char*, const int*, const int*, const double*, const double*,
                      const int*, const double*, const int*, const double*, double*,
                      const int*, size_t);

#define SLOTS 64
struct slot {
  const void* site;
  const char* routine;
  const char* caller;
  long calls;
  double flops, seconds;
};
static struct slot slots[SLOTS];
static int used;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}

/* First caller outside this file and the wrappers of the linear-algebra layer. */
static const void* calling_site(void) {
  void* frames[8];
  const int depth = backtrace(frames, 8);
  for (int i = 2; i < depth; ++i) {
    Dl_info info;
    if (dladdr(frames[i], &info) && info.dli_sname &&
        (strstr(info.dli_sname, "mprod") || strstr(info.dli_sname, "vprod")))
      continue;
    return frames[i];
  }
  return depth > 1 ? frames[1] : 0;
}

static struct slot* find(const void* site, const char* routine) {
  for (int i = 0; i < used; ++i)
    if (slots[i].site == site && strcmp(slots[i].routine, routine) == 0) return &slots[i];
  if (used == SLOTS) return &slots[SLOTS - 1];
  Dl_info info;
  struct slot* s = &slots[used++];
  s->site = site;
  s->routine = routine;
  s->caller = dladdr(site, &info) && info.dli_sname ? info.dli_sname : "?";
  return s;
}

static void report(void) {
  FILE* out = stderr;
  const char* path = getenv("VELBROOK_CENSUS");
  if (path && *path) out = fopen(path, "w");
  if (!out) return;
  double total = 0;
  for (int i = 0; i < used; ++i) total += slots[i].seconds;
  fprintf(out, "routine\tcalls\tgflop\tseconds\tshare\tcaller\n");
  for (int i = 0; i < used; ++i)
    fprintf(out, "%s\t%ld\t%.2f\t%.3f\t%.3f\t%s\n", slots[i].routine, slots[i].calls,
            slots[i].flops / 1e9, slots[i].seconds,
            total > 0 ? slots[i].seconds / total : 0.0, slots[i].caller);
  if (out != stderr) fclose(out);
}

static void* next(const char* name) {
  static int registered;
  if (!registered) {
    registered = 1;
    atexit(report);
  }
  return dlsym(RTLD_NEXT, name);
}

void dgemm_(const char* ta, const char* tb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b,
            const int* ldb, const double* beta, double* c, const int* ldc, size_t la,
            size_t lb) {
  static dgemm_fn* real;
  if (!real) real = (dgemm_fn*)next("dgemm_");
  const double start = now();
  real(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc, la, lb);
  const double seconds = now() - start;
  struct slot* s = find(calling_site(), *n == 1 ? "dgemm n=1" : "dgemm");
  s->calls++;
  s->flops += 2.0 * *m * *n * *k;
  s->seconds += seconds;
}

void dgemv_(const char* t, const int* m, const int* n, const double* alpha,
            const double* a, const int* lda, const double* x, const int* incx,
            const double* beta, double* y, const int* incy, size_t lt) {
  static dgemv_fn* real;
  if (!real) real = (dgemv_fn*)next("dgemv_");
  const double start = now();
  real(t, m, n, alpha, a, lda, x, incx, beta, y, incy, lt);
  const double seconds = now() - start;
  struct slot* s = find(calling_site(), "dgemv");
  s->calls++;
  s->flops += 2.0 * *m * *n;
  s->seconds += seconds;
}
