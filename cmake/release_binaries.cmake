# What makes the shipped PE files the same bytes on every machine, and small. Kept out of the
# toolchain files so that every compiler the project builds with (GNU ld or lld's MinGW driver, both
# of which take these flags) gets them.
if(NOT MINGW)
  return()
endif()

# No link time in the PE headers: both linkers would otherwise write the clock (or
# SOURCE_DATE_EPOCH) into the COFF header and the export directory, and the checksum follows them.
add_link_options(-Wl,--no-insert-timestamp)

# No checkout or build folder in anything compiled (__FILE__, debug information if it ever comes in).
add_compile_options(
  "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=>"
  "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_BINARY_DIR}/=>")

# Release binaries carry no symbol table: users get nothing from it, and it is most of each file.
add_link_options($<$<CONFIG:Release>:-s>)
