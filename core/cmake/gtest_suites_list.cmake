# Run by CTest at start (see gtest_suites.cmake): asks the binary for its
# tests and adds one CTest test per suite.
if(NOT EXISTS "${VANTREL_SUITES_EXE}")
  # As gtest_discover_tests does: a test that fails, naming what is missing.
  add_test("${VANTREL_SUITES_TARGET}_NOT_BUILT" "${VANTREL_SUITES_TARGET}_NOT_BUILT")
  return()
endif()
execute_process(COMMAND "${VANTREL_SUITES_EXE}" --gtest_list_tests
                WORKING_DIRECTORY "${VANTREL_SUITES_DIR}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT 120)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${VANTREL_SUITES_EXE} failed (${rc}):\n${listing}")
endif()
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # A suite's line starts at the margin and ends with its dot, perhaps
  # followed by a comment naming a type parameter; its tests are indented.
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)[.]( .*)?$")
    set(name "${CMAKE_MATCH_1}.*")
    add_test("${name}" "${VANTREL_SUITES_EXE}" "--gtest_filter=${name}")
    set_tests_properties("${name}" PROPERTIES TIMEOUT "${VANTREL_SUITES_TIMEOUT}"
                         WORKING_DIRECTORY "${VANTREL_SUITES_DIR}")
  endif()
endforeach()
