# How a benchmark program ends when an exception stops it, driven through
# failure_probe (see failure_probe.cpp), which reports with a grace of one
# second.
include(${CMAKE_CURRENT_LIST_DIR}/support/program_runs.cmake)

set(probe ${BINARY_DIR}/test/programs/failure_probe)
if(NOT EXISTS ${probe})
  message(FATAL_ERROR "failure_probe has not been built: ${probe}")
endif()

foreach(ranks 1 2 3 4)
  # Every rank failed alike: rank 0 alone reports, every rank leaves the
  # report and ends with the status.
  run_program(PROGRAM ${probe} NAME "same" RANKS ${ranks} ARGS same)
  expect_failure(3 failure_probe "no points\n")
  math(EXPR last "${ranks} - 1")
  foreach(rank RANGE ${last})
    expect_count(out "failure_probe rank ${rank} went on" 1)
  endforeach()

  run_program(PROGRAM ${probe} NAME "none" RANKS ${ranks} ARGS none)
  expect_status(0)
  expect_count(err "failure_probe: " 0)
endforeach()

# Texts that differ: rank 0 reports its own, every other rank adds its own
# with its rank.
run_program(PROGRAM ${probe} NAME "own" RANKS 3 ARGS own)
expect_status(3)
expect_count(err "failure_probe: no points on rank 0\n" 1)
expect_count(err "failure_probe: rank 1: no points on rank 1\n" 1)
expect_count(err "failure_probe: rank 2: no points on rank 2\n" 1)
expect_count(out " went on" 3)

# One rank failed while the others wait for it: after the grace it reports
# with its rank and takes the job down with the status, so that no rank is
# left waiting.
foreach(ranks 2 4)
  math(EXPR last "${ranks} - 1")
  run_program(PROGRAM ${probe} NAME "last" RANKS ${ranks} ARGS last)
  expect_status(3)
  expect_count(err "failure_probe: rank ${last}: no points here\n" 1)
  expect_count(out " went on" 0)
endforeach()
