# marlix_library(<name> SOURCES ... DEPS ...): static library marlix_<name>, alias marlix::<name>.
function(marlix_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(marlix_${name} STATIC ${ARG_SOURCES})
  add_library(marlix::${name} ALIAS marlix_${name})
  target_include_directories(marlix_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(marlix_${name} PUBLIC ${ARG_DEPS})
endfunction()

# marlix_test(<label> SOURCES ... DEPS ...): one test binary <label>_test, one ctest entry
# named and labelled <label>.
function(marlix_test label)
  if(NOT MARLIX_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${label}_test ${ARG_SOURCES})
  target_link_libraries(${label}_test PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # Test code is mostly assertion macros whose optimisation costs twice the compile time
  # and buys nothing; the code under test keeps the build's own level.
  target_compile_options(${label}_test PRIVATE $<$<CONFIG:Debug>:-O0>)
  add_test(NAME ${label} COMMAND ${label}_test)
  set_tests_properties(${label} PROPERTIES LABELS ${label} TIMEOUT 600)
endfunction()

# marlix_bench(<name> SOURCES ... DEPS ...): a Google Benchmark binary <name>_bench.
function(marlix_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_bench ${ARG_SOURCES})
  target_link_libraries(${name}_bench PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
  set_property(GLOBAL APPEND PROPERTY MARLIX_BENCHES ${name}_bench)
endfunction()

# marlix_module(<name> DEPS ... [TEST_DEPS ...]): the library of src/<name>/ from its
# *.cpp files and its test binary from its *_test.cpp files (label <name>).
function(marlix_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  marlix_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS})
  if(tests)
    marlix_test(${name} SOURCES ${tests} DEPS marlix::${name} ${ARG_TEST_DEPS})
  endif()
endfunction()
