# One static library per module: src/<name>/*.cpp, public header src/<name>/<name>.hpp,
# included as "<name>/<name>.hpp".
function(morrowdesk_module name)
  cmake_parse_arguments(M "" "" "DEPS;PUBLIC_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(md_${name} STATIC ${srcs})
  target_include_directories(md_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(md_${name} PRIVATE ${MORROWDESK_WARNINGS})
  target_link_libraries(md_${name} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_DEPS})
  # Every module may use the lowest one.
  if(NOT name STREQUAL "base")
    target_link_libraries(md_${name} PUBLIC md_base)
  endif()
endfunction()

# One test binary per module: tests/<name>/*_test.cpp, one CTest entry per binary.
#   TIMEOUT      seconds before ctest stops the binary (default 300), so a lost wait never
#                hangs a run.
#   CONFORMANCE  gtest filter of the tests that run a suite from ../shared/testdata. They get
#                their own entry "<name>_conformance", reported as skipped when the suite is
#                missing, and "<name>_conformance_in_ci" checks that CI=true turns that skip
#                into a failure.
function(morrowdesk_test name)
  cmake_parse_arguments(T "" "TIMEOUT;CONFORMANCE" "DEPS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${name} ${srcs})
  # Test binaries are batched like the modules in a unity build: most of a test file's cost is
  # gtest, the JSON library and the project headers, parsed once per batch instead of per file.
  # File-local helpers therefore need names unique within their test folder.
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(test_${name} PRIVATE ${MORROWDESK_WARNINGS} ${MORROWDESK_TEST_COMPILE_OPTIONS})
  # A batch includes the test files, so g++ takes each for a header and warns that its fixtures
  # derive from file-local types; each file still is the only user of its fixtures.
  if(CMAKE_UNITY_BUILD)
    target_compile_options(test_${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(env "MORROWDESK_SOURCE_DIR=${CMAKE_SOURCE_DIR};TZ=UTC")
  if(T_CONFORMANCE)
    add_test(NAME ${name} COMMAND test_${name} --gtest_filter=-${T_CONFORMANCE})
    add_test(NAME ${name}_conformance COMMAND test_${name} --gtest_filter=${T_CONFORMANCE})
    set_tests_properties(${name}_conformance PROPERTIES
      ENVIRONMENT "${env}" LABELS "unit;conformance;${T_LABELS}" TIMEOUT ${T_TIMEOUT}
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
    add_test(NAME ${name}_conformance_in_ci
      COMMAND ${CMAKE_COMMAND} -E env CI=true
              MORROWDESK_TESTDATA_DIR=${CMAKE_CURRENT_BINARY_DIR}/no-testdata
              $<TARGET_FILE:test_${name}> --gtest_filter=${T_CONFORMANCE})
    set_tests_properties(${name}_conformance_in_ci PROPERTIES
      ENVIRONMENT "${env}" LABELS "unit;conformance" TIMEOUT 60
      PASS_REGULAR_EXPRESSION "CI=true: the suite must run")
  else()
    add_test(NAME ${name} COMMAND test_${name})
  endif()
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "${env}" LABELS "unit;${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()
