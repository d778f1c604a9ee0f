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

# Flags for the test programs' own sources only (the packages they test keep the build type's):
# the test presets compile test code without optimisation, which takes a third of the time, since
# most of a test object's cost is generating code for assertions and JSON literals.
set(TV_TEST_FLAGS "" CACHE STRING "Extra compile flags for the sources of test programs, e.g. -O0")

function(tv_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TV_WARNINGS} ${TV_TEST_FLAGS})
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

# Protocol folders (drivers, destinations, logic nodes and protocol descriptions) register
# themselves from static initialisers. An object file taken from a static library is linked only
# when something refers to it, and nothing refers to a registration, so protocol code is built as
# OBJECT libraries and the programs link their object files directly.
#
#   tv_protocol(<name> SOURCES a.cpp ... DEPS other_pkg ...)
#     builds the OBJECT library tv_<name> and adds it to the global property TV_PROTOCOL_OBJECTS.
#   tv_link_protocols(<target>)
#     links every library of TV_PROTOCOL_OBJECTS into <target>; the link is made once the whole
#     tree is configured, so folders read after <target> count too. Every protocol added makes
#     these programs bigger and slower to link: only programs that must see every protocol use it
#     (the gateway, the API's and the project's tests, the registry test); a test that needs some
#     protocols lists their libraries in its DEPS.
function(tv_protocol name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  tv_package(${name} OBJECT SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  set_property(GLOBAL APPEND PROPERTY TV_PROTOCOL_OBJECTS tv_${name})
endfunction()

function(tv_link_protocols target)
  # A deferred call reads its arguments when it runs: put the name in as text now.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _tv_link_protocols_now [[${target}]])")
endfunction()

function(_tv_link_protocols_now target)
  get_property(libs GLOBAL PROPERTY TV_PROTOCOL_OBJECTS)
  if(libs)
    target_link_libraries(${target} PRIVATE ${libs})
  endif()
endfunction()
