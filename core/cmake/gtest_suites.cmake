# Registers a GoogleTest binary with CTest as one test per suite
# (`Suite.*`), listed from the binary when CTest starts, the way
# gtest_discover_tests(DISCOVERY_MODE PRE_TEST) lists one test per test.
#
# A sanitizer build's test process costs up to a second to start and to exit
# (its instrumented data is hundreds of MB to load and to scan for leaks),
# more than most of its tests take; one process per suite pays that once per
# suite. Each suite's process still gets the leak check at its exit.
set(_VANTREL_GTEST_SUITES_LIST "${CMAKE_CURRENT_LIST_DIR}/gtest_suites_list.cmake")

function(vantrel_add_gtest_suites target)
  cmake_parse_arguments(arg "" "TIMEOUT" "" ${ARGN})
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(VANTREL_SUITES_EXE [==[$<TARGET_FILE:${target}>]==])
set(VANTREL_SUITES_TARGET [==[${target}]==])
set(VANTREL_SUITES_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(VANTREL_SUITES_TIMEOUT [==[${arg_TIMEOUT}]==])
include([==[${_VANTREL_GTEST_SUITES_LIST}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
