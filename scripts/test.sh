#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test; fails on any failure.
# BUILD_DIR (default build) and JOBS (default: all cores, and for the
# builds no more than the memory at hand holds) may be set.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
jobs=${JOBS:-$(nproc)}

# As many compile jobs as the memory now available holds at <GB> each, at
# least one and at most $jobs.
jobs_within_memory() {
  local mem_gb fit
  mem_gb=$(awk '/^MemAvailable:/ { print int($2 / 1048576) }' /proc/meminfo)
  fit=$(( mem_gb / $1 ))
  fit=$(( fit < jobs ? fit : jobs ))
  echo $(( fit < 1 ? 1 : fit ))
}

bash "$top/scripts/setup.sh"

# The largest unit (cluster_bench's main one) takes about 5.6 GB to compile,
# the next 4.0 GB, the others 3.1 GB or less. At 5 GB a job any two units fit
# in two jobs' share, and the more jobs, the smaller the units they add.
# JOBS, when set, is taken as it is.
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "${JOBS:-$(jobs_within_memory 5)}"
(cd "$build" && ctest --output-on-failure -j "$jobs")

# The unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
# The MPI runs stay out: Open MPI's own allocations drown the reports. A second
# full build costs too long on a small machine, so it needs at least 6 cores
# (or VORNEX_SANITIZE=1).
if [ "${VORNEX_SANITIZE:-}" = 1 ] || [ "$jobs" -ge 6 ]; then
  cmake -S "$top" -B "$build-sanitize" -DCMAKE_BUILD_TYPE=Debug -DVORNEX_ENABLE_SANITIZERS=ON \
        -DVORNEX_ENABLE_BENCHMARKS=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
  # An instrumented test unit takes up to about 4 GB to compile.
  cmake --build "$build-sanitize" -j "$(jobs_within_memory 4)"
  (cd "$build-sanitize" && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j "$jobs" -E '_np[0-9]+$|^program_')
else
  echo "sanitizer pass skipped: $jobs cores (set VORNEX_SANITIZE=1 to run it)"
fi

# An installed Vornex is found by another project.
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix/install" >/dev/null
cmake -S "$top/test/consumer" -B "$prefix/consumer" -DCMAKE_PREFIX_PATH="$prefix/install" >/dev/null
cmake --build "$prefix/consumer" -j "$jobs" >/dev/null
"$prefix/consumer/consumer"
echo "installed package: found and used by a consumer project"
