# Demonstration on mlbench's DNA splice-junction data: 3186 cases described by
# 180 binary features.
library(velbrook)
data("DNA", package = "mlbench")
x <- sapply(DNA[, 1:180], function(f) as.numeric(as.character(f)))
n <- nrow(x)
lambda <- 0.505
t0 <- proc.time()[["elapsed"]]
k <- .C("aakernel", as.double(x), lambda, kernel = double(n * n), n, ncol(x),
        PACKAGE = "velbrook")$kernel
dim(k) <- c(n, n)
cat(sprintf("Aitchison-Aitken kernel of DNA (%d cases x %d features, lambda = %g): %d x %d in %.2f s\n",
            n, ncol(x), lambda, nrow(k), ncol(k), proc.time()[["elapsed"]] - t0))
cat("Corner, scaled by lambda^-180 for reading:\n")
print(round(k[1:5, 1:5] / lambda^180, 4))
