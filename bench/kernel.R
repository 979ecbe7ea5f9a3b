# What R adds to the kernel: the .C entry points against a .C call of a routine
# that does nothing with the same arguments, and aa_kernel() (one .Call that
# allocates the result and fills it in place) against allocating that matrix.
source(file.path(Sys.getenv("VELBROOK_BENCH_DIR", "bench"), "common.R"))

noop <- Sys.getenv("VELBROOK_BENCH_NOOP")
if (!nzchar(noop) || !file.exists(noop)) stop("set VELBROOK_BENCH_NOOP to the built noop library")
dyn.load(noop)

dna <- dna_data()
x <- dna$x
n <- nrow(x)
p <- ncol(x)
lambda <- 0.505
reps <- if (bench_quick) 5L else 15L

cases <- as.double(x)
xtrain <- x[dna$train, ]
xtest <- x[dna$test, ]
m <- nrow(xtest)
t <- nrow(xtrain)

aak <- time_short(.C("aakernel", cases, lambda, kernel = double(n * n), n, p,
                     PACKAGE = "velbrook"), reps)
aak0 <- time_short(.C("noop_aakernel", cases, lambda, kernel = double(n * n), n, p), reps)
aap <- time_short(.C("aapredict", as.double(xtest), as.double(xtrain), lambda,
                     kernel = double(m * t), m, p, t, PACKAGE = "velbrook"), reps)
aap0 <- time_short(.C("noop_aapredict", as.double(xtest), as.double(xtrain), lambda,
                      kernel = double(m * t), m, p, t), reps)
api <- time_short(aa_kernel(x, lambda = lambda), reps)
call <- time_short(aa_raw(x, NULL, lambda), reps)
alloc <- time_short(matrix(0, n, n), reps)
api_p <- time_short(aa_kernel(xtest, xtrain, lambda = lambda), reps)
alloc_p <- time_short(matrix(0, m, t), reps)

same <- identical(unname(aa_kernel(x, lambda = lambda)),
                  matrix(.C("aakernel", cases, lambda, kernel = double(n * n), n, p,
                            PACKAGE = "velbrook")$kernel, n))
same_p <- identical(unname(aa_kernel(xtest, xtrain, lambda = lambda)),
                    matrix(.C("aapredict", as.double(xtest), as.double(xtrain), lambda,
                              kernel = double(m * t), m, p, t, PACKAGE = "velbrook")$kernel, m))

rows <- data.frame(
  figure = c(sprintf(".C(\"aakernel\") DNA %d x %d", n, p),
             sprintf(".C(\"aapredict\") %d x %d", m, t),
             "aa_kernel(x) (R API, .Call)",
             ".Call(C_vb_kernel) alone",
             sprintf("aa_kernel(test, train) %d x %d", m, t)),
  velbrook = c(fmt_time(aak, "ms"), fmt_time(aap, "ms"), fmt_time(api, "ms"),
               fmt_time(call, "ms"), fmt_time(api_p, "ms")),
  yardstick = c("do-nothing .C, same arguments", "do-nothing .C, same arguments",
                "matrix(0, n, n)", "matrix(0, n, n)", "matrix(0, m, t)"),
  yardstick_time = c(fmt_time(aak0, "ms"), fmt_time(aap0, "ms"), fmt_time(alloc, "ms"),
                     fmt_time(alloc, "ms"), fmt_time(alloc_p, "ms")),
  ratio = c(ratio(aak, aak0), ratio(aap, aap0), ratio(api, alloc), ratio(call, alloc),
            ratio(api_p, alloc_p)),
  goal = c("<= 1.3", "<= 1.3", "<= 1.5", "<= 1.5", "-"))
print_table("Kernel in R: DNA, lambda 0.505", rows,
            c(sprintf("median [min, max] of %d repeats", reps),
              sprintf("aa_kernel() bit-identical to .C(\"aakernel\"): %s; to .C(\"aapredict\"): %s",
                      if (same) "yes" else "NO", if (same_p) "yes" else "NO")))

# The real DNA cases for the native benchmark.
writeBin(cases, file.path(bench_out, "dna_cases.bin"))
