#!/usr/bin/env bash
# Runs cv.velbrook() on a batch scheduler, as users of a Slurm cluster do:
# installs Debian's slurm-wlm, munge and r-cran-future.batchtools where they
# are missing, starts a Slurm of one node (a controller, a node daemon and
# munge's authentication daemon) that listens on loopback only, in a network
# namespace of its own, runs cv.velbrook() under plan(batchtools_slurm), checks
# that the result is the serial one, prints the times against a multisession
# plan of as many workers, and stops the daemons it started, by their process
# ids. Not part of bash scripts/test.sh. Usage: bash scripts/slurm-check.sh
# (as root: it installs packages and makes a network namespace).
# VELBROOK_SLURM_CASES (default 400) cases of mlbench's DNA, and
# VELBROOK_SLURM_WORKERS (default 4) workers, set the size of the run. The
# batch plan runs with each way of grouping the fits: "auto" (the jobs
# connect back and serve the whole call), "worker" (a chunk per job) and
# "fit" (a job per fit); VELBROOK_SLURM_CHUNKS (default auto,worker,fit)
# names the ones to run.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

cases=${VELBROOK_SLURM_CASES:-400}
workers=${VELBROOK_SLURM_WORKERS:-4}

if [[ $(id -u) -ne 0 ]]; then
  echo "scripts/slurm-check.sh runs as root: it installs packages and makes a network namespace" >&2
  exit 1
fi
ensure_deps test
missing=()
for pkg in slurm-wlm munge r-cran-future.batchtools iproute2 util-linux; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "Installing from Debian's packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi

echo "== velbrook into $work/slurm-rlib"
MAKEFLAGS=${MAKEFLAGS:--j4} install_clean_package "$work/slurm-pkg" "$work/slurm-rlib"

# Everything of this run lives in one folder (configuration, keys, sockets,
# state, logs, the jobs' registry), which goes at the end.
dir=$(mktemp -d /tmp/velbrook-slurm.XXXXXX)
chmod 0700 "$dir"
netns=velbrook-slurm-$$
pids=()
netns_made=0

cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  done
  [[ ${#pids[@]} -gt 0 ]] && echo "== stopped munged, slurmctld and slurmd (process ids ${pids[*]})"
  [[ $netns_made -eq 1 ]] && ip netns delete "$netns" 2>/dev/null || true
  if [[ -n "${keep:-}" ]]; then
    echo "logs kept in $dir"
  else
    rm -rf "$dir"
  fi
}
trap cleanup EXIT

# The namespace has a loopback interface only, so the daemons are reachable
# from nowhere else and take no ports of the machine's. The second loopback
# address matters: with none but 127.0.0.1 glibc's getaddrinfo() (with
# AI_ADDRCONFIG, as Slurm calls it) finds no IPv4 address configured and
# resolves no host name to 127.0.0.1. The daemons are started with nsenter,
# not 'ip netns exec', which mounts a /sys of its own, where slurmd's check of
# the cgroup file system fails.
ip netns add "$netns"
netns_made=1
in_ns() { nsenter --net="/run/netns/$netns" "$@"; }
in_ns ip link set lo up
in_ns ip addr add 127.0.0.2/8 dev lo

# munge: its own key, socket, log and seed in $dir. It refuses to run as root
# unless forced.
mkdir -p "$dir/munge"
chmod 0700 "$dir/munge"
dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 status=none
chmod 0400 "$dir/munge/munge.key"
socket="$dir/munge/munge.socket"
# Each daemon is started by nsenter itself, which becomes the daemon, so that
# $! is the daemon's process id.
nsenter --net="/run/netns/$netns" munged --foreground --force --key-file="$dir/munge/munge.key" --socket="$socket" \
  --log-file="$dir/munge/munged.log" --pid-file="$dir/munge/munged.pid" \
  --seed-file="$dir/munge/munged.seed" >"$dir/munge/stdout.log" 2>&1 &
pids+=($!)

ncpus=$(( workers > 1 ? workers : 1 ))
# Slurm holds back the scheduling of batch jobs submitted in quick
# succession (batch_sched_delay, 3 s by default), a setting for clusters
# that take thousands of submissions a minute: here a job would start 1.3
# to 2.5 s after its submission instead of 0.3 to 0.5 s. This one-node Slurm
# schedules each job at once, as a lightly loaded cluster does;
# VELBROOK_SLURM_PROMPT=0 keeps Slurm's defaults. The run prints how long
# Slurm took to start a job either way.
scheduler_parameters="SchedulerParameters=batch_sched_delay=0,sched_min_interval=0"
[[ ${VELBROOK_SLURM_PROMPT:-1} == 0 ]] && scheduler_parameters=""
# slurmctld runs only on the host that the configuration names.
host=$(hostname -s)
mkdir -p "$dir/state" "$dir/spool"
cat >"$dir/slurm.conf" <<EOF
ClusterName=velbrook
MailProg=/bin/true
SlurmctldHost=$host(127.0.0.1)
SlurmUser=root
SlurmdUser=root
SlurmctldPort=6817
SlurmdPort=6818
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SchedulerType=sched/builtin
$scheduler_parameters
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
ReturnToService=2
SlurmdTimeout=60
InactiveLimit=0
KillWait=5
NodeName=vbnode NodeAddr=127.0.0.1 CPUs=$ncpus State=UNKNOWN
PartitionName=velbrook Nodes=vbnode Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF="$dir/slurm.conf"
# batchtools reads the running jobs with squeue --user=\$USER: without USER
# every job looks expired.
export USER=${USER:-$(id -un)}

for _ in $(seq 50); do [[ -S "$socket" ]] && break; sleep 0.1; done
[[ -S "$socket" ]] || { echo "munged did not start:"; cat "$dir/munge/"*.log; exit 1; }
nsenter --net="/run/netns/$netns" slurmctld -D -f "$SLURM_CONF" >"$dir/slurmctld.stdout" 2>&1 &
pids+=($!)
nsenter --net="/run/netns/$netns" slurmd -D -N vbnode -f "$SLURM_CONF" >"$dir/slurmd.stdout" 2>&1 &
pids+=($!)
up=0
for _ in $(seq 100); do
  if timeout 5 nsenter --net="/run/netns/$netns" sinfo -h -N -o '%T' 2>/dev/null | grep -qE '^(idle|mixed|allocated)'; then up=1; break; fi
  sleep 0.2
done
if [[ $up -ne 1 ]]; then
  echo "Slurm did not come up:"
  tail -20 "$dir/slurmctld.log" "$dir/slurmd.log" "$dir/slurmctld.stdout" "$dir/slurmd.stdout" 2>/dev/null
  exit 1
fi
echo "== Slurm up: $(in_ns sinfo -h -o '%P %D node(s) %c CPUs %T')"

# The job template of batchtools: one job per future, its resources named as
# R names (ncpus), R's library paths passed on.
cat >"$dir/slurm.tmpl" <<'EOF'
#!/bin/bash
#SBATCH --job-name=<%= job.name %>
#SBATCH --output=<%= log.file %>
#SBATCH --error=<%= log.file %>
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=<%= resources[["ncpus"]] %>
export OPENBLAS_NUM_THREADS=<%= resources[["ncpus"]] %>
Rscript -e 'batchtools::doJobCollection("<%= uri %>")'
EOF

cat >"$dir/check.R" <<'EOF'
suppressPackageStartupMessages(library(velbrook))
options(velbrook.blas_message = FALSE)
dir <- Sys.getenv("VELBROOK_SLURM_DIR")
n <- as.integer(Sys.getenv("VELBROOK_SLURM_CASES"))
workers <- as.integer(Sys.getenv("VELBROOK_SLURM_WORKERS"))
data(DNA, package = "mlbench")
x <- DNA[seq_len(n), -181]
y <- DNA$Class[seq_len(n)]
# The futures a run makes in this session (under batchtools_slurm velbrook
# may submit its jobs from forked copies of the session, so the jobs are
# counted from Slurm's job ids, which rise by one per job).
velbrook_count <- new.env()
velbrook_count$futures <- 0L
invisible(suppressMessages(trace(future::futureCall, print = FALSE,
                                quote(velbrook_count$futures <- velbrook_count$futures + 1L))))
last_job <- function() {
  jobs <- suppressWarnings(system2("scontrol", c("-o", "show", "jobs"), stdout = TRUE, stderr = FALSE))
  ids <- as.integer(sub("^JobId=([0-9]+).*", "\\1", grep("^JobId=", jobs, value = TRUE)))
  if (length(ids)) max(ids) else 0L
}
fit <- function(...) {
  velbrook_count$futures <- 0L
  before <- last_job()
  set.seed(1)
  seconds <- system.time(cv <- cv.velbrook(x, y, ...))[["elapsed"]]
  list(cv = cv, seconds = seconds, futures = velbrook_count$futures, jobs = last_job() - before)
}
same <- function(a, b) {
  cols <- setdiff(names(a$cv$folds), "seconds")
  identical(a$cv$table[setdiff(names(a$cv$table), "seconds")],
            b$cv$table[setdiff(names(b$cv$table), "seconds")]) &&
    identical(a$cv$folds[cols], b$cv$folds[cols]) && identical(coef(a$cv), coef(b$cv))
}
serial <- fit()
cat(sprintf("serial: %.1f s\n", serial$seconds))
dir.create(file.path(dir, "registry"))
setwd(file.path(dir, "registry"))
future::plan(future.batchtools::batchtools_slurm, template = file.path(dir, "slurm.tmpl"),
             resources = list(ncpus = 1L), workers = workers)
# What one job costs here, whatever velbrook does: a future that returns 1,
# from its creation to its value.
one <- system.time(future::value(future::future(1)))[["elapsed"]]
cat(sprintf("batchtools_slurm: one future of no work takes %.1f s\n", one))
# Slurm's own latency: from a submission to the start of its job (a shell
# command that writes the time).
started <- vapply(1:3, function(i) {
  stamp <- tempfile(tmpdir = dir)
  submitted <- as.numeric(Sys.time())
  system2("sbatch", c("--quiet", sprintf("--output=%s", file.path(dir, "stamp.log")), "--wrap",
                      shQuote(sprintf("date +%%s.%%N > %s.part && mv %s.part %s", stamp, stamp, stamp))))
  while (!file.exists(stamp)) Sys.sleep(0.01)
  as.numeric(readLines(stamp)) - submitted
}, double(1))
cat(sprintf("Slurm starts a job %s s after its submission\n",
            paste(sprintf("%.2f", started), collapse = ", ")))
ok <- TRUE
times <- list()
for (chunks in strsplit(Sys.getenv("VELBROOK_SLURM_CHUNKS", "auto,worker,fit"), ",")[[1L]]) {
  run <- fit(chunks = chunks)
  equal <- same(run, serial)
  ok <- ok && equal
  times[[paste("slurm", chunks)]] <- run$seconds
  cat(sprintf("batchtools_slurm, %d workers, chunks = \"%s\": %.1f s, %d Slurm jobs, %s\n",
              workers, chunks, run$seconds, run$jobs,
              if (equal) "the serial result" else "NOT THE SERIAL RESULT"))
}
# The whole call as one job, a multicore plan on the job's CPUs inside
# (future::availableCores() reads SLURM_CPUS_PER_TASK).
future::plan(future::sequential)
job <- file.path(dir, "whole-call.R")
out <- file.path(dir, "whole-call.rds")
writeLines(c(
  "suppressPackageStartupMessages(library(velbrook))",
  "options(velbrook.blas_message = FALSE)",
  "data(DNA, package = 'mlbench')",
  sprintf("x <- DNA[seq_len(%d), -181]", n),
  sprintf("y <- DNA$Class[seq_len(%d)]", n),
  "future::plan(future::multicore, workers = future::availableCores())",
  "set.seed(1)",
  "started <- proc.time()[['elapsed']]",
  "cv <- cv.velbrook(x, y)",
  paste0("saveRDS(list(cv = cv, seconds = proc.time()[['elapsed']] - started, ",
         sprintf("ended = Sys.time()), '%s')", out))),
  job)
# From the submission to the job's end (sbatch --wait itself notices the end
# only at its next poll, seconds later).
submitted <- Sys.time()
status <- system2("sbatch", c(
  "--wait", "--quiet", sprintf("--cpus-per-task=%d", workers),
  sprintf("--output=%s", file.path(dir, "whole-call.log")),
  "--wrap", shQuote(paste("Rscript", job))))
whole <- if (identical(status, 0L) && file.exists(out)) readRDS(out)
equal <- !is.null(whole) && same(whole, serial)
ok <- ok && equal
cat(sprintf("one Slurm job of %d CPUs, multicore plan inside: %.1f s from submission to its end (%.1f s in cv.velbrook()), %s\n",
            workers, if (is.null(whole)) NA else as.numeric(whole$ended - submitted, units = "secs"),
            if (is.null(whole)) NA else whole$seconds,
            if (equal) "the serial result" else "NOT THE SERIAL RESULT"))
future::plan(future::multisession, workers = workers)
for (chunks in c("auto", "fit")) {
  run <- fit(chunks = chunks)
  equal <- same(run, serial)
  ok <- ok && equal
  times[[paste("multisession", chunks)]] <- run$seconds
  cat(sprintf("multisession, %d workers, chunks = \"%s\": %.1f s, %d futures, %s\n",
              workers, chunks, run$seconds, run$futures,
              if (equal) "the serial result" else "NOT THE SERIAL RESULT"))
}
future::plan(future::sequential)
cat(sprintf("batchtools_slurm against multisession, both chunks = \"auto\": %.2f times the time\n",
            times[["slurm auto"]] / times[["multisession auto"]]))
quit(status = if (ok) 0 else 1)
EOF

echo "== cv.velbrook() on $cases cases of DNA: serial, on Slurm and on a multisession plan"
rc=0
VELBROOK_SLURM_DIR=$dir VELBROOK_SLURM_CASES=$cases VELBROOK_SLURM_WORKERS=$workers \
  R_LIBS="$work/slurm-rlib${R_LIBS:+:$R_LIBS}" in_ns Rscript "$dir/check.R" || rc=1
if [[ $rc -ne 0 ]]; then
  keep=1
  echo "slurm-check: FAILED"
else
  echo "slurm-check: OK"
fi
exit $rc
