# Run by `cmake --install`: writes the bash and zsh completion scripts as the
# installed agent prints them (`palvenor completion bash|zsh`), so the
# scripts list exactly the commands of the program they ship with.
#
# PALVENOR_EXE: the built agent; PALVENOR_COMPLETION_ROOT: a scratch folder
# in the build tree. The agent runs under that throw-away root so that it
# reads no configuration of the build host and writes nowhere else.
set(_root "${PALVENOR_COMPLETION_ROOT}")
file(REMOVE_RECURSE "${_root}")
file(MAKE_DIRECTORY "${_root}/etc" "${_root}/tmp")
set(_dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share")
foreach(_shell bash zsh)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env PALVENOR_ROOT=${_root} "${PALVENOR_EXE}" completion ${_shell}
    OUTPUT_VARIABLE _text
    RESULT_VARIABLE _rc
    ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0 OR _text STREQUAL "")
    message(FATAL_ERROR "palvenor completion ${_shell} failed (${_rc}): ${_err}")
  endif()
  if(_shell STREQUAL "bash")
    set(_file "${_dest}/bash-completion/completions/palvenor")
  else()
    set(_file "${_dest}/zsh/vendor-completions/_palvenor")
  endif()
  message(STATUS "Installing: ${_file}")
  file(WRITE "${_file}" "${_text}")
  file(CHMOD "${_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
file(REMOVE_RECURSE "${_root}")
