# nlohmann's json.hpp defines its string literal operator ""_json inline, and its body calls
# json::parse on a character range. g++ instantiates every template that an inline function's body
# uses at the end of each translation unit, whether the function is used or not, and a
# precompiled header does not keep those instantiations: each unity batch that includes json.hpp
# (every batch, through the precompiled header) instantiated the whole parser for that one
# literal, about a processor second a batch. No source uses the literal.
#
# The build therefore includes a copy of the header, generated here, in which the literal is
# declared and not defined; the rest of the library's headers are the system's. A program that
# uses the literal then fails to link (an undefined reference to operator""_json), never runs
# wrong. A json.hpp whose literal reads differently (another version of the library) is used as
# it is: the build is as right as before, only slower.
get_target_property(_tv_json_dirs nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
if(NOT _tv_json_dirs)
  set(_tv_json_dirs ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES})
endif()
# Searched on each configure (not cached): the header of the package found this time is copied.
unset(_tv_json_header)
find_file(_tv_json_header nlohmann/json.hpp PATHS ${_tv_json_dirs} NO_DEFAULT_PATH NO_CACHE)
if(NOT _tv_json_header)
  find_file(_tv_json_header nlohmann/json.hpp NO_CACHE)
endif()

set(_tv_json_literal [[
inline nlohmann::json operator "" _json(const char* s, std::size_t n)
{
    return nlohmann::json::parse(s, s + n);
}]])
set(_tv_json_declared [[
inline nlohmann::json operator "" _json(const char* s, std::size_t n);]])

if(_tv_json_header)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${_tv_json_header})
  file(READ ${_tv_json_header} _tv_json_text)
  string(FIND "${_tv_json_text}" "${_tv_json_literal}" _tv_json_at)
  if(_tv_json_at GREATER_EQUAL 0)
    string(REPLACE "${_tv_json_literal}" "${_tv_json_declared}" _tv_json_text "${_tv_json_text}")
    set(_tv_json_dir ${CMAKE_BINARY_DIR}/tv_json)
    file(MAKE_DIRECTORY ${_tv_json_dir}/nlohmann)
    file(WRITE ${_tv_json_dir}/json.hpp.new "${_tv_json_text}")
    # Only a changed header is written again: each write would rebuild every source.
    file(COPY_FILE ${_tv_json_dir}/json.hpp.new ${_tv_json_dir}/nlohmann/json.hpp
         ONLY_IF_DIFFERENT)
    file(REMOVE ${_tv_json_dir}/json.hpp.new)
    # Searched before the system's folders, as a system folder (no warnings from the library).
    include_directories(BEFORE SYSTEM ${_tv_json_dir})
  else()
    # A copy left by an earlier configure (an older library) must not outlive it.
    file(REMOVE_RECURSE ${CMAKE_BINARY_DIR}/tv_json)
    message(STATUS "${_tv_json_header}: its _json literal is not the one this build knows; "
                   "using the header as it is")
  endif()
endif()
