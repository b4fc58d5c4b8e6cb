#!/usr/bin/env bash
# Sets up the machine, builds Vornex and runs the main job.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build-main-job}
bash "$top/scripts/setup.sh"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORNEX_ENABLE_TESTS=OFF \
      -DVORNEX_ENABLE_MICRO_BENCHMARKS=OFF
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target cluster_bench
# cluster_bench on 2 ranks: about 300,000 generated 3-D points, clustered,
# timed step by step and verified. The ranks share the machine's cores, so
# threads that wait at the end of a kernel sleep instead of spinning, and no
# rank is bound to a single core (Open MPI binds each of two ranks to one).
OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 OMP_PROC_BIND=false OMP_NUM_THREADS=2 \
  OMP_WAIT_POLICY=passive \
  mpiexec -np 2 --bind-to none --oversubscribe "$build/benchmarks/cluster/cluster_bench" \
  --impl fdbscan --dimension 3 --n 150000 --eps 1 --core-min-size 5 --verbose --verify
