# Helpers that give every package the same shape.
#
#   tv_package(<name> [OBJECT] [NO_PCH] SOURCES a.cpp ... DEPS other_pkg ...)
#     builds library tv_<name>; headers are included as "<folder>/<file>.hpp" from src/.
#   tv_test(<name> [NO_PCH] SOURCES a_test.cpp ... DEPS tv_<pkg> ... [TIMEOUT s] [DISCOVER_FILTER f])
#     builds a GoogleTest program and registers its tests with ctest, one ctest test per test
#     suite; TIMEOUT is per case. DISCOVER_FILTER (a --gtest_filter, e.g. "-Suite.*") leaves tests
#     out, for a package that registers them otherwise.
#   tv_test(<name> PROGRAM <program> SOURCES a_test.cpp ... DEPS tv_<pkg> ...)
#     puts the tests into the shared test program <program> (made by the first such call, in that
#     folder) instead of a program of their own, and makes <name> a target that builds it. Each
#     test program costs a compiler run's floor (about 6 processor seconds with the tests'
#     precompiled header) and a sanitizer link, which for a package whose tests are a file or two
#     is most of their cost: small test files of one area share a program. Their suites run as
#     before, one ctest test each; names local to a test file must be distinct across the program.

set(TV_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
# g++'s flow-based warnings come from the optimiser: whether they fire depends on the inlining of
# the moment, and g++ 12 gives false ones at -O2 that -Og never sees. In an optimised build they
# stay warnings, so the release programs build whatever the optimiser decides; the test build,
# which CI compiles, keeps every other warning an error.
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  list(APPEND TV_WARNINGS -Wno-error=array-bounds -Wno-error=stringop-overflow
       -Wno-error=stringop-overread -Wno-error=restrict -Wno-error=maybe-uninitialized
       -Wno-error=dangling-pointer -Wno-error=use-after-free -Wno-error=free-nonheap-object)
endif()

# Precompiled headers (TV_PCH, on by default; the option is declared in the top CMakeLists.txt,
# next to the compiler launcher it changes). The standard library headers most sources use,
# fmt, nlohmann's json.hpp and, for test programs, GoogleTest and gmock are compiled once per set
# of flags into a dummy target's precompiled header, and every package library (product flags)
# and test program (product flags plus TV_TEST_FLAGS) reuses it: each unity batch then loads the
# parsed headers instead of parsing them again (about 1.2 processor seconds saved a batch that
# includes json.hpp, and about 0.3 s lost on one that includes none of them).
#
# g++ uses a precompiled header only when the macros it saw are defined the same way in the
# compile that loads it: -pthread (_REENTRANT) and fmt's FMT_SHARED must be there in every
# compile, so every target gets both; a macro defined before the header (on the command line, by
# a target's definitions) that one of these headers reads makes g++ skip it, with an
# "invalid-pch" warning, and parse the headers as text: the build stays right, only slower. Such
# a target (or one with a source that must #define something before the standard headers) opts
# out with the NO_PCH keyword of tv_package, tv_test, tv_protocol, tv_test_protocol or
# tv_protocol_description.
set(TV_PCH_HEADERS
  <algorithm> <array> <atomic> <cerrno> <charconv> <chrono> <cmath> <condition_variable>
  <cstddef> <cstdint> <cstdlib> <cstring> <deque> <filesystem> <fstream> <functional> <limits>
  <map> <memory> <mutex> <optional> <set> <span> <string> <string_view> <thread>
  <unordered_map> <utility> <vector> <fmt/format.h> <nlohmann/json.hpp>)

if(TV_PCH)
  set(_tv_pch_dummy ${CMAKE_BINARY_DIR}/tv_pch/empty.cpp)
  file(CONFIGURE OUTPUT ${_tv_pch_dummy} CONTENT "// The precompiled headers' carrier.\n")
  # Product code.
  add_library(tv_pch_product OBJECT ${_tv_pch_dummy})
  target_compile_options(tv_pch_product PRIVATE ${TV_WARNINGS} -pthread)
  target_link_libraries(tv_pch_product PRIVATE fmt::fmt
                                               nlohmann_json::nlohmann_json)
  target_precompile_headers(tv_pch_product PRIVATE ${TV_PCH_HEADERS})
  # Test programs' own sources (see TV_TEST_FLAGS below).
  add_library(tv_pch_test OBJECT ${_tv_pch_dummy})
  target_compile_options(tv_pch_test PRIVATE ${TV_WARNINGS} ${TV_TEST_FLAGS} -pthread)
  target_link_libraries(tv_pch_test PRIVATE fmt::fmt
                                            nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
  target_precompile_headers(tv_pch_test PRIVATE ${TV_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
endif()

# Lets <target> reuse the precompiled header of tv_pch_<kind> (product or test).
function(_tv_use_pch target kind)
  if(NOT TV_PCH)
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM tv_pch_${kind})
  # The flags the header was compiled with (see above); the definitions are fmt's, not its
  # library, so no program links anything new.
  target_compile_options(${target} PRIVATE -pthread)
  target_compile_definitions(${target} PRIVATE
                             $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>)
  # A header g++ cannot use is a slower build, not a broken one: keep -Winvalid-pch's warning
  # (CMake adds it) out of -Werror.
  target_compile_options(${target} PRIVATE -Wno-error=invalid-pch)
endfunction()

function(tv_package name)
  cmake_parse_arguments(ARG "OBJECT;NO_PCH" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_OBJECT)
    add_library(tv_${name} OBJECT ${ARG_SOURCES})
  else()
    add_library(tv_${name} STATIC ${ARG_SOURCES})
  endif()
  target_include_directories(tv_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(tv_${name} PRIVATE ${TV_WARNINGS})
  target_link_libraries(tv_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(NOT ARG_NO_PCH)
    _tv_use_pch(tv_${name} product)
  endif()
endfunction()

# A protocol folder's small libraries that its driver and its description share (the tag address,
# a broker URL, a tag path) are one or two short files each. A library of their own costs each a
# compiler run whose floor (the precompiled header's templates, about 4 processor seconds) is
# several times its own code, so every folder's are compiled together, in the batches of one
# static library, tv_protocol_parsers:
#
#   tv_protocol_parser(<name> SOURCES address.cpp ... DEPS tv_base ...)
#     adds the sources to tv_protocol_parsers and makes tv_<name> its alias: DEPS, tests and
#     drivers name tv_<name> as before. A program links only the batches it uses, with the
#     libraries that all parsers depend on named after them. Names local to a source file must
#     be distinct across the parsers of every folder (they share unity batches).
add_library(tv_protocol_parsers STATIC)
target_include_directories(tv_protocol_parsers PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_options(tv_protocol_parsers PRIVATE ${TV_WARNINGS})
_tv_use_pch(tv_protocol_parsers product)
# Batches of 32: their files are short, so a batch more costs more than a longer one.
set_target_properties(tv_protocol_parsers PROPERTIES UNITY_BUILD_BATCH_SIZE 32)

function(tv_protocol_parser name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
  target_sources(tv_protocol_parsers PRIVATE ${ARG_SOURCES})
  add_library(tv_${name} ALIAS tv_protocol_parsers)
  set_property(GLOBAL APPEND PROPERTY TV_PROTOCOL_PARSER_DEPS ${ARG_DEPS})
endfunction()

# Links a folded library's dependencies once every folder has been read: a parser may name one
# that a later folder folds in, which by then is an alias of the library itself.
function(_tv_link_folded_deps target property)
  get_property(deps GLOBAL PROPERTY ${property})
  list(REMOVE_DUPLICATES deps)
  foreach(dep IN LISTS deps)
    if(TARGET ${dep})
      get_target_property(aliased ${dep} ALIASED_TARGET)
      if(aliased STREQUAL target OR dep STREQUAL target)
        continue()
      endif()
    endif()
    target_link_libraries(${target} PUBLIC ${dep})
  endforeach()
endfunction()
cmake_language(DEFER CALL _tv_link_folded_deps tv_protocol_parsers TV_PROTOCOL_PARSER_DEPS)

# Flags for the test programs' own sources only (the packages they test keep the build type's):
# the test presets compile test code without optimisation, which takes a third of the time, since
# most of a test object's cost is generating code for assertions and JSON literals.
set(TV_TEST_FLAGS "" CACHE STRING "Extra compile flags for the sources of test programs, e.g. -O0")

function(tv_test name)
  cmake_parse_arguments(ARG "NO_PCH" "TIMEOUT;DISCOVER_FILTER;PROGRAM" "SOURCES;DEPS" ${ARGN})
  if(ARG_PROGRAM)
    if(ARG_NO_PCH OR ARG_TIMEOUT OR ARG_DISCOVER_FILTER)
      message(FATAL_ERROR "tv_test(${name}): a test in a shared PROGRAM takes the program's "
                          "precompiled header, time-out and filter; give it a program of its own")
    endif()
    list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
    if(TARGET ${ARG_PROGRAM})
      target_sources(${ARG_PROGRAM} PRIVATE ${ARG_SOURCES})
      target_link_libraries(${ARG_PROGRAM} PRIVATE ${ARG_DEPS})
    else()
      tv_test(${ARG_PROGRAM} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
    endif()
    add_custom_target(${name})
    add_dependencies(${name} ${ARG_PROGRAM})
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TV_WARNINGS} ${TV_TEST_FLAGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
                                        tv_build_folder_check)
  if(NOT ARG_NO_PCH)
    _tv_use_pch(${name} test)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # One ctest test per test suite: its cases run in one process. Starting a sanitizer build's test
  # program costs a quarter to half a second of processor time, which one process per case paid
  # over a thousand times. ctest lists the suites just before it runs them (see
  # tv_test_suites.cmake), so a new case needs no reconfiguring.
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"include(\"${CMAKE_SOURCE_DIR}/cmake/tv_test_suites.cmake\")
tv_register_suites(\"$<TARGET_FILE:${name}>\" \"${list_file}\" \"${ARG_DISCOVER_FILTER}\"
  ${ARG_TIMEOUT} \"${CMAKE_SOURCE_DIR}\" \"${CMAKE_BINARY_DIR}\" \"${CMAKE_CURRENT_BINARY_DIR}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# Protocol folders (drivers, destinations, logic nodes and protocol descriptions) register
# themselves from static initialisers. An object file taken from a static library is linked only
# when something refers to it, and nothing refers to a registration, so protocol code is built as
# OBJECT libraries and the programs link their object files directly.
#
#   tv_protocol(<name> SOURCES a.cpp ... DEPS other_pkg ...)
#     builds the OBJECT library tv_<name> and adds it to the global property TV_PROTOCOL_OBJECTS.
#   tv_test_protocol(<name> SOURCES ... DEPS ...)
#     the same for a protocol that only tests use (a reference driver): it goes to
#     TV_TEST_PROTOCOL_OBJECTS, which no program links but those that ask for it.
#   tv_link_protocols(<target> [TESTS])
#     links every library of TV_PROTOCOL_OBJECTS (and with TESTS of TV_TEST_PROTOCOL_OBJECTS) into
#     <target>; the link is made once the whole tree is configured, so folders read after <target>
#     count too, and <target> gets their names as TV_LINKED_PROTOCOL_LIBRARIES ("modbus;mqtt;…").
#     Every protocol added makes these programs bigger and slower to link: only programs that must
#     see every protocol use it (the gateway; the API's, the project's, validation's and the
#     registry's tests); a test that needs some protocols lists their libraries in its DEPS. The
#     description libraries below are linked too.
#   tv_protocol_description(<name> SOURCES description.cpp ... DEPS ...)
#     adds a protocol folder's project description (project::RegisterProtocol: defaults, checks,
#     sign-ins, link key), apart from its driver, to the OBJECT library tv_protocol_descriptions
#     (below) and makes tv_<name>_description its alias. It depends on tv_project and tv_base, and
#     on small parser libraries at most (tv_<name>_address, a tv_protocol_parser the driver links
#     too): never on the folder's driver library. A new driver folder puts its
#     project::RegisterProtocol in description.cpp and calls this beside tv_protocol; its tests
#     list tv_<name>_description in DEPS when they need the description, since an OBJECT library's
#     objects reach only the targets that name it.
#   tv_link_descriptions(<target> [TESTS])
#     links tv_protocol_descriptions, and nothing of the drivers, into
#     <target> (the console: it reads designs and asks for their sign-ins but runs no protocol);
#     <target> gets their names as TV_LINKED_PROTOCOL_LIBRARIES as above. TESTS adds the test
#     protocols whole, as tv_link_protocols does (the registry test's probe).
#
# Each protocol library also gets a generated source that notes its name in the project
# catalogue's list of linked libraries, so a program can tell which protocol libraries it holds.

# Writes the source that notes library <name> as linked (see above) and sets <out_var> to its path.
function(_tv_linked_note name out_var)
  string(MAKE_C_IDENTIFIER "${name}" ident)
  set(note ${CMAKE_CURRENT_BINARY_DIR}/tv_${name}_linked.cpp)
  file(CONFIGURE OUTPUT ${note} CONTENT [[
// Generated by tv_protocol: notes that this protocol library is linked into the program.
#include "base/registry.hpp"
#include "project/catalogue.hpp"

namespace {
const bool kLinked_@ident@ = tarveloquin::base::MustRegister(
    tarveloquin::project::NoteLinkedLibrary("@name@"));
}  // namespace
]] @ONLY)
  set(${out_var} ${note} PARENT_SCOPE)
endfunction()

function(_tv_protocol_library name property)
  cmake_parse_arguments(ARG "NO_PCH" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(no_pch "")
  if(ARG_NO_PCH)
    set(no_pch NO_PCH)
  endif()
  _tv_linked_note(${name} note)
  tv_package(${name} OBJECT ${no_pch} SOURCES ${ARG_SOURCES} ${note} DEPS ${ARG_DEPS} tv_project
             PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  set_property(GLOBAL APPEND PROPERTY ${property} tv_${name})
endfunction()

function(tv_protocol name)
  _tv_protocol_library(${name} TV_PROTOCOL_OBJECTS ${ARGN})
endfunction()

function(tv_test_protocol name)
  _tv_protocol_library(${name} TV_TEST_PROTOCOL_OBJECTS ${ARGN})
endfunction()

# The descriptions are a file or two each, like the parsers above: every folder's are compiled
# together, in the batches of one OBJECT library, and tv_<name>_description is its alias. A program
# that links one description therefore links them all (with every parser they check addresses
# with); each still notes its own name, "<name>_description", as a library of its own would.
add_library(tv_protocol_descriptions OBJECT)
target_include_directories(tv_protocol_descriptions PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_options(tv_protocol_descriptions PRIVATE ${TV_WARNINGS})
target_link_libraries(tv_protocol_descriptions PUBLIC tv_project)
_tv_use_pch(tv_protocol_descriptions product)
set_target_properties(tv_protocol_descriptions PROPERTIES UNITY_BUILD_BATCH_SIZE 32)
cmake_language(DEFER CALL _tv_link_folded_deps tv_protocol_descriptions
               TV_PROTOCOL_DESCRIPTION_DEPS)

function(tv_protocol_description name)
  cmake_parse_arguments(ARG "NO_PCH" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  _tv_linked_note(${name}_description note)
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
  target_sources(tv_protocol_descriptions PRIVATE ${ARG_SOURCES} ${note})
  if(ARG_NO_PCH)
    # Compiled on their own, without the precompiled header.
    set_source_files_properties(${ARG_SOURCES} TARGET_DIRECTORY tv_protocol_descriptions
      PROPERTIES SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  add_library(tv_${name}_description ALIAS tv_protocol_descriptions)
  set_property(GLOBAL APPEND PROPERTY TV_PROTOCOL_DESCRIPTION_NAMES ${name}_description)
  set_property(GLOBAL APPEND PROPERTY TV_PROTOCOL_DESCRIPTION_DEPS ${ARG_DEPS}
                                                                ${ARG_PRIVATE_DEPS})
endfunction()

function(tv_link_protocols target)
  set(tests "")
  if("${ARGN}" STREQUAL "TESTS")
    set(tests TESTS)
  endif()
  # A deferred call reads its arguments when it runs: put the name in as text now.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _tv_link_protocols_now [[${target}]] ALL ${tests})")
endfunction()

function(tv_link_descriptions target)
  set(tests "")
  if("${ARGN}" STREQUAL "TESTS")
    set(tests TESTS)
  endif()
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _tv_link_protocols_now [[${target}]] DESCRIPTIONS ${tests})")
endfunction()

# what: ALL (drivers and descriptions) or DESCRIPTIONS; then TESTS for the test protocols.
function(_tv_link_protocols_now target what)
  set(libs "")
  get_property(names GLOBAL PROPERTY TV_PROTOCOL_DESCRIPTION_NAMES)
  if(names)
    target_link_libraries(${target} PRIVATE tv_protocol_descriptions)
  endif()
  if(what STREQUAL "ALL")
    get_property(driver_libs GLOBAL PROPERTY TV_PROTOCOL_OBJECTS)
    list(APPEND libs ${driver_libs})
  endif()
  if("${ARGN}" STREQUAL "TESTS")
    get_property(test_libs GLOBAL PROPERTY TV_TEST_PROTOCOL_OBJECTS)
    list(APPEND libs ${test_libs})
  endif()
  if(libs)
    target_link_libraries(${target} PRIVATE ${libs})
  endif()
  list(TRANSFORM libs REPLACE "^tv_" "")
  list(APPEND names ${libs})
  list(JOIN names "," names)
  target_compile_definitions(${target} PRIVATE TV_LINKED_PROTOCOL_LIBRARIES="${names}")
endfunction()
