cmake_minimum_required(VERSION 3.22)

# Shared by the cluster_bench_*.cmake scripts: runs cluster_bench under
# mpiexec and checks what it printed and how it ended.
include(${CMAKE_CURRENT_LIST_DIR}/program_runs.cmake)

set(cluster_bench ${BINARY_DIR}/benchmarks/cluster/cluster_bench)
set(point_file_writer ${BINARY_DIR}/test/programs/point_file_writer)
foreach(program IN ITEMS ${cluster_bench} ${point_file_writer})
  if(NOT EXISTS ${program})
    message(FATAL_ERROR "${program} has not been built")
  endif()
endforeach()
set(work_dir ${BINARY_DIR}/test/programs/cluster_bench_files)
file(MAKE_DIRECTORY ${work_dir})

# run_cluster_bench(NAME <name> RANKS <n> [ENV <var=value>...] ARGS <arg>...)
# run_program for cluster_bench.
function(run_cluster_bench)
  run_program(PROGRAM ${cluster_bench} ${ARGN})
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
  set(status "${status}" PARENT_SCOPE)
  set(elapsed "${elapsed}" PARENT_SCOPE)
  set(context "${context}" PARENT_SCOPE)
endfunction()

# write_point_file(<path> <writer argument>...): see point_file_writer.cpp.
function(write_point_file path)
  execute_process(COMMAND ${point_file_writer} ${path} ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "could not write ${path}")
  endif()
endfunction()

set(banner_lines "Vornex version    : " "Vornex hash       : " "Kokkos version    : "
                 "#MPI ranks        : ")
