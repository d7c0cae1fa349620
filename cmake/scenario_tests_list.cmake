# Run by CTest (through the include file of scenario_tests) when a program is
# newer than its cached scenario list: asks the program for its top-level
# scenarios and writes one add_test per scenario to SCENARIO_LISTING.
# In: SCENARIO_PROGRAM, SCENARIO_LABEL, SCENARIO_LISTING.
execute_process(
  COMMAND "${SCENARIO_PROGRAM}" -test.list .
  OUTPUT_VARIABLE names
  ERROR_VARIABLE errors
  RESULT_VARIABLE status
  TIMEOUT 60)
if(NOT status EQUAL 0)
  # Leave no listing behind, so that the next CTest run asks again.
  file(REMOVE "${SCENARIO_LISTING}")
  message(FATAL_ERROR "${SCENARIO_PROGRAM} -test.list . failed (${status}):\n${errors}")
endif()

string(REPLACE "\n" ";" names "${names}")
set(content "# Generated from `${SCENARIO_PROGRAM} -test.list .`; rewritten when the program is rebuilt.\n")
foreach(name IN LISTS names)
  if(name STREQUAL "")
    continue()
  endif()
  # Scenario names are C++ function names, so '^name$' matches exactly one.
  if(NOT name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "${SCENARIO_PROGRAM}: unexpected scenario name \"${name}\"")
  endif()
  set(test "${SCENARIO_LABEL}.${name}")
  string(APPEND content
    "add_test([==[${test}]==] [==[${SCENARIO_PROGRAM}]==] -test.run [==[^${name}$]==] -test.v)\n"
    "set_tests_properties([==[${test}]==] PROPERTIES LABELS [==[${SCENARIO_LABEL}]==])\n")
endforeach()
file(WRITE "${SCENARIO_LISTING}" "${content}")
