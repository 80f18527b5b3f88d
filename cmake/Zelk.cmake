# Project-wide compile settings and the helpers every package uses.
# Designated initializers routinely leave fields at their defaults.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
# The lock rules of base/thread_annotations.h are checked in every build (the
# top CMakeLists.txt takes clang alone for that reason).
# First the check itself: a rule broken on purpose must be refused, or the
# macros have stopped reaching the compiler and every build would pass.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-std=c++20 -Wthread-safety -Werror=thread-safety")
set(CMAKE_REQUIRED_INCLUDES "${CMAKE_SOURCE_DIR}/src")
check_cxx_source_compiles([[
#include "base/mutex.h"
struct Counter {
  zelk::base::Mutex mu;
  int n ZELK_GUARDED_BY(mu) = 0;
  void Bump() { ++n; }  // without mu: must be refused
};
int main() { Counter c; c.Bump(); }
]] ZELK_UNGUARDED_WRITE_PASSES)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_INCLUDES)
if(ZELK_UNGUARDED_WRITE_PASSES)
  message(FATAL_ERROR "the thread-safety analysis did not refuse an unguarded write: "
    "the annotations of base/thread_annotations.h do not reach the compiler")
endif()
add_compile_options(-Wthread-safety -Werror=thread-safety)

if(ZELK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(ZELK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ZELK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZELK_SANITIZE must be '', 'address' or 'thread'")
endif()

if(ZELK_FUZZ)
  # Instrument every library for coverage, not only the fuzz target's own
  # file. Undefined behaviour ends the run: by default UBSan reports it and
  # goes on, and the fuzzer would never count it as a failure.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Where tests find the public test data shipped beside the repository.
get_filename_component(ZELK_SHARED_DIR "${CMAKE_SOURCE_DIR}/../shared" ABSOLUTE)
set(ZELK_TESTDATA_DIR "${ZELK_SHARED_DIR}/testdata" CACHE PATH "Public test data")

# Those paths and the tree's own reach tests and benchmarks through a generated
# header (zelk_paths.h), not the compiler's command line: a definition there
# differs between two clones of the tree and keeps the compiler cache from
# serving one clone's objects to the other.
set(ZELK_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_SOURCE_DIR}/cmake/paths.h.in" "${ZELK_GENERATED_DIR}/zelk_paths.h" @ONLY)

# zelk_library(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# Defines target zelk_<name> (alias zelk::<name>). Headers are included as
# "<package path>/<file>.h" relative to src/.
function(zelk_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(zelk_${name} STATIC ${A_SOURCES})
  add_library(zelk::${name} ALIAS zelk_${name})
  target_include_directories(zelk_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(zelk_${name} PUBLIC ${A_PUBLIC_DEPS} PRIVATE ${A_DEPS})
endfunction()

include(GoogleTest)

# zelk_test(<name> LABELS <package> [chromium] SOURCES ... [DEPS ...] [TIMEOUT s] [WHOLE])
# A GoogleTest binary whose test cases are registered with CTest one by one,
# as <name>.<Suite>.<Case>, each carrying the labels and a time limit of
# TIMEOUT seconds (default 120): a case that hangs is named and stopped on
# its own instead of taking its whole binary down with it. The cases are
# listed when ctest runs (the binary's --gtest_list_tests), so a test added
# needs no cmake run. WHOLE registers the binary as one test instead, with
# TIMEOUT (default 300) for all of it: for binaries whose cases share a costly
# start, such as one browser for the whole suite.
function(zelk_test name)
  if(NOT ZELK_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "WHOLE" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  # Our own main: it stops the loop before the binary's globals go.
  target_link_libraries(${name} PRIVATE ${A_DEPS} zelk::testkit_main GTest::gmock GTest::gtest)
  target_include_directories(${name} PRIVATE "${ZELK_GENERATED_DIR}")
  if(A_WHOLE)
    if(NOT A_TIMEOUT)
      set(A_TIMEOUT 300)
    endif()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    TEST_LIST ${name}_TESTS
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT})
  # The discovery's PROPERTIES lose the separators of a list of labels, so
  # they are set on the discovered cases by a script ctest runs after it.
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(WRITE "${labels_file}"
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS [==[${A_LABELS}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()

# zelk_bench(<name> SOURCES ... [DEPS ...]): a Google Benchmark or plain benchmark binary.
function(zelk_bench name)
  cmake_parse_arguments(A "PLAIN" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  if(A_PLAIN)
    target_link_libraries(${name} PRIVATE ${A_DEPS})
  else()
    target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  endif()
  target_include_directories(${name} PRIVATE "${ZELK_GENERATED_DIR}")
endfunction()

# zelk_fuzz(<name> SOURCES ... [DEPS ...] [CORPUS dir]): a libFuzzer target
# (ZELK_FUZZ=ON with clang), built by the target `fuzzers`, with two CTest
# tests labelled fuzz: <name>.seeds runs every file of its seed corpus once,
# <name>.fuzz runs it on new inputs for ZELK_FUZZ_SECONDS seconds, starting
# from the seeds (fuzz/run-target says how). The corpus is the folder CORPUS,
# by default corpus/<name> beside the CMakeLists.txt; a target without seeds
# fails the configuration.
function(zelk_fuzz name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT A_CORPUS)
    set(A_CORPUS "${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}")
  endif()
  file(GLOB seeds CONFIGURE_DEPENDS "${A_CORPUS}/*")
  if(NOT seeds)
    message(FATAL_ERROR "fuzz target ${name} has no seed corpus: ${A_CORPUS} is empty or missing")
  endif()
  add_executable(${name} ${A_SOURCES})
  # Coverage and the sanitizers come from the project-wide options; this
  # adds libFuzzer's main.
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  # fuzz/check.h, shared by the targets
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  add_dependencies(fuzzers ${name})
  set(runner "${CMAKE_SOURCE_DIR}/fuzz/run-target")
  add_test(NAME ${name}.seeds COMMAND sh "${runner}" seeds "$<TARGET_FILE:${name}>" "${A_CORPUS}")
  add_test(NAME ${name}.fuzz
    COMMAND sh "${runner}" fuzz "$<TARGET_FILE:${name}>" "${A_CORPUS}" "${CMAKE_CURRENT_BINARY_DIR}/${name}.work"
            "${ZELK_FUZZ_SECONDS}")
  get_filename_component(topic "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  set_tests_properties(${name}.seeds PROPERTIES LABELS "fuzz;${topic}" TIMEOUT 300)
  math(EXPR limit "${ZELK_FUZZ_SECONDS} + 300")
  set_tests_properties(${name}.fuzz PROPERTIES LABELS "fuzz;${topic}" TIMEOUT ${limit})
endfunction()

# Adds every direct or nested sub-folder of <dir> holding a CMakeLists.txt, so
# packages register themselves without editing a shared list. Folders that only
# group packages (src/caps) have no CMakeLists.txt of their own.
function(zelk_add_packages dir)
  file(GLOB_RECURSE lists RELATIVE ${dir} CONFIGURE_DEPENDS ${dir}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(f IN LISTS lists)
    get_filename_component(sub ${f} DIRECTORY)
    add_subdirectory(${dir}/${sub})
  endforeach()
endfunction()
