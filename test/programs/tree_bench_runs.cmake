# tree_bench runs to the end at 1 to 4 ranks over a grid of partition
# dimensions, shifts and shifted queries, and on the edges of its problem:
# no primitives, no queries, more queries than primitives, no, negative or
# huge numbers of neighbours.
include(${CMAKE_CURRENT_LIST_DIR}/support/tree_bench_common.cmake)

set(searches --do-not-perform-knn-search --do-not-perform-radius-search)
set(progress "construction done\nknn done\nradius done\n")
set(rows construction knn radius)

# Shift 0 stacks the clouds, 1 makes them touch, 2.5 leaves gaps and -1
# mirrors the arrangement; the rank count runs through 1 to 4 along the grid.
set(ranks 0)
foreach(dim 1 2 3)
  foreach(shift 0 1 2.5 -1)
    foreach(shifted false true)
      math(EXPR ranks "${ranks} % 4 + 1")
      set(options --partition_dim ${dim} --shift ${shift} -n 2000 -m 500 ${searches})
      if(shifted)
        list(APPEND options --shift-queries)
      endif()
      run_tree_bench(NAME "grid" RANKS ${ranks} ARGS ${options})
      expect_status(0)
      tree_bench_echo(echo true true 2000 500 ${shift} ${dim} ${shifted})
      expect_in_order(out ${banner_lines} "${echo}${progress}=")
      expect_summary(${ranks} ${rows})
    endforeach()
  endforeach()
endforeach()

# ranks|options
set(cases
    "4|-n,0,-m,300"
    "3|-n,0,-m,300,--shift-queries,--partition_dim,2"
    "2|-n,400,-m,0"
    "1|-n,0,-m,0"
    "3|-n,100,-m,1000,--partition_dim,1"
    "2|-n,500,-m,200,--neighbors,0"
    "4|-n,500,-m,200,--neighbors,-3,--partition_dim,1"
    "1|-n,500,-m,200,--neighbors,-3,--partition_dim,2,-p,double"
    "2|-n,500,-m,200,--neighbors,-3,--partition_dim,3"
    # More neighbours than an int of all queries can count: each query still
    # gets every point of every rank.
    "1|-n,100,-m,10,--neighbors,1000000000"
    "2|-n,100,-m,10,--neighbors,1000000000,-p,double"
    "3|-n,20,-m,2,--neighbors,2147483647,--partition_dim,1")
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 ranks)
  list(GET fields 1 options)
  string(REPLACE "," ";" options "${options}")
  run_tree_bench(NAME "edge" RANKS ${ranks} ARGS ${options} ${searches})
  expect_status(0)
  expect_in_order(out "Running with arguments:" "${progress}=")
  expect_summary(${ranks} ${rows})
endforeach()
