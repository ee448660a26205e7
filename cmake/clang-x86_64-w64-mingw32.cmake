# The second compiler: Debian's clang 19 cross-compiling for x86_64-w64-mingw32, against the same
# mingw-w64 headers and gcc 12's libraries as the gcc build. Everything else (target system, search
# paths, static runtime, Wine as the emulator) comes from the gcc toolchain file.
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64.cmake)

set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)
set(CMAKE_C_COMPILER_TARGET ${TOOLCHAIN_PREFIX})
set(CMAKE_CXX_COMPILER_TARGET ${TOOLCHAIN_PREFIX})

# lld: the GNU linker mismatches the COMDAT sections of clang's objects with those of gcc's
# libstdc++ ("duplicate section ... has different size"). -pthread: unlike the gcc-posix driver,
# clang's does not add the POSIX threads library that gcc's static runtime (emutls, std::thread)
# is built on. /release: lld leaves the PE checksum 0 unless asked, where GNU ld fills it in; a
# signing tool fills it in too, so without it a signed file with its signature removed would not
# give back the unsigned build's bytes.
set(KESTRELA_LLD_FLAGS " -fuse-ld=lld -pthread -Wl,-Xlink=/release")
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT "${KESTRELA_LLD_FLAGS}")
string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT "${KESTRELA_LLD_FLAGS}")
string(APPEND CMAKE_MODULE_LINKER_FLAGS_INIT "${KESTRELA_LLD_FLAGS}")
