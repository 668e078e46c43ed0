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
function(morrowdesk_test name)
  cmake_parse_arguments(T "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${name} ${srcs})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(test_${name} PRIVATE ${MORROWDESK_WARNINGS})
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND test_${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "MORROWDESK_SOURCE_DIR=${CMAKE_SOURCE_DIR};TZ=UTC"
    LABELS "unit;${T_LABELS}")
endfunction()
