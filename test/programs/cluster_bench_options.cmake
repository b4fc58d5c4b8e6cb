# cluster_bench's help, and its validation of the settings with the exit
# statuses 2 to 4.
include(${CMAKE_CURRENT_LIST_DIR}/support/cluster_bench_common.cmake)

set(generator_help
    "[Generator Help]\nIf using generator, the distance between closest points\nis 1. Use eps accordingly. If eps is larger than spacing,\nall the clusters will be merged together.\n\n")

# Help is answered before any validation, by every rank with status 0, and
# printed by rank 0 alone.
foreach(ranks 1 3)
  run_cluster_bench(NAME "help with an unknown implementation" RANKS ${ranks}
                    ARGS --help -i nothing)
  expect_status(0)
  foreach(line IN LISTS banner_lines)
    expect_count(out "${line}" 1)
  endforeach()
  expect_count(out "#MPI ranks        : ${ranks}\n" 1)
  expect_count(out "Allowed options:\n" 1)
  expect_count(out "implementation (fdbscan | fdbscan-densebox)" 1)
  expect_count(out "-n [ --n ] arg (=10)" 1)
  expect_count(out "--verify " 1)
  expect_count(out "${generator_help}" 1)
  expect_count(out "eps               :" 0)
  expect_count(err "Implementation must be one of" 0)
endforeach()

# Each rejected setting: its message once on standard error (rank 0 only) and
# the same status on every rank. Nothing is echoed.
function(expect_rejected name ranks status_expected message)
  run_cluster_bench(NAME "${name}" RANKS ${ranks} ARGS ${ARGN})
  expect_status(${status_expected})
  expect_count(err "${message}" 1)
  expect_count(out "#MPI ranks        : ${ranks}\n" 1)
  expect_count(out "eps               :" 0)
endfunction()

expect_rejected("implementation in upper case" 3 2
                "Implementation must be one of (fdbscan, fdbscan-densebox)\n"
                -d 2 -e 1 -i FDBSCAN)
expect_rejected("unknown precision" 1 2
                "Precision must be one of (float, double)\n"
                -d 2 -e 1 -p half)
expect_rejected("unknown implementation and precision" 2 2
                "Implementation must be one of (fdbscan, fdbscan-densebox)\n"
                -d 2 -e 1 -i dense -p half)
expect_count(err "Precision must be one of" 0)
# The precision is checked before the file is opened.
expect_rejected("point file in double precision" 4 3
                "Data loading only supports \"float\"\n"
                -f ${work_dir}/does-not-exist.bin -p double -e 1)
expect_rejected("no dimension" 3 4 "Error: dimension -1 not allowed\n\n" -e 1)
expect_rejected("dimension 4 to generate" 1 4 "Error: dimension 4 not allowed\n\n"
                -d 4 -e 1)
write_point_file(${work_dir}/four_d.bin 2 4 0 0 0 0 1 1 1 1)
expect_rejected("point file of dimension 4" 2 4 "Error: dimension 4 not allowed\n\n"
                -f ${work_dir}/four_d.bin -e 1 -d 3)
