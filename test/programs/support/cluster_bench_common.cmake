cmake_minimum_required(VERSION 3.22)

# Shared by the cluster_bench_*.cmake scripts: runs cluster_bench under
# mpiexec and checks what it printed and how it ended.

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
# Runs the program, with one OpenMP thread per rank from 3 ranks on and two
# below, and sets out, err, status and context in the caller's scope.
function(run_cluster_bench)
  cmake_parse_arguments(RUN "" "NAME;RANKS" "ENV;ARGS" ${ARGN})
  if(RUN_RANKS GREATER 2)
    set(threads 1)
  else()
    set(threads 2)
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env OMP_NUM_THREADS=${threads} OMP_PROC_BIND=false ${RUN_ENV}
            ${MPIEXEC} -n ${RUN_RANKS} --oversubscribe --allow-run-as-root
            ${cluster_bench} ${RUN_ARGS}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status
    TIMEOUT 120)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
  set(status "${status}" PARENT_SCOPE)
  set(context
      "case '${RUN_NAME}' (${RUN_RANKS} ranks: ${RUN_ARGS})\n--- stdout:\n${out}\n--- stderr:\n${err}"
      PARENT_SCOPE)
endfunction()

function(expect_status expected)
  if(NOT "${status}" STREQUAL "${expected}")
    message(FATAL_ERROR "exit status ${status}, expected ${expected} in ${context}")
  endif()
endfunction()

# expect_count(<stream> <text> <count>): <text> occurs exactly <count> times
# in the stream's output (out or err), as plain text.
function(expect_count stream text expected)
  set(rest "${${stream}}")
  set(count 0)
  string(LENGTH "${text}" length)
  while(TRUE)
    string(FIND "${rest}" "${text}" position)
    if(position EQUAL -1)
      break()
    endif()
    math(EXPR count "${count} + 1")
    math(EXPR position "${position} + ${length}")
    string(SUBSTRING "${rest}" ${position} -1 rest)
  endwhile()
  if(NOT count EQUAL expected)
    message(FATAL_ERROR
      "'${text}' found ${count} times in ${stream}, expected ${expected} in ${context}")
  endif()
endfunction()

# expect_in_order(<stream> <text>...): each text occurs, after the previous.
function(expect_in_order stream)
  set(rest "${${stream}}")
  foreach(text IN LISTS ARGN)
    string(FIND "${rest}" "${text}" position)
    if(position EQUAL -1)
      message(FATAL_ERROR "'${text}' missing or out of order in ${stream} in ${context}")
    endif()
    string(LENGTH "${text}" length)
    math(EXPR position "${position} + ${length}")
    string(SUBSTRING "${rest}" ${position} -1 rest)
  endforeach()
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
