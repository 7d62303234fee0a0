# Helpers shared by every folder's CMakeLists.txt.

# korvex_library(name SOURCES a.cc b.cc DEPS lib1 lib2)
function(korvex_library name)
  cmake_parse_arguments(K "" "" "SOURCES;DEPS" ${ARGN})
  if(K_SOURCES)
    add_library(${name} STATIC ${K_SOURCES})
    target_link_libraries(${name} PUBLIC ${K_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${K_DEPS} Threads::Threads)
  endif()
  korvex_message_names(${name})
endfunction()

# The message names header is written by lngc, which itself links
# korvex_common; every library above common (and every test and fuzz target)
# waits for the header.
function(korvex_message_names target)
  if(NOT target STREQUAL "korvex_common" AND NOT target STREQUAL "korvex_platform")
    add_dependencies(${target} korvex_message_names)
  endif()
endfunction()

# korvex_test(name SOURCES a_test.cc DEPS lib) -- one GoogleTest binary per folder.
function(korvex_test name)
  if(NOT KORVEX_TESTS OR KORVEX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(K "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${K_SOURCES})
  target_link_libraries(${name} PRIVATE ${K_DEPS} korvex_testing GTest::gtest GTest::gtest_main Threads::Threads)
  korvex_message_names(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  korvex_locations(${name})
  if(NOT K_TIMEOUT)
    set(K_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${K_TIMEOUT}
                       WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()

# korvex_fuzz(name SOURCE a_fuzz.cc DEPS lib) -- built only with KORVEX_FUZZ.
function(korvex_fuzz name)
  if(NOT KORVEX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(K "" "SOURCE" "DEPS" ${ARGN})
  add_executable(${name} ${K_SOURCE})
  target_link_libraries(${name} PRIVATE ${K_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  korvex_message_names(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()

# Tests and benchmarks find the built programs and the source tree's fixtures
# through these; only they get them, so the libraries' objects do not depend on
# where the tree is checked out.
function(korvex_locations target)
  target_compile_definitions(${target} PRIVATE KORVEX_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
                             KORVEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endfunction()
