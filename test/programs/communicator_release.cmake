# A distributed tree's communicator released after MPI_Finalize: the process
# must end normally on every rank.
execute_process(
  COMMAND ${MPIEXEC} -n 2 --oversubscribe --allow-run-as-root
          ${BINARY_DIR}/test/programs/communicator_release
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status TIMEOUT 120)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "exit status ${status}\n--- stdout:\n${out}\n--- stderr:\n${err}")
endif()
string(REGEX MATCHALL "communicator released after finalize" lines "${out}")
list(LENGTH lines count)
if(NOT count EQUAL 2)
  message(FATAL_ERROR "expected both ranks to finish, got ${count}\n${out}\n${err}")
endif()
