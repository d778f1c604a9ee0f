# Helpers that give every package the same shape.
#
#   tv_package(<name> [OBJECT] SOURCES a.cpp ... DEPS other_pkg ...)
#     builds library tv_<name>; headers are included as "<folder>/<file>.hpp" from src/.
#   tv_test(<name> SOURCES a_test.cpp ... DEPS tv_<pkg> ...)
#     builds a GoogleTest program and registers its tests with ctest.

set(TV_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

function(tv_package name)
  cmake_parse_arguments(ARG "OBJECT" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_OBJECT)
    add_library(tv_${name} OBJECT ${ARG_SOURCES})
  else()
    add_library(tv_${name} STATIC ${ARG_SOURCES})
  endif()
  target_include_directories(tv_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(tv_${name} PRIVATE ${TV_WARNINGS})
  target_link_libraries(tv_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

function(tv_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TV_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT}
               ENVIRONMENT "TV_SOURCE_DIR=${CMAKE_SOURCE_DIR};TV_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
