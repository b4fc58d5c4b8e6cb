# The start-up guard's handling of "--kokkos-help" and "--help", checked by
# running guard_probe under mpiexec. guard_probe prints, on every rank, the
# argument list that the guard leaves for the program's own parser; Kokkos's
# help is recognised by one line of it.

set(probe ${BINARY_DIR}/test/programs/guard_probe)
if(NOT EXISTS ${probe})
  message(FATAL_ERROR "guard_probe has not been built: ${probe}")
endif()
set(help_line "--kokkos-help                  : print this message")

# check(NAME <name> RANKS <n> HELP_COUNT <k> ARGS <arg>... [LINES <line>...])
# LINES lists the whole output line of every rank; without it no rank may
# reach the program's own code.
function(check)
  cmake_parse_arguments(CASE "" "NAME;RANKS;HELP_COUNT" "ARGS;LINES" ${ARGN})
  execute_process(
    COMMAND ${MPIEXEC} -n ${CASE_RANKS} --oversubscribe --allow-run-as-root
            ${probe} ${CASE_ARGS}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status
    TIMEOUT 120)
  set(context "case '${CASE_NAME}'\n--- stdout:\n${out}\n--- stderr:\n${err}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "exit status ${status}, expected 0 in ${context}")
  endif()
  string(REGEX MATCHALL "${help_line}" helps "${out}")
  list(LENGTH helps help_count)
  if(NOT help_count EQUAL CASE_HELP_COUNT)
    message(FATAL_ERROR
      "Kokkos help printed ${help_count} times, expected ${CASE_HELP_COUNT} in ${context}")
  endif()
  string(REGEX MATCHALL "guard_probe rank [0-9]+" probe_lines "${out}")
  list(LENGTH probe_lines probe_count)
  list(LENGTH CASE_LINES expected_count)
  if(NOT probe_count EQUAL expected_count)
    message(FATAL_ERROR
      "${probe_count} ranks reached the program, expected ${expected_count} in ${context}")
  endif()
  foreach(line IN LISTS CASE_LINES)
    string(FIND "${out}" "${line}\n" position)
    if(position EQUAL -1)
      message(FATAL_ERROR "missing line '${line}' in ${context}")
    endif()
  endforeach()
endfunction()

check(NAME "kokkos-help alone, one rank" RANKS 1 HELP_COUNT 1
      ARGS --kokkos-help)
check(NAME "kokkos-help among other arguments" RANKS 3 HELP_COUNT 1
      ARGS -v --kokkos-help --filename x)
check(NAME "kokkos-help wins over help" RANKS 2 HELP_COUNT 1
      ARGS --help -v --kokkos-help)

check(NAME "no switch" RANKS 2 HELP_COUNT 0
      ARGS -v -n 3
      LINES "guard_probe rank 0 argc 4 null_terminated 1: [-v] [-n] [3]"
            "guard_probe rank 1 argc 4 null_terminated 1: [-v] [-n] [3]")
check(NAME "help, one rank" RANKS 1 HELP_COUNT 1
      ARGS --help -v
      LINES "guard_probe rank 0 argc 3 null_terminated 1: [--help] [-v]")
check(NAME "help, three ranks" RANKS 3 HELP_COUNT 1
      ARGS --help -v
      LINES "guard_probe rank 0 argc 3 null_terminated 1: [--help] [-v]"
            "guard_probe rank 1 argc 3 null_terminated 1: [-v] [--help]"
            "guard_probe rank 2 argc 3 null_terminated 1: [-v] [--help]")
# "--help" goes back after whatever Kokkos's initialisation left.
check(NAME "help with an argument that Kokkos consumes" RANKS 3 HELP_COUNT 1
      ARGS --help --kokkos-num-threads=1 -v
      LINES "guard_probe rank 0 argc 3 null_terminated 1: [--help] [-v]"
            "guard_probe rank 1 argc 3 null_terminated 1: [-v] [--help]"
            "guard_probe rank 2 argc 3 null_terminated 1: [-v] [--help]")
# Only the first "--help" is hidden, so Kokkos sees the second on every rank.
check(NAME "help given twice" RANKS 2 HELP_COUNT 2
      ARGS --help -v --help
      LINES "guard_probe rank 0 argc 4 null_terminated 1: [--help] [-v] [--help]"
            "guard_probe rank 1 argc 4 null_terminated 1: [-v] [--help] [--help]")
check(NAME "longer texts are ordinary arguments" RANKS 2 HELP_COUNT 0
      ARGS --helpme --kokkos-help-me -v
      LINES "guard_probe rank 0 argc 4 null_terminated 1: [--helpme] [--kokkos-help-me] [-v]"
            "guard_probe rank 1 argc 4 null_terminated 1: [--helpme] [--kokkos-help-me] [-v]")
