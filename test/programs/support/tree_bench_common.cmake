cmake_minimum_required(VERSION 3.22)

# Shared by the tree_bench_*.cmake scripts: runs tree_bench under mpiexec and
# checks what it printed and how it ended.
include(${CMAKE_CURRENT_LIST_DIR}/program_runs.cmake)

set(tree_bench ${BINARY_DIR}/benchmarks/tree/tree_bench)
if(NOT EXISTS ${tree_bench})
  message(FATAL_ERROR "${tree_bench} has not been built")
endif()

# run_tree_bench(NAME <name> RANKS <n> [ENV <var=value>...] ARGS <arg>...)
# run_program for tree_bench.
function(run_tree_bench)
  run_program(PROGRAM ${tree_bench} ${ARGN})
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
  set(status "${status}" PARENT_SCOPE)
  set(elapsed "${elapsed}" PARENT_SCOPE)
  set(context "${context}" PARENT_SCOPE)
endfunction()

set(banner_lines "Vornex version: " "Vornex hash   : " "Kokkos version: ")

# tree_bench_echo(<variable> <knn> <radius> <points> <queries> <shift>
#                 <partition dimension> <shift-queries>): the settings as
# rank 0 echoes them.
function(tree_bench_echo variable knn radius points queries shift dim shifted)
  set(${variable}
      "\nRunning with arguments:\nperform knn search      : ${knn}\nperform radius search   : ${radius}\n#points/MPI process     : ${points}\n#queries/MPI process    : ${queries}\nsize of shift           : ${shift}\ndimension               : ${dim}\nshift-queries           : ${shifted}\n"
      PARENT_SCOPE)
endfunction()

# expect_summary(<ranks> <row>...): the timer table that ends a run, with
# exactly the given rows in this order.
function(expect_summary ranks)
  if(ranks EQUAL 1)
    set(title "TimeMonitor results over 1 processor\n\nTimer Name   | GlobalTime\n")
  else()
    set(title
        "TimeMonitor results over ${ranks} processors\nTimer Name   | MinOverProcs | MeanOverProcs | MaxOverProcs\n")
  endif()
  # A row: the name padded to the width of "construction", then " | ".
  foreach(row construction knn radius)
    string(LENGTH "${row}" length)
    math(EXPR pad "12 - ${length}")
    string(REPEAT " " ${pad} blanks)
    set(line_${row} "\n${row}${blanks} | ")
    if(row IN_LIST ARGN)
      expect_count(out "${line_${row}}" 1)
    else()
      expect_count(out "${line_${row}}" 0)
    endif()
  endforeach()
  set(rows)
  foreach(row IN LISTS ARGN)
    list(APPEND rows "${line_${row}}")
  endforeach()
  expect_in_order(out "${title}" ${rows} "\n====")
  expect_count(out "TimeMonitor results" 1)
endfunction()
