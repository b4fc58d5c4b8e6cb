# cluster_bench on point files at 1 to 4 ranks, both implementations, 2-D
# and 3-D, verified. Each rank reads a contiguous slice of the file.
include(${CMAKE_CURRENT_LIST_DIR}/support/cluster_bench_common.cmake)

# Uniform clouds dense enough that eps 1 gives clusters, border points and
# noise: about 4 neighbours per point in 2-D and 7 in 3-D.
write_point_file(${work_dir}/cloud_2d.bin 2000 2 random 2000 11 40)
write_point_file(${work_dir}/cloud_3d.bin 3000 3 random 3000 12 12)

# ranks|implementation|file|dimension|core-min-size|max points|points per rank
set(cases
    "1|fdbscan|cloud_2d.bin|2|4|-1|2000"
    "2|fdbscan-densebox|cloud_2d.bin|2|4|-1|1000,1000"
    "3|fdbscan|cloud_3d.bin|3|8|2500|833,833,834"
    "4|fdbscan-densebox|cloud_3d.bin|3|8|-1|750,750,750,750")
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 ranks)
  list(GET fields 1 impl)
  list(GET fields 2 file)
  list(GET fields 3 dim)
  list(GET fields 4 minpts)
  list(GET fields 5 max_points)
  list(GET fields 6 counts)
  string(REPLACE "," ";" counts "${counts}")
  run_cluster_bench(NAME "point file" RANKS ${ranks}
                    ARGS -i ${impl} -f ${work_dir}/${file} -e 1 -m ${minpts}
                         -N ${max_points} --verify)
  expect_status(0)
  expect_in_order(out ${banner_lines}
                  "eps               : 1.000000\n"
                  "minpts            : ${minpts}\n"
                  "implementation    : ${impl}\n"
                  "verify            : true\n"
                  "verbose           : false\n"
                  "filename          : ${work_dir}/${file} [binary, max_pts = ${max_points}]\n"
                  "Verification passed\n")
  # The generator's settings are not echoed for a file.
  foreach(label "n                 :" "n_seq             :" "precision         :"
                "spacing           :")
    expect_count(out "${label}" 0)
  endforeach()
  if(ranks EQUAL 1)
    expect_count(out "read in ${counts} ${dim}D points\n" 1)
  else()
    set(rank 0)
    foreach(count IN LISTS counts)
      expect_count(out "[${rank}]: read in ${count} ${dim}D points\n" 1)
      math(EXPR rank "${rank} + 1")
    endforeach()
  endif()
endforeach()

# Points with a NaN coordinate are nobody's neighbours, not even their own;
# the clustering leaves them as noise and the verification skips them.
write_point_file(${work_dir}/with_nan.bin 8 2
                 0 0  0.5 0  nan 0  1 0  5 5  nan nan  5.5 5  6 5)
foreach(impl fdbscan fdbscan-densebox)
  run_cluster_bench(NAME "NaN points" RANKS 3
                    ARGS -i ${impl} -f ${work_dir}/with_nan.bin -e 1 --verify)
  expect_status(0)
  expect_count(out "Verification passed\n" 1)
endforeach()
