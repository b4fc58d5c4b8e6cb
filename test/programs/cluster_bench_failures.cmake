# Runs of cluster_bench that an exception stops: rejected command lines,
# unreadable point files, settings that the clustering rejects. Every rank
# parses the same command line, reads the same header and checks the same
# settings, so every rank throws at the same step; the run ends there with
# status 5 and one line on the error stream, and nothing goes on past the
# failed step.
include(${CMAKE_CURRENT_LIST_DIR}/support/cluster_bench_common.cmake)

write_point_file(${work_dir}/blobs.bin 2 2 0 0 1 1)
# The header promises 100 points, the file holds 2.
write_point_file(${work_dir}/truncated.bin 100 2 0 0 1 1)
write_point_file(${work_dir}/negative_count.bin -3 3 0 0 0)
file(WRITE ${work_dir}/short_header.bin "abc")

# ranks|options|message|echoed
#
# The command line is parsed and the point file's dimension read before the
# echo; the points and the clustering's settings are checked after it.
set(cases
    "1|-d,3,-n,27,--verify|Vornex exception: eps > 0, failed at src/cluster/Vornex_DistributedDBSCAN:51.|true"
    "3|-d,3,-n,27,--verify|Vornex exception: eps > 0, failed at src/cluster/Vornex_DistributedDBSCAN:51.|true"
    "4|-d,2,-e,0|Vornex exception: eps > 0, failed at src/cluster/Vornex_DistributedDBSCAN:51.|true"
    "2|-d,2,-e,1,-m,1|Vornex exception: core_min_size >= 2, failed at src/cluster/Vornex_DistributedDBSCAN:52.|true"
    "2|-d,2,-e,1,--bogus|unrecognised option '--bogus'|false"
    "3|-d,2,-e,1,-e,2|option '--eps' cannot be specified more than once|false"
    "1|-d,two,-e,1|the argument ('two') for option '--dimension' is invalid|false"
    "4|-d,2,-e,1,-n|the required argument for option '--n' is missing|false"
    # A point file named without "-f" is rejected like an unknown option,
    # before anything is read or generated.
    "1|${work_dir}/blobs.bin,-e,0.3,-d,2,--verify|unexpected argument '${work_dir}/blobs.bin'|false"
    "4|${work_dir}/blobs.bin,-e,0.3,-d,2,--verify|unexpected argument '${work_dir}/blobs.bin'|false"
    "2|-f,${work_dir}/truncated.bin,-e,1,--verify|Vornex exception: file_size >= header_size + point_size * num_points|true"
    "3|-f,${work_dir}/negative_count.bin,-e,1,--verify|Vornex exception: num_points >= 0|true"
    "4|-f,${work_dir}/short_header.bin,-e,1,--verify|Error reading the header of file|false"
    "1|-f,${work_dir}/missing.bin,-e,1,--verify|Error reading file \"${work_dir}/missing.bin\"|false"
    "2|-f,${work_dir}/missing.bin,-e,1,--verify|Error reading file \"${work_dir}/missing.bin\"|false")
expect_failures(PROGRAM ${cluster_bench} STATUS 5 BANNER ${banner_lines}
                ECHO "eps " ABSENT "read in" "Verification" CASES ${cases})

# A failure on some ranks only: 300 points within a few units of the origin,
# then 100 near x = 1e7, where the dense-cell grid would lose the cell size in
# single precision. At 2 ranks only rank 1 holds far points, at 4 ranks only
# rank 3; the other ranks must fail at the same step instead of waiting for
# them, so the run ends at once, with the one line and no rank number, after
# the points were read and before any step table or verification.
set(coordinates)
foreach(i RANGE 299)
  math(EXPR x "${i} % 20")
  math(EXPR y "${i} / 20")
  list(APPEND coordinates ${x}.25 ${y}.5)
endforeach()
foreach(i RANGE 99)
  list(APPEND coordinates 10000000 ${i}.5)
endforeach()
write_point_file(${work_dir}/far.bin 400 2 ${coordinates})
set(precision_guard "Vornex exception: FDBSCAN-DenseBox algorithm will experience loss of precision")
expect_failures(PROGRAM ${cluster_bench} STATUS 5 BANNER ${banner_lines}
                ECHO "reading in " ABSENT "step 1: " "total time" "Verification"
                CASES "2|-f,${work_dir}/far.bin,-e,0.5,-i,fdbscan-densebox,--verify,--verbose|${precision_guard}|true"
                      "4|-f,${work_dir}/far.bin,-e,0.5,-i,fdbscan-densebox,--verify,--verbose|${precision_guard}|true")

# Without "eps" the radius is NaN: the echo shows it.
run_cluster_bench(NAME "no eps" RANKS 2 ARGS -d 3 -n 27)
expect_failure(5 cluster_bench "Vornex exception: eps > 0")
expect_count(out "eps               : nan\n" 1)
