# cluster_bench verifying dense clouds at 1 to 4 ranks, where every point has
# thousands of neighbours: the verification goes through the neighbourhoods
# in rounds and sums up the densest rows instead of storing them, so that
# what a process holds at once stays bounded whatever the density.
include(${CMAKE_CURRENT_LIST_DIR}/support/cluster_bench_common.cmake)

set(tool ${BINARY_DIR}/test/programs/libcluster_bench_tool.so)
if(NOT EXISTS ${tool})
  message(FATAL_ERROR "${tool} has not been built")
endif()

# expect_peak_below(<ranks> <bytes>): each of the ranks reported, through the
# tool, a peak of its Kokkos allocations below <bytes>.
function(expect_peak_below ranks limit)
  string(REGEX MATCHALL "peak of Kokkos allocations: [0-9]+ bytes" peaks "${out}")
  list(LENGTH peaks count)
  if(NOT count EQUAL ranks)
    message(FATAL_ERROR "${count} peaks reported, expected ${ranks} in ${context}")
  endif()
  foreach(peak IN LISTS peaks)
    string(REGEX REPLACE "[^0-9]" "" bytes "${peak}")
    if(NOT bytes LESS limit)
      message(FATAL_ERROR "${peak}, expected below ${limit} in ${context}")
    endif()
  endforeach()
endfunction()

# Every point within eps of every other: 5000 identical points, and 5000
# points spread over a square under a huge eps; their rows are summed up. A
# blob of 3000 points has rows from 200 to about 1500: stored in
# several rounds on one rank, some stored and some summed up on more ranks.
# Storing all the pairs of any of them at once takes several hundred MB.
write_point_file(${work_dir}/identical.bin 5000 3 repeat 5000 1.5 -2 0.25)
write_point_file(${work_dir}/spread.bin 5000 2 random 5000 21 10)
write_point_file(${work_dir}/blob.bin 3000 3 random 3000 22 2)

# name|file|eps|implementation
set(clouds
    "identical points|identical.bin|1|fdbscan-densebox"
    "one huge eps|spread.bin|1e6|fdbscan"
    "a dense blob|blob.bin|1|fdbscan-densebox")
# 200 MB: a round of the verification stays near half of it, while storing
# every pair at once (24 bytes each, exchanged and sorted) takes more.
set(limit 200000000)
foreach(ranks 1 2 3 4)
  foreach(cloud IN LISTS clouds)
    string(REPLACE "|" ";" fields "${cloud}")
    list(GET fields 0 name)
    list(GET fields 1 file)
    list(GET fields 2 eps)
    list(GET fields 3 impl)
    run_cluster_bench(NAME "${name}" RANKS ${ranks}
                      ENV KOKKOS_TOOLS_LIBS=${tool} VORNEX_TEST_PEAK_MEMORY=1
                      ARGS -i ${impl} -f ${work_dir}/${file} -e ${eps} -m 5 --verify)
    expect_status(0)
    expect_count(out "Verification passed\n" 1)
    expect_peak_below(${ranks} ${limit})
  endforeach()
endforeach()

# The tool marks every point as noise before the verification: each point of
# the blob is a core point marked as noise. On one rank its rows are stored in
# several rounds, so the printing runs as a second pass over them; every
# violation is still printed once.
run_cluster_bench(NAME "dense blob, spoilt labels" RANKS 1
                  ENV KOKKOS_TOOLS_LIBS=${tool} VORNEX_TEST_SPOIL_LABELS=1
                  ARGS -i fdbscan-densebox -f ${work_dir}/blob.bin -e 1 -m 5
                       --verify --verbose)
expect_status(1)
expect_count(out "Verification failed\n" 1)
# The message and its details are two prints, which threads may separate.
expect_count(out "Core point is marked as noise" 3000)
foreach(message "Connected cores" "Noise point" "Border point")
  expect_count(out "${message}" 0)
endforeach()
