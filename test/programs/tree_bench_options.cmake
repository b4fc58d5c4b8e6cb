# tree_bench's help, its echo of the settings and the progress lines that each
# switch brings.
include(${CMAKE_CURRENT_LIST_DIR}/support/tree_bench_common.cmake)

# The help texts as declared; the option library wraps them, so they are
# compared with every run of white space made one blank.
set(help_texts
    "produce help message"
    "Number of predicates per MPI rank."
    "Number of primitives per MPI rank."
    "Desired number of results per query."
    "Shift of the point clouds. '0' means the clouds are built at the same place, while '1' places the clouds next to eachother. Negative values and values larger than one mean that the clouds are separated."
    "Number of dimension used by the partitioning of the global point cloud. 1 -> local clouds are aligned on a line, 2 -> local clouds form a board, 3 -> local clouds form a box."
    "Precision (float | double)"
    "skip kNN search"
    "skip radius search"
    "By default, points are reused for the queries. Enabling this option shrinks the local box queries are created in to a third of its size and moves it to the center of the global box. The result is a huge imbalance for the number of queries that need to be processed by each processor.")
set(option_lines
    "\n  -h [ --help ] " "\n  -m [ --predicates ] arg (=5000) " "\n  -n [ --primitives ] arg (=20000) "
    "\n  --neighbors arg (=10) " "\n  --shift arg (=1) " "\n  --partition_dim arg (=3) "
    "\n  -p [ --precision ] arg (=float) " "\n  --do-not-perform-knn-search "
    "\n  --do-not-perform-radius-search " "\n  --shift-queries ")

# Help is printed by rank 0 alone, and every rank ends with status 0 without
# running anything, before any setting is checked.
foreach(entry "1|--help" "3|-h" "4|--help;--partition_dim;4;-n;-1")
  string(REPLACE "|" ";" entry "${entry}")
  list(POP_FRONT entry ranks)
  run_tree_bench(NAME "help" RANKS ${ranks} ARGS ${entry})
  expect_status(0)
  foreach(line IN LISTS banner_lines)
    expect_count(out "${line}" 1)
  endforeach()
  expect_in_order(out "Allowed options:" ${option_lines})
  expect_count(out "Allowed options:" 1)
  string(REGEX REPLACE "[ \n]+" " " flat "${out}")
  foreach(text IN LISTS help_texts)
    expect_count(flat "${text}" 1)
  endforeach()
  expect_count(out "Running with arguments" 0)
  expect_count(out "construction done" 0)
endforeach()

# Without options: no search, the defaults echoed, the construction timed.
run_tree_bench(NAME "defaults" RANKS 1 ARGS)
expect_status(0)
tree_bench_echo(echo false false 20000 5000 1 3 false)
expect_in_order(out ${banner_lines} "${echo}construction done\n=")
expect_summary(1 construction)

# ranks|options|echo: knn,radius,points,queries,shift,dimension,shift-queries|
# progress lines after "construction done"|timer rows
#
# Each switch turns its search on (its name notwithstanding).
set(cases
    "2|--do-not-perform-radius-search|false,true,20000,5000,1,3,false|radius done|construction,radius"
    "3|--shift-queries,-n,300,-m,100|false,false,300,100,1,3,true||construction"
    "4|--shift,0.5,--partition_dim,2,--primitives,700,--predicates,70|false,false,700,70,0.5,2,false||construction"
    "1|--shift,-2.25,--partition_dim,1,-n,50,-m,0,--shift-queries,--do-not-perform-radius-search|false,true,50,0,-2.25,1,true|radius done|construction,radius"
    "2|--precision,double,--do-not-perform-radius-search,--neighbors,3|false,true,20000,5000,1,3,false|radius done|construction,radius"
    "3|--do-not-perform-knn-search,-n,3000,-m,400|true,false,3000,400,1,3,false|knn done|construction,knn"
    "2|--do-not-perform-radius-search,--do-not-perform-knn-search,--neighbors,0,-p,double,-n,800,-m,80|true,true,800,80,1,3,false|knn done\nradius done|construction,knn,radius")
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 ranks)
  list(GET fields 1 options)
  list(GET fields 2 settings)
  list(GET fields 3 progress)
  list(GET fields 4 rows)
  string(REPLACE "," ";" options "${options}")
  string(REPLACE "," ";" settings "${settings}")
  string(REPLACE "," ";" rows "${rows}")
  run_tree_bench(NAME "switches" RANKS ${ranks} ARGS ${options})
  expect_status(0)
  tree_bench_echo(echo ${settings})
  if(progress STREQUAL "")
    expect_in_order(out ${banner_lines} "${echo}construction done\n=")
  else()
    expect_in_order(out ${banner_lines} "${echo}construction done\n${progress}\n=")
  endif()
  expect_summary(${ranks} ${rows})
endforeach()

# Only "float" selects single precision; any other text runs in double.
foreach(precision double Double floats float)
  run_tree_bench(NAME "precision ${precision}" RANKS 2
                 ARGS -p ${precision} -n 500 -m 100 --do-not-perform-radius-search)
  expect_status(0)
  expect_in_order(out "construction done\nradius done\n")
endforeach()
