# libFuzzer targets, shared by every folder: a fuzz target is a program whose
# LLVMFuzzerTestOneInput feeds arbitrary bytes to a parser or formatter and
# checks properties that must hold for every input; AddressSanitizer and
# UndefinedBehaviorSanitizer turn any memory fault or undefined behaviour into
# a crash that libFuzzer reports with the input that caused it.
#
#   blockcheck_fuzz_target(<name> SOURCES <files...> LIBS <targets...>
#                          [DICT <file>] [CORPUS <dir>])
#
# Active only when BLOCKCHECK_FUZZ is ON and the compiler is clang (the `fuzz`
# preset); otherwise the call does nothing, so folders call it unconditionally.
# Each target is built by the `fuzz_targets` target and gets a CTest smoke run
# labelled `fuzz` (BLOCKCHECK_FUZZ_SECONDS of fuzzing from its dictionary and
# seed corpus, if given), which `ctest --preset fuzz` runs.
option(BLOCKCHECK_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
set(BLOCKCHECK_FUZZ_SECONDS 10 CACHE STRING "Seconds of fuzzing per target in the CTest smoke run")

if(BLOCKCHECK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "BLOCKCHECK_FUZZ needs clang (the fuzz preset sets CMAKE_CXX_COMPILER=clang++)")
  endif()
  # Everything the targets link is instrumented for coverage and sanitized;
  # only the fuzz targets themselves link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fuzz_targets)
endif()

function(blockcheck_fuzz_target name)
  cmake_parse_arguments(FUZZ "" "DICT;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT BLOCKCHECK_FUZZ)
    return()
  endif()
  add_executable(${name} ${FUZZ_SOURCES})
  target_link_libraries(${name} PRIVATE ${FUZZ_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_targets ${name})

  # The smoke run writes what it finds to a scratch corpus in the build tree
  # and only reads the checked-in seeds.
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  set(args -max_total_time=${BLOCKCHECK_FUZZ_SECONDS} -print_final_stats=1 -timeout=10)
  if(FUZZ_DICT)
    list(APPEND args -dict=${CMAKE_CURRENT_SOURCE_DIR}/${FUZZ_DICT})
  endif()
  set(dirs ${corpus})
  if(FUZZ_CORPUS)
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${FUZZ_CORPUS})
  endif()
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME ${name}_smoke COMMAND $<TARGET_FILE:${name}> ${args} ${dirs})
  set_tests_properties(${name}_smoke PROPERTIES LABELS fuzz)
endfunction()
