# Run by ctest before the tests (from each test program's include file): asks a GoogleTest program
# for its tests and registers one ctest test per test suite, which runs that suite's cases in one
# process. The list is written next to the program and made again only when the program is newer.
#
#   tv_register_suites(<program> <list file> <filter> <time-out per case> <source folder>
#                      <build folder> <working folder>)

function(tv_register_suites program list_file filter case_timeout source_dir binary_dir work_dir)
  if(NOT EXISTS "${program}")
    get_filename_component(name "${program}" NAME)
    add_test("${name}_NOT_BUILT" "${name}_NOT_BUILT")
    return()
  endif()
  if(NOT EXISTS "${list_file}" OR "${program}" IS_NEWER_THAN "${list_file}")
    _tv_write_suites("${program}" "${list_file}" "${filter}" "${case_timeout}" "${source_dir}"
                     "${binary_dir}" "${work_dir}")
  endif()
  include("${list_file}")
endfunction()

function(_tv_write_suites program list_file filter case_timeout source_dir binary_dir work_dir)
  set(args --gtest_list_tests)
  if(filter)
    list(APPEND args "--gtest_filter=${filter}")
  endif()
  execute_process(COMMAND "${program}" ${args}
    WORKING_DIRECTORY "${work_dir}"
    TIMEOUT 60
    RESULT_VARIABLE rc
    OUTPUT_VARIABLE listing
    ERROR_QUIET)
  get_filename_component(name "${program}" NAME)
  if(NOT rc EQUAL 0)
    # A program that cannot list its tests runs them all as one test, so its fault shows.
    file(WRITE "${list_file}"
      "add_test(\"${name}\" \"${program}\")\n"
      "set_tests_properties(\"${name}\" PROPERTIES TIMEOUT 900 WORKING_DIRECTORY \"${work_dir}\""
      " ENVIRONMENT \"TV_SOURCE_DIR=${source_dir};TV_BINARY_DIR=${binary_dir}\")\n")
    return()
  endif()

  # The negative part of the filter stays on every suite's own filter.
  set(negative "")
  string(FIND "${filter}" "-" dash)
  if(dash GREATER_EQUAL 0)
    string(SUBSTRING "${filter}" ${dash} -1 negative)
  endif()

  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set(count_${suite} 0)
    elseif(suite AND line MATCHES "^  [^ ]")
      math(EXPR count_${suite} "${count_${suite}} + 1")
    endif()
  endforeach()

  set(out "")
  foreach(suite IN LISTS suites)
    if(count_${suite} EQUAL 0)
      continue()
    endif()
    # A suite's time-out grows with its cases, up to 15 minutes (a hang still ends the run).
    math(EXPR timeout "${case_timeout} * ${count_${suite}}")
    if(timeout GREATER 900)
      set(timeout 900)
    endif()
    if(timeout LESS case_timeout)
      set(timeout ${case_timeout})
    endif()
    string(APPEND out
      "add_test(\"${suite}\" \"${program}\" \"--gtest_filter=${suite}.*${negative}\")\n"
      "set_tests_properties(\"${suite}\" PROPERTIES TIMEOUT ${timeout} COST ${count_${suite}}"
      " WORKING_DIRECTORY \"${work_dir}\""
      " ENVIRONMENT \"TV_SOURCE_DIR=${source_dir};TV_BINARY_DIR=${binary_dir}\")\n")
  endforeach()
  file(WRITE "${list_file}" "${out}")
endfunction()
