cmake_minimum_required(VERSION 3.22)

# Shared by the scripts that drive the benchmark programs: runs a program
# under mpiexec and checks what it printed and how it ended.

# run_program(PROGRAM <path> NAME <name> RANKS <n> [ENV <var=value>...]
#             ARGS <arg>...)
# Runs the program, with one OpenMP thread per rank from 3 ranks on and two
# below, and sets out, err, status and context in the caller's scope.
function(run_program)
  cmake_parse_arguments(RUN "" "PROGRAM;NAME;RANKS" "ENV;ARGS" ${ARGN})
  if(RUN_RANKS GREATER 2)
    set(threads 1)
  else()
    set(threads 2)
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env OMP_NUM_THREADS=${threads} OMP_PROC_BIND=false ${RUN_ENV}
            ${MPIEXEC} -n ${RUN_RANKS} --oversubscribe --allow-run-as-root
            ${RUN_PROGRAM} ${RUN_ARGS}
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

# An uncaught exception ends the processes abnormally: the status is none of
# the small ones that the programs return.
function(expect_abnormal_end)
  if("${status}" MATCHES "^[0-4]$")
    message(FATAL_ERROR "exit status ${status}, expected an abnormal end in ${context}")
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

# expect_found(<stream> <text>): <text> occurs at least once, as plain text.
function(expect_found stream text)
  string(FIND "${${stream}}" "${text}" position)
  if(position EQUAL -1)
    message(FATAL_ERROR "'${text}' not found in ${stream} in ${context}")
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
