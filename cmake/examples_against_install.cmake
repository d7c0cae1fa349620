# Installs a build into a scratch prefix, then configures, builds and runs the
# examples/ catalogue against it the way another project would: find_package
# through CMAKE_PREFIX_PATH, with GoogleTest and Google Benchmark made
# unfindable so that the package is shown to need only RE2.
#   cmake -DBUILD_DIR=<build> -DSOURCE_DIR=<examples> -DWORK_DIR=<scratch>
#         -DBUILD_TYPE=<type> -DSANITIZE=<sanitizers or empty> -P examples_against_install.cmake
set(prefix "${WORK_DIR}/prefix")
set(build "${WORK_DIR}/build")
file(REMOVE_RECURSE "${WORK_DIR}")

execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}"
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
foreach(file lib/cmake/blockcheck/blockcheckConfig.cmake lib/cmake/blockcheck/blockcheckConfigVersion.cmake
        include/blockcheck/runner/runner.h include/blockcheck/distsim/cluster.h
        lib/libblockcheck_runner.a bin/clustercheck)
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "the install lacks ${file}")
  endif()
endforeach()

# Libraries built with sanitizers need them in the consumer too.
set(flags "")
if(SANITIZE)
  set(flags "-DCMAKE_CXX_FLAGS=-fsanitize=${SANITIZE}" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=${SANITIZE}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${build}"
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}"
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON ${flags}
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${build}" OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)

execute_process(COMMAND "${build}/examplecheck" -test.v
  OUTPUT_VARIABLE report ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status STREQUAL "0" OR NOT report MATCHES "\nPASS\n$")
  message(FATAL_ERROR "examplecheck exited with ${status}:\n${report}${errors}")
endif()
message(STATUS "examplecheck, built against ${prefix}:\n${report}")
