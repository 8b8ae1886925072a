# Warnings used by every target of the project. Only the project's own targets link this (its
# libraries, programs, tools, tests, benchmarks, fuzz harnesses and the units generated from
# idl/), so with CVFAX_WARNINGS_AS_ERRORS (set by the presets CI builds) a warning there fails
# the build, while other libraries' code is left to its makers. A warning the compiler reports
# inside a standard header, on code inlined from one of ours, is ours too.
add_library(cvfax_warnings INTERFACE)
target_compile_options(cvfax_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic>
  $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<BOOL:${CVFAX_WARNINGS_AS_ERRORS}>>:-Werror>)

# cvfax_library(<name> DIR <folder> [LIBS ...]): a static library of every .cpp in <folder>.
# Each source folder holds one unit per file; globbing keeps parallel work from colliding in
# one list of file names.
function(cvfax_library name)
  cmake_parse_arguments(ARG "" "DIR" "LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  add_library(${name} STATIC ${_srcs})
  # Headers are included by layer folder ("platform/Exception.h"): the source root is the one
  # include folder of every layer.
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE cvfax_warnings)
endfunction()

# cvfax_test_suite(<name> DIR <folder> LIBS ... [LABELS ...]): one GoogleTest program of every
# .cpp in <folder>; each case becomes a CTest test, with the labels given ("debug-only": the
# sanitizer presets leave it out).
function(cvfax_test_suite name)
  cmake_parse_arguments(ARG "" "DIR" "LIBS;LABELS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  # Every test program runs with the main of tests/main, which keeps the machine's folders out of
  # its reach.
  add_executable(${name} ${_srcs} ${PROJECT_SOURCE_DIR}/tests/main/TestMain.cpp)
  target_include_directories(${name} PRIVATE ${ARG_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} cvfax_testsupport GTest::gtest GTest::gmock
                                        cvfax_warnings)
  target_compile_definitions(${name} PRIVATE
    CVFAX_SOURCE_DIR="${PROJECT_SOURCE_DIR}" CVFAX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Parameterised cases are named by their suites' name generators; the raw bytes of a parameter
  # would only bury the name.
  set(_properties TIMEOUT 300)
  if(ARG_LABELS)
    list(APPEND _properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES ${_properties})
endfunction()
