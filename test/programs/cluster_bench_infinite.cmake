# cluster_bench on points at infinity at 1 to 4 ranks. Under a finite eps
# they are nobody's neighbours and end as noise with both implementations,
# whichever rank's points or ghosts hold them; under an infinite eps every
# finite point is a neighbour of every point. Either way the labels verify.
include(${CMAKE_CURRENT_LIST_DIR}/support/cluster_bench_common.cmake)

write_point_file(${work_dir}/with_infinity.bin 12 2
                 0 0  0.5 0  inf 0  1 0  5 5  -inf 3  5.5 5  6 5  0 inf
                 9 9  9.5 9  -inf -inf)
foreach(ranks 1 2 3 4)
  foreach(run "fdbscan|1" "fdbscan-densebox|1" "fdbscan-densebox|inf")
    string(REPLACE "|" ";" fields "${run}")
    list(GET fields 0 impl)
    list(GET fields 1 eps)
    run_cluster_bench(NAME "points at infinity, eps ${eps}" RANKS ${ranks}
                      ARGS -i ${impl} -f ${work_dir}/with_infinity.bin -e ${eps}
                           --verify)
    expect_status(0)
    expect_count(out "Verification passed\n" 1)
  endforeach()
endforeach()
