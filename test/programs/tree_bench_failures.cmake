# Runs of tree_bench that an exception stops: rejected command lines and
# settings. Every rank parses the same command line and checks the same
# settings before anything communicates, so every rank throws alike; the
# run ends there with status 1 and one line on the error stream.
include(${CMAKE_CURRENT_LIST_DIR}/support/tree_bench_common.cmake)

# ranks|options|message|echoed
#
# The command line is parsed before the echo; the settings are checked after
# it, before the points are generated.
set(cases
    "1|--partition_dim,4|partition_dim should be 1, 2, or 3|true"
    "2|--partition_dim,4,--do-not-perform-radius-search|partition_dim should be 1, 2, or 3|true"
    "3|--partition_dim,0,-p,double|partition_dim should be 1, 2, or 3|true"
    "4|--partition_dim,4,--shift-queries,--do-not-perform-knn-search|partition_dim should be 1, 2, or 3|true"
    "2|-n,-1|primitives should be 0 or more|true"
    "3|-m,-20,--do-not-perform-radius-search|predicates should be 0 or more|true"
    "1|--shift,nan,--shift-queries|shift is not a number or too large for shift-queries|true"
    "4|--shift,1e30,--shift-queries,-p,double|shift is not a number or too large for shift-queries|true"
    "1|stray|unexpected argument 'stray'|false"
    "2|-n,10,points.bin,--do-not-perform-radius-search|unexpected argument 'points.bin'|false"
    "3|-n,10,--,-m,5|unexpected argument '-m'|false"
    "4|--bogus|unrecognised option '--bogus'|false"
    "2|-n,ten|the argument ('ten') for option '--primitives' is invalid|false")
expect_failures(PROGRAM ${tree_bench} STATUS 1 BANNER ${banner_lines}
                ECHO "Running with arguments:"
                ABSENT "construction done" "TimeMonitor" CASES ${cases})
