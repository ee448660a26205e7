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
