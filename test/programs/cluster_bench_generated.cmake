# cluster_bench on its generated lattice at 1 to 4 ranks: both
# implementations, 2-D and 3-D, float and double, verified.
include(${CMAKE_CURRENT_LIST_DIR}/support/cluster_bench_common.cmake)

# ranks|implementation|dimension|precision|n|eps|core-min-size|more options|points in all
#
# With the default runs of 3 points 2 apart, eps 1 makes every cube of the
# lattice a cluster of its own; core-min-size 5 (and 4 with runs of 4) leaves
# border points at the cubes' corners; eps 1.5 joins diagonal neighbours and
# eps 2.5, above the spacing, merges all cubes into one cluster.
set(cases
    "1|fdbscan|2|float|1000|1|2||961"
    "2|fdbscan-densebox|3|float|1000|1|5||1458"
    "3|fdbscan|3|float|500|1.5|5||1029"
    "4|fdbscan-densebox|2|float|2000|1|5||7744"
    "2|fdbscan|2|double|400|2.5|3||800"
    "3|fdbscan-densebox|3|double|1000|1|4|--num-seq,4,--spacing,3|2187")
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 ranks)
  list(GET fields 1 impl)
  list(GET fields 2 dim)
  list(GET fields 3 precision)
  list(GET fields 4 n)
  list(GET fields 5 eps)
  list(GET fields 6 minpts)
  list(GET fields 7 more)
  list(GET fields 8 total)
  string(REPLACE "," ";" more "${more}")
  run_cluster_bench(NAME "generated" RANKS ${ranks}
                    ARGS --impl ${impl} --dimension ${dim} --precision ${precision}
                         --n ${n} --eps ${eps} --core-min-size ${minpts} ${more} --verify)
  expect_status(0)
  expect_in_order(out ${banner_lines}
                  "eps               : "
                  "minpts            : ${minpts}\n"
                  "implementation    : ${impl}\n"
                  "n                 : ${n}\n"
                  "n_seq             : "
                  "precision         : ${precision}\n"
                  "spacing           : "
                  "verify            : true\n"
                  "verbose           : false\n"
                  "n (global)        : ${total}\n"
                  "Verification passed\n")
  expect_count(out "Verification" 1)
  expect_count(out "total time" 0)
endforeach()

# Without "verify" nothing is checked and the run succeeds.
run_cluster_bench(NAME "not verified" RANKS 2 ARGS -d 3 -n 27 -e 1)
expect_status(0)
expect_in_order(out "verify            : false\n" "n (global)        : 54\n")
expect_count(out "Verification" 0)
