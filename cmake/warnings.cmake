# The project's warnings, errors on both compilers for all of its own code: the product, the
# stand-ins, the helpers and the tests. GoogleTest, which is not ours, is exempted in tests/.
# `cmake --build ... --compile-no-warning-as-error` is not needed for normal work; it lets a local
# experiment build through.
set(CMAKE_COMPILE_WARNING_AS_ERROR ON)

if(MSVC)
  add_compile_options(/W4 /utf-8)
  set(KESTRELA_STRICT_WARNINGS)
else()
  add_compile_options(-Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Woverloaded-virtual -Wcast-qual -Wformat=2
    -Wimplicit-fallthrough -Wundef)
  # The product folders and the stand-ins also keep every name unshadowed, and spell out every
  # conversion that can change a value or its sign, and every cast's kind.
  set(KESTRELA_STRICT_WARNINGS -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast)
endif()
