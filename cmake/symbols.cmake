# Keeps the debug information of shipped PE files apart from them. For each PE file: its debug
# information goes into <symbols folder>/<file name>.debug, and the file is stripped (no symbol
# table, no debug information; exports and its build id stay). The build id names the symbol file.
# No .gnu_debuglink section: its name is too long for a PE section header, so it needs a string table
# after the last section, where a signature goes; with one, a file with its signature removed would
# no longer be the unsigned file. Deterministic: the same input gives the same bytes.
#
# Included for its function; run as a script, it does this for every PE file under a folder:
#   cmake -DDIRECTORY=... -DSYMBOLS_DIR=... -DOBJCOPY=... -P symbols.cmake
include("${CMAKE_CURRENT_LIST_DIR}/signing.cmake")  # kestrela_pe_files

# Strips `input` into `output` (the same path to strip in place), its symbols into `symbols_dir`.
function(kestrela_split_symbols objcopy input output symbols_dir)
  get_filename_component(name "${output}" NAME)
  set(symbols "${symbols_dir}/${name}.debug")
  file(MAKE_DIRECTORY "${symbols_dir}")
  # objcopy writes SOURCE_DATE_EPOCH into the PE header's TimeDateStamp: 0, as the linker left it.
  set(objcopy ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 "${objcopy}")
  execute_process(COMMAND ${objcopy} --only-keep-debug "${input}" "${symbols}" RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(result EQUAL 0)
    execute_process(COMMAND ${objcopy} --strip-all "${input}" "${output}"
      RESULT_VARIABLE result ERROR_VARIABLE errors)
  endif()
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "symbols: objcopy could not split ${input}:\n${errors}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  foreach(name DIRECTORY SYMBOLS_DIR OBJCOPY)
    if("${${name}}" STREQUAL "")
      message(FATAL_ERROR "symbols.cmake: ${name} is not set")
    endif()
  endforeach()
  kestrela_pe_files(pe_files "${DIRECTORY}")
  foreach(pe_file IN LISTS pe_files)
    kestrela_split_symbols("${OBJCOPY}" "${pe_file}" "${pe_file}" "${SYMBOLS_DIR}")
  endforeach()
endif()
