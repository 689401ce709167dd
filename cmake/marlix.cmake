# marlix_unity(<target>): with MARLIX_UNITY, compile the target's files in batches of
# MARLIX_UNITY_BATCH (a unity build). Every file parses and instantiates the same std, fmt,
# gtest and gmock templates and generates their instrumented code again; a batch does that
# once. Names in a file's anonymous namespace must therefore be distinct within its target.
# Diagnostics still name the original file and line. By default a target is one batch: on
# CI's two cores the build is bound by the processor time it takes, not by how many
# compiles can run at once, and a second batch of a big module cost 8-24% more than one
# (the thread-safety check, which parses each batch again, gains the same).
function(marlix_unity target)
  if(MARLIX_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${MARLIX_UNITY_BATCH})
    # The batch file includes every source, so g++ takes a class defined in a .cpp for one
    # defined in a header and warns when it holds a type of that file's anonymous namespace;
    # compiled alone, the same file is clean.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# marlix_library(<name> SOURCES ... DEPS ...): static library marlix_<name>, alias marlix::<name>.
function(marlix_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(marlix_${name} STATIC ${ARG_SOURCES})
  add_library(marlix::${name} ALIAS marlix_${name})
  marlix_unity(marlix_${name})
  target_include_directories(marlix_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(marlix_${name} PUBLIC ${ARG_DEPS})
endfunction()

# The main of every test binary: gtest's, except that a run which skipped a test and failed
# none exits with 77, so that ctest shows the binary as Skipped rather than Passed. A binary
# with a main of its own (OWN_MAIN) runs its tests through the same runner.
if(MARLIX_TESTS)
  add_library(marlix_test_runner STATIC ${PROJECT_SOURCE_DIR}/tests/support/test_runner.cpp)
  target_include_directories(marlix_test_runner PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(marlix_test_runner PUBLIC GTest::gmock GTest::gtest)
  add_library(marlix_test_main OBJECT ${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp)
  target_link_libraries(marlix_test_main PUBLIC marlix_test_runner)
endif()

# marlix_test(<label> SOURCES ... DEPS ... [LABELS ...] [OWN_MAIN]): one test binary
# <label>_test, one ctest entry named and labelled <label>, plus any further LABELS (a group
# several modules share, such as core). A binary whose tests were skipped (GTEST_SKIP) ends
# with 77. OWN_MAIN: the sources hold the main, which calls support/test_runner.h.
function(marlix_test label)
  if(NOT MARLIX_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "OWN_MAIN" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${label}_test ${ARG_SOURCES})
  if(ARG_OWN_MAIN)
    set(main marlix_test_runner)
  else()
    set(main marlix_test_main)
  endif()
  target_link_libraries(${label}_test PRIVATE ${ARG_DEPS} marlix::base_testing ${main}
                        GTest::gmock GTest::gtest)
  # Test code is mostly assertion macros whose optimisation costs twice the compile time
  # and buys nothing; the code under test keeps the build's own level.
  target_compile_options(${label}_test PRIVATE $<$<CONFIG:Debug>:-O0>)
  marlix_unity(${label}_test)
  add_test(NAME ${label} COMMAND ${label}_test)
  set(labels ${label} ${ARG_LABELS})
  set_tests_properties(${label} PROPERTIES LABELS "${labels}" TIMEOUT 600 SKIP_RETURN_CODE 77)
endfunction()

# marlix_bench(<name> SOURCES ... DEPS ...): a Google Benchmark binary <name>_bench.
function(marlix_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_bench ${ARG_SOURCES})
  target_link_libraries(${name}_bench PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
  set_property(GLOBAL APPEND PROPERTY MARLIX_BENCHES ${name}_bench)
endfunction()

# marlix_module(<name> DEPS ... [TEST_DEPS ...] [LABELS ...]): the library of src/<name>/
# from its *.cpp files, its test binary from its *_test.cpp files (label <name> and any
# further LABELS), and, from its *_testing.cpp files, the library marlix_<name>_testing of
# helpers the tests share (built with the tests only; base's is linked into every test
# binary).
function(marlix_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB testing CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_testing.cpp)
  if(tests OR testing)
    list(REMOVE_ITEM sources ${tests} ${testing})
  endif()
  marlix_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS})
  if(testing AND MARLIX_TESTS)
    marlix_library(${name}_testing SOURCES ${testing} DEPS marlix::${name} GTest::gtest)
  endif()
  if(tests)
    marlix_test(${name} SOURCES ${tests} DEPS marlix::${name} ${ARG_TEST_DEPS} LABELS ${ARG_LABELS})
  endif()
endfunction()
