# Runs of cluster_bench that an exception stops (rejected command lines,
# unreadable point files, failed preconditions). The program catches nothing:
# the process ends abnormally with the exception's text on its error stream,
# mpiexec ends the job, and nothing goes on past the failed step.
include(${CMAKE_CURRENT_LIST_DIR}/support/cluster_bench_common.cmake)

# Without "eps" the radius is NaN: the echo shows it and the clustering
# rejects it on every rank alike.
foreach(ranks 1 3)
  run_cluster_bench(NAME "no eps" RANKS ${ranks} ARGS -d 3 -n 27 --verify)
  expect_abnormal_end()
  expect_count(out "eps               : nan\n" 1)
  expect_count(out "Verification" 0)
  expect_found(err "Vornex exception: eps > 0, failed at src/cluster/Vornex_DistributedDBSCAN:51.")
endforeach()
run_cluster_bench(NAME "core-min-size 1" RANKS 2 ARGS -d 2 -e 1 -m 1)
expect_abnormal_end()
expect_found(err "Vornex exception: core_min_size >= 2, failed at src/cluster/Vornex_DistributedDBSCAN:52.")

# Command lines that the option parser rejects.
run_cluster_bench(NAME "unknown option" RANKS 2 ARGS -d 2 -e 1 --bogus)
expect_abnormal_end()
expect_found(err "unrecognised option '--bogus'")
expect_count(out "eps " 0)
# A positional argument, here a point file named without "-f", is rejected
# like an unknown option, on every rank, before anything is read or generated.
write_point_file(${work_dir}/blobs.bin 2 2 0 0 1 1)
foreach(ranks 1 2 3 4)
  run_cluster_bench(NAME "stray argument" RANKS ${ranks}
                    ARGS ${work_dir}/blobs.bin -e 0.3 -d 2 --verify)
  expect_abnormal_end()
  expect_found(err "unexpected argument '${work_dir}/blobs.bin'")
  expect_count(out "eps " 0)
  expect_count(out "read in" 0)
  expect_count(out "Verification" 0)
endforeach()
run_cluster_bench(NAME "malformed value" RANKS 1 ARGS -d two -e 1)
expect_abnormal_end()
expect_found(err "the argument ('two') for option '--dimension' is invalid")

# Point files that cannot be read: the header is checked on every rank before
# anything is allocated, so every rank fails at the same step.
write_point_file(${work_dir}/truncated.bin 100 2 0 0 1 1)
write_point_file(${work_dir}/negative_count.bin -3 3 0 0 0)
file(WRITE ${work_dir}/short_header.bin "abc")
set(files
    "truncated.bin|file_size >= header_size + point_size * num_points"
    "negative_count.bin|num_points >= 0"
    "short_header.bin|Error reading the header of file"
    "missing.bin|Error reading file \"${work_dir}/missing.bin\"")
set(ranks 1)
foreach(entry IN LISTS files)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 file)
  list(GET entry 1 message)
  math(EXPR ranks "${ranks} % 4 + 1")
  run_cluster_bench(NAME "bad point file ${file}" RANKS ${ranks}
                    ARGS -f ${work_dir}/${file} -e 1 --verify)
  expect_abnormal_end()
  expect_count(out "Verification" 0)
  expect_found(err "${message}")
endforeach()
