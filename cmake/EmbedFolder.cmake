# Carries a folder's files inside a program: tv_embed_folder(<target> <function> <folder>) adds a
# generated source to <target> that defines `const tarveloquin::api::UiTree* <function>()` (a qualified name, declared in a header), the
# folder's files by their path relative to it (null when the folder does not exist). Optional
# HEADER and TYPE name another tree type of the same shape (one map member `files`) and its header.
set(_TV_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_folder_script.cmake)

function(tv_embed_folder target function folder)
  cmake_parse_arguments(EMBED "" "HEADER;TYPE" "" ${ARGN})
  string(REPLACE "::" "_" stem "${function}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${stem}_embedded.cpp)
  # Globbed also while the folder is missing, so that the build notices when it appears, changes
  # its files or goes away (a UI exported after configuring is picked up by the next build).
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${folder}/*)
  # The list of names, rewritten only when it changes: a removed file, or the whole folder gone,
  # makes the source again even though no remaining file is newer than it.
  set(listing ${CMAKE_CURRENT_BINARY_DIR}/${stem}_embedded.files)
  string(REPLACE ";" "\n" names "${files}")
  file(WRITE ${listing}.tmp "${names}\n")
  file(COPY_FILE ${listing}.tmp ${listing} ONLY_IF_DIFFERENT)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} -DOUT=${out} -DFUNCTION=${function}
      -DHEADER=${EMBED_HEADER} -DTYPE=${EMBED_TYPE}
      -P ${_TV_EMBED_SCRIPT}
    DEPENDS ${files} ${listing} ${_TV_EMBED_SCRIPT}
    COMMENT "Embedding ${folder}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
