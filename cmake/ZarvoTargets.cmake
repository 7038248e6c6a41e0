# Helpers that every subsystem uses to declare its libraries, tests,
# benchmarks and fuzz targets, so that build flags live in one place.
include(GoogleTest)

set(ZARVO_WARNINGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND ZARVO_WARNINGS -Wshadow=local)
endif()
if(ZARVO_WERROR AND NOT ZARVO_FUZZ)
  list(APPEND ZARVO_WARNINGS -Werror)
endif()

# Both sanitizer builds make undefined behaviour fatal: a UBSan report that
# recovered would let a test or a fuzz run pass over it.
set(ZARVO_SAN_FLAGS "")
if(ZARVO_SANITIZE)
  set(ZARVO_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
endif()
if(ZARVO_FUZZ)
  set(ZARVO_SAN_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 offers std::expected only when __cpp_concepts says 202002; clang 16
  # implements what <expected> needs (conditionally trivial special members) but
  # still reports 201907.
  add_compile_options(-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
endif()

# Flags of our own code: warnings, sanitizers.
function(zarvo_target_flags target)
  target_compile_options(${target} PRIVATE ${ZARVO_WARNINGS} ${ZARVO_SAN_FLAGS})
  if(ZARVO_SAN_FLAGS)
    target_link_options(${target} PRIVATE ${ZARVO_SAN_FLAGS})
  endif()
endfunction()

# zarvo_library(name [LIBS ...] [PRIVATE_LIBS ...]): static library from the
# calling folder's src/*.cpp, public headers in its include/. LIBS are part
# of its interface; PRIVATE_LIBS serve its own sources only.
function(zarvo_library name)
  cmake_parse_arguments(A "" "" "LIBS;PRIVATE_LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  zarvo_target_flags(${name})
  if(ZARVO_SAN_FLAGS)
    target_link_options(${name} INTERFACE ${ZARVO_SAN_FLAGS})
  endif()
endfunction()

add_custom_target(zarvo_unit_tests)
add_custom_target(zarvo_fuzzers)

# The environment entry every test runs with: it marks the test's processes,
# and whatever they start that keeps its environment (daemons and orphans
# included), as this build's. scripts/lib/leftover_processes.py finds by it
# what a test left running.
set(ZARVO_TEST_MARK "ZARVO_BUILD_DIR=${CMAKE_BINARY_DIR}")

# The label and time limit of a test that names none (a macro: it sets the
# calling function's parsed arguments).
macro(zarvo_test_defaults)
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
endmacro()

# zarvo_test(name LABEL unit|integration|e2e SOURCES ... [LIBS ...] [TIMEOUT s])
# One GoogleTest program; each test case becomes its own ctest entry. Tests see
# the tree's folders as the macros ZARVO_SOURCE_DIR and ZARVO_BUILD_DIR, and the
# build folder also as the environment variable ZARVO_BUILD_DIR (the mark).
# The sanitizer build keeps every test (zarvo_unit_tests builds the unit ones
# alone); the fuzz build keeps none.
function(zarvo_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  zarvo_test_defaults()
  if(ZARVO_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  # zarvo_test_checks: the header-only helpers every test may use (leak checks, temporary folders).
  target_link_libraries(${name} PRIVATE ${A_LIBS} zarvo_test_checks GTest::gmock GTest::gtest_main Threads::Threads)
  zarvo_target_flags(${name})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "${ZARVO_TEST_MARK}")
  target_compile_definitions(${name} PRIVATE
    ZARVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZARVO_BUILD_DIR="${CMAKE_BINARY_DIR}")
  if(A_LABEL STREQUAL "unit")
    add_dependencies(zarvo_unit_tests ${name})
  endif()
endfunction()

# zarvo_command_test(name LABEL unit|integration|e2e COMMAND ... [TIMEOUT s] [ENVIRONMENT NAME=value ...])
# A test that runs one command instead of a GoogleTest program (a script, a
# canary), with the mark in its environment beside ENVIRONMENT's entries.
# Further properties may follow with set_tests_properties; ENVIRONMENT goes
# here, not there, which would drop the mark. The fuzz build keeps none.
function(zarvo_command_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "COMMAND;ENVIRONMENT" ${ARGN})
  zarvo_test_defaults()
  if(ZARVO_FUZZ)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${A_COMMAND})
  set(env ${A_ENVIRONMENT})
  list(APPEND env "${ZARVO_TEST_MARK}")
  set_tests_properties(${name} PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT} ENVIRONMENT "${env}")
endfunction()

# zarvo_bench(name SOURCES ... [LIBS ...]): a Google Benchmark program in bench/.
function(zarvo_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(ZARVO_FUZZ OR ZARVO_SANITIZE)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark_main Threads::Threads)
  zarvo_target_flags(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# zarvo_fuzz(name SOURCES ... [UNITS_OF lib file ... [lib file ...]] [LIBS ...]): a libFuzzer
# target, built only in the fuzz build. Its seed corpus, if any, is fuzz/corpus/<name>/.
# UNITS_OF names, after each library, the few of its sources (paths from the tree's root)
# that the target exercises: they are compiled into the target with that library's include
# folders, so the fuzz build compiles the parsers under test and not the whole libraries
# around them (the WebSocket client, the pipelines, the engine). LIBS still links whole
# libraries where a target needs most of one.
function(zarvo_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;UNITS_OF" ${ARGN})
  if(NOT ZARVO_FUZZ)
    return()
  endif()
  set(units "")
  set(includes "")
  foreach(item IN LISTS A_UNITS_OF)
    if(TARGET ${item})
      list(APPEND includes $<TARGET_PROPERTY:${item},INCLUDE_DIRECTORIES>)
    else()
      list(APPEND units ${CMAKE_SOURCE_DIR}/${item})
    endif()
  endforeach()
  add_executable(${name} ${A_SOURCES} ${units})
  target_include_directories(${name} PRIVATE ${includes})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  zarvo_target_flags(${name})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  add_dependencies(zarvo_fuzzers ${name})
endfunction()
