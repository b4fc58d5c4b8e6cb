#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test; fails on any failure.
# BUILD_DIR (default build) and JOBS (default: all cores) may be set.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
jobs=${JOBS:-$(nproc)}

bash "$top/scripts/setup.sh"

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$jobs"
(cd "$build" && ctest --output-on-failure -j "$jobs")

# The unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
# The MPI runs stay out: Open MPI's own allocations drown the reports. A second
# full build costs too long on a small machine, so it needs at least 6 cores
# (or VORNEX_SANITIZE=1).
if [ "${VORNEX_SANITIZE:-}" = 1 ] || [ "$jobs" -ge 6 ]; then
  cmake -S "$top" -B "$build-sanitize" -DCMAKE_BUILD_TYPE=Debug -DVORNEX_ENABLE_SANITIZERS=ON \
        -DVORNEX_ENABLE_BENCHMARKS=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
  # An instrumented test unit takes up to about 4 GB to compile, so the jobs
  # are kept within the memory at hand.
  mem_gb=$(awk '/^MemAvailable:/ { print int($2 / 1048576) }' /proc/meminfo)
  sanitize_jobs=$(( mem_gb / 4 < jobs ? mem_gb / 4 : jobs ))
  sanitize_jobs=$(( sanitize_jobs < 1 ? 1 : sanitize_jobs ))
  cmake --build "$build-sanitize" -j "$sanitize_jobs"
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
