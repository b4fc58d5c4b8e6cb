cmake_minimum_required(VERSION 3.22)

# Shared by the scripts that drive the benchmark programs: runs a program
# under mpiexec and checks what it printed and how it ended.

# run_program(PROGRAM <path> NAME <name> RANKS <n> [ENV <var=value>...]
#             ARGS <arg>...)
# Runs the program, with one OpenMP thread per rank from 3 ranks on and two
# below, and sets out, err, status, elapsed (whole seconds) and context in
# the caller's scope.
function(run_program)
  cmake_parse_arguments(RUN "" "PROGRAM;NAME;RANKS" "ENV;ARGS" ${ARGN})
  if(RUN_RANKS GREATER 2)
    set(threads 1)
  else()
    set(threads 2)
  endif()
  string(TIMESTAMP start "%s" UTC)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env OMP_NUM_THREADS=${threads} OMP_PROC_BIND=false ${RUN_ENV}
            ${MPIEXEC} -n ${RUN_RANKS} --oversubscribe --allow-run-as-root
            ${RUN_PROGRAM} ${RUN_ARGS}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status
    TIMEOUT 120)
  string(TIMESTAMP end "%s" UTC)
  math(EXPR elapsed "${end} - ${start}")
  set(elapsed "${elapsed}" PARENT_SCOPE)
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

# expect_failure(<status> <program> <text>): an exception stopped the run on
# every rank. The job ended with the status (not by a time-out), the error
# stream holds one line of the program, "<program>: " and the exception's
# text, which begins with <text>, and nothing of a crash. Every rank failed
# at once: a failed rank that waits for the others gives up after 30 s and
# names its rank, so the run ended well before that.
function(expect_failure expected program text)
  expect_status(${expected})
  if(elapsed GREATER_EQUAL 25)
    message(FATAL_ERROR "the run took ${elapsed} s, expected under 25 s in ${context}")
  endif()
  expect_count(err "${program}: " 1)
  expect_found(err "${program}: ${text}")
  foreach(crash "terminate called" "Process received signal" "Backtrace"
                "Aborted" "MPI_ABORT" "rank ")
    expect_count(err "${crash}" 0)
  endforeach()
endfunction()

# expect_failures(PROGRAM <path> STATUS <status> BANNER <line>... ECHO <text>
#                 ABSENT <text>... CASES <ranks|options|message|echoed>...)
# Runs the program once per case, with the options separated by commas, and
# expects each run to fail as expect_failure says, with the message: the
# banner lines printed once each, the echo's <text> once if echoed is true
# and not at all otherwise, and none of the ABSENT texts.
function(expect_failures)
  cmake_parse_arguments(RUN "" "PROGRAM;STATUS;ECHO" "BANNER;ABSENT;CASES" ${ARGN})
  get_filename_component(program ${RUN_PROGRAM} NAME)
  foreach(entry IN LISTS RUN_CASES)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 ranks)
    list(GET fields 1 options)
    list(GET fields 2 message)
    list(GET fields 3 echoed)
    string(REPLACE "," ";" options "${options}")
    run_program(PROGRAM ${RUN_PROGRAM} NAME "rejected" RANKS ${ranks} ARGS ${options})
    expect_failure(${RUN_STATUS} ${program} "${message}")
    foreach(line IN LISTS RUN_BANNER)
      expect_count(out "${line}" 1)
    endforeach()
    if(echoed)
      expect_count(out "${RUN_ECHO}" 1)
    else()
      expect_count(out "${RUN_ECHO}" 0)
    endif()
    foreach(text IN LISTS RUN_ABSENT)
      expect_count(out "${text}" 0)
    endforeach()
  endforeach()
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
