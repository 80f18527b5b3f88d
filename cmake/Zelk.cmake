# Project-wide compile settings and the helpers every package uses.
# Designated initializers routinely leave fields at their defaults.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)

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
  # Instrument every library for coverage, not only the fuzz target's own file.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Where tests find the public test data shipped beside the repository.
get_filename_component(ZELK_SHARED_DIR "${CMAKE_SOURCE_DIR}/../shared" ABSOLUTE)
set(ZELK_TESTDATA_DIR "${ZELK_SHARED_DIR}/testdata" CACHE PATH "Public test data")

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

# zelk_test(<name> LABELS <package> [chromium] SOURCES ... [DEPS ...] [TIMEOUT s])
# A GoogleTest binary registered with CTest as one test carrying the labels.
function(zelk_test name)
  if(NOT ZELK_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    ZELK_TESTDATA_DIR="${ZELK_TESTDATA_DIR}"
    ZELK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    ZELK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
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
  target_compile_definitions(${name} PRIVATE
    ZELK_TESTDATA_DIR="${ZELK_TESTDATA_DIR}"
    ZELK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    ZELK_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# zelk_fuzz(<name> SOURCES ... [DEPS ...]): a libFuzzer target (ZELK_FUZZ=ON with clang).
function(zelk_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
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
