# cluster_bench's verbose output (the step table from its region timers and
# the total time), the warning when a profiling tool holds the region
# callbacks, and exit status 1 when the verification fails.
include(${CMAKE_CURRENT_LIST_DIR}/support/cluster_bench_common.cmake)

set(tool ${BINARY_DIR}/test/programs/libcluster_bench_tool.so)
if(NOT EXISTS ${tool})
  message(FATAL_ERROR "${tool} has not been built")
endif()

set(step_rows
    "step 1: receive global neighbors"
    "step 2: local DBSCAN"
    "step 3: convert local to global labels"
    "step 4: communicate labels back to owning ranks"
    "step 5: process multi-labeled indices"
    "step 6: communicate merge pairs"
    "step 7: flatten labels")
set(warning
    "\n\n\t*** Warning: Kokkos profiling tools are already active, ignoring the the --verbose argument. ***\n\n")

foreach(ranks 1 3)
  if(ranks EQUAL 1)
    set(title "TimeMonitor results over 1 processor\n")
  else()
    set(title "TimeMonitor results over ${ranks} processors\n")
  endif()
  run_cluster_bench(NAME "verbose" RANKS ${ranks}
                    ARGS -d 3 -n 1000 -e 1 -m 5 --verbose --verify)
  expect_status(0)
  expect_in_order(out "verbose           : true\n" ${title} ${step_rows}
                  "\ntotal time: " "Verification passed\n")
  expect_count(out "${title}" 1)
  foreach(row IN LISTS step_rows)
    expect_count(out "${row} " 1)
  endforeach()
  string(REGEX MATCH "\ntotal time: [ 0-9][ 0-9][ 0-9][ 0-9][ 0-9]+[0-9]\\.[0-9][0-9][0-9]\n"
         total_line "${out}")
  if(NOT total_line)
    message(FATAL_ERROR "no total time in 10 characters with 3 decimals in ${context}")
  endif()
  expect_count(err "Warning" 0)
endforeach()

# A profiling tool holds the region callbacks: rank 0 warns, and the run goes
# on without step timings.
run_cluster_bench(NAME "verbose under a profiling tool" RANKS 2
                  ENV KOKKOS_TOOLS_LIBS=${tool}
                  ARGS -d 2 -n 100 -e 1 --verbose --verify)
expect_status(0)
expect_count(err "${warning}" 1)
expect_count(out "TimeMonitor" 0)
expect_count(out "total time" 0)
expect_count(out "Verification passed\n" 1)

# The tool marks every point as noise after the clustering: every point of
# the lattice is core, so the verification fails on every rank, each rank
# prints what it found, and every rank ends with status 1.
foreach(ranks 1 3)
  run_cluster_bench(NAME "spoilt labels" RANKS ${ranks}
                    ENV KOKKOS_TOOLS_LIBS=${tool} VORNEX_TEST_SPOIL_LABELS=1
                    ARGS -d 2 -n 9 -e 1 --verify --verbose)
  expect_status(1)
  expect_count(out "Verification failed\n" 1)
  expect_count(out "Verification passed" 0)
  # 9 points per rank, each printed by its owner.
  math(EXPR total "9 * ${ranks}")
  expect_count(out "Core point is marked as noise: " ${total})
  expect_count(out "Core point is marked as noise: 8 (${ranks}" 0)
  math(EXPR last "${ranks} - 1")
  expect_count(out "Core point is marked as noise: 8 (${last}) [-1]\n" 1)
endforeach()

# Without verbose the same failure prints no violation.
run_cluster_bench(NAME "spoilt labels, quiet" RANKS 2
                  ENV KOKKOS_TOOLS_LIBS=${tool} VORNEX_TEST_SPOIL_LABELS=1
                  ARGS -d 3 -n 27 -e 1 --verify)
expect_status(1)
expect_count(out "Verification failed\n" 1)
expect_count(out "Core point" 0)
