# What makes the shipped PE files the same bytes on every machine, small, and readable in a crash
# report. Kept out of the toolchain files so that every compiler the project builds with (GNU ld or
# lld's MinGW driver, both of which take these flags) gets them.
if(NOT MINGW)
  return()
endif()

# No link time in the PE headers: both linkers would otherwise write the clock (or
# SOURCE_DATE_EPOCH) into the COFF header and the export directory, and the checksum follows them.
add_link_options(-Wl,--no-insert-timestamp)

# No checkout or build folder in anything compiled: __FILE__ is relative to the checkout, and the
# debug information names files under a fixed root, /kestrela (the build folder as /kestrela/build),
# which readers show as they are and do not join with the folder a file was compiled in. The build
# folder's mapping comes last: it wins for a build folder inside the checkout.
add_compile_options(
  "$<$<COMPILE_LANGUAGE:C,CXX>:-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=>"
  "$<$<COMPILE_LANGUAGE:C,CXX>:-fmacro-prefix-map=${PROJECT_BINARY_DIR}/=>"
  "$<$<COMPILE_LANGUAGE:C,CXX>:-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=/kestrela>"
  "$<$<COMPILE_LANGUAGE:C,CXX>:-fdebug-prefix-map=${PROJECT_BINARY_DIR}=/kestrela/build>")

# Debug information for every file, kept apart from what ships (see kestrela_keep_symbols). Each PE
# file carries a build id, a digest of its content, in a CodeView entry of its debug directory: a
# crash dump's module record names it, and so the symbol file made with that very file.
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-g>")
add_link_options(-Wl,--build-id)

# The bundle's files are stripped as they are laid out (cmake/symbols.cmake); bin/ keeps them whole.
# GNU objcopy reads both linkers' PE files.
find_program(KESTRELA_OBJCOPY NAMES x86_64-w64-mingw32-objcopy REQUIRED)
set(KESTRELA_SYMBOLS_DIR ${CMAKE_BINARY_DIR}/symbols)
