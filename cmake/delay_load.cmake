# Libraries that the program binds only when it first calls into them (delay-loaded), so that a
# start which never calls them (a later start, handing its link over) never maps them.
#
# kestrela_delay_loadable(target) makes, for a shared library target, an interface target
# <target>_imports for its users to link instead of the library itself: a program with the property
# KESTRELA_DELAY_LOAD set gets the library delay-loaded, everything else (the tests, other
# libraries) gets it bound when it loads, as before.
#
# GNU ld has no delay-loading of its own: binutils' dlltool makes a delay-import library from the
# library's exports (a .def file the linker writes beside it). lld, like Microsoft's linker,
# delay-loads the ordinary import library when told so (/delayload). All of them call the runtime's
# __delayLoadHelper2.
if(MINGW AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  find_program(KESTRELA_DLLTOOL NAMES x86_64-w64-mingw32-dlltool REQUIRED)
endif()

function(kestrela_delay_loadable target)
  set(delay_load "$<BOOL:$<TARGET_PROPERTY:KESTRELA_DELAY_LOAD>>")
  add_library(${target}_imports INTERFACE)
  if(MSVC)
    target_link_libraries(${target}_imports INTERFACE ${target} "$<${delay_load}:delayimp>")
    target_link_options(${target}_imports INTERFACE "$<${delay_load}:/DELAYLOAD:$<TARGET_FILE_NAME:${target}>>")
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_link_libraries(${target}_imports INTERFACE ${target})
    target_link_options(${target}_imports INTERFACE
      "$<${delay_load}:LINKER:-Xlink=/delayload:$<TARGET_FILE_NAME:${target}>>")
  else()
    set(definitions ${CMAKE_CURRENT_BINARY_DIR}/${target}.def)
    set(delay_library ${CMAKE_CURRENT_BINARY_DIR}/lib${target}.delay.a)
    target_link_options(${target} PRIVATE LINKER:--output-def,${definitions})
    # dlltool names its symbols after the output's path and its members after the temporary prefix:
    # both fixed, so that the program is the same bytes wherever it is built.
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${KESTRELA_DLLTOOL} --input-def ${definitions} --dllname $<TARGET_FILE_NAME:${target}>
        --output-delaylib lib${target}.delay.a --temp-prefix ${target}_delay
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      BYPRODUCTS ${definitions} ${delay_library}
      VERBATIM)
    # Made as the library is linked: a delay-loading program depends on the library target itself.
    target_link_libraries(${target}_imports INTERFACE "$<IF:${delay_load},${delay_library},${target}>")
    # The library's headers either way.
    target_include_directories(${target}_imports INTERFACE $<TARGET_PROPERTY:${target},INTERFACE_INCLUDE_DIRECTORIES>)
  endif()
endfunction()

# kestrela_delay_loadable_system(name) does the same for a library of the system (ole32, say): an
# interface target system_<name> that a program with KESTRELA_DELAY_LOAD gets delay-loaded, and
# everything else bound when it loads. The toolchain's import libraries are GNU dlltool's, which lld
# cannot delay-load: both linkers get one made, once, as the build is configured, from every
# function the toolchain's import library names (GNU ld a delay-import library, lld an import
# library of its own kind, with /delayload).
function(kestrela_delay_loadable_system name)
  set(delay_load "$<BOOL:$<TARGET_PROPERTY:KESTRELA_DELAY_LOAD>>")
  add_library(system_${name} INTERFACE)
  if(MSVC)
    target_link_libraries(system_${name} INTERFACE ${name} "$<${delay_load}:delayimp>")
    target_link_options(system_${name} INTERFACE "$<${delay_load}:/DELAYLOAD:${name}.dll>")
    return()
  endif()
  find_library(KESTRELA_IMPORT_LIBRARY_${name} NAMES lib${name}.a REQUIRED)
  find_program(KESTRELA_NM NAMES x86_64-w64-mingw32-nm REQUIRED)
  execute_process(COMMAND ${KESTRELA_NM} -g --defined-only ${KESTRELA_IMPORT_LIBRARY_${name}}
    OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "__imp_[A-Za-z0-9_@?$]+" imports "${symbols}")
  list(REMOVE_DUPLICATES imports)
  list(SORT imports)
  list(TRANSFORM imports REPLACE "^__imp_" "")
  list(JOIN imports "\n" exports)
  set(directory ${CMAKE_BINARY_DIR}/delay-imports)
  file(MAKE_DIRECTORY ${directory})
  file(WRITE ${directory}/${name}.def "LIBRARY ${name}.dll\nEXPORTS\n${exports}\n")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    find_program(KESTRELA_LLVM_DLLTOOL NAMES llvm-dlltool-19 llvm-dlltool REQUIRED)
    execute_process(COMMAND ${KESTRELA_LLVM_DLLTOOL} -m i386:x86-64 -d ${name}.def -D ${name}.dll -l lib${name}.lld.a
      WORKING_DIRECTORY ${directory} COMMAND_ERROR_IS_FATAL ANY)
    target_link_libraries(system_${name} INTERFACE "$<IF:${delay_load},${directory}/lib${name}.lld.a,${name}>")
    target_link_options(system_${name} INTERFACE "$<${delay_load}:LINKER:-Xlink=/delayload:${name}.dll>")
  else()
    execute_process(COMMAND ${KESTRELA_DLLTOOL} --input-def ${name}.def --dllname ${name}.dll
        --output-delaylib lib${name}.delay.a --temp-prefix ${name}_delay
      WORKING_DIRECTORY ${directory} COMMAND_ERROR_IS_FATAL ANY)
    target_link_libraries(system_${name} INTERFACE "$<IF:${delay_load},${directory}/lib${name}.delay.a,${name}>")
  endif()
endfunction()
