// Wiping a secret's bytes where the program lets go of them, so that the memory it leaves behind
// (a freed block, a stack) no longer holds them.
#pragma once

#include <cstddef>
#include <string>

// Zeroes every byte the string holds, its spare capacity included, and empties it. The stores go
// through a volatile pointer so that the compiler cannot leave them out as dead.
template <typename Char>
void Wipe(std::basic_string<Char>& text) {
  text.resize(text.capacity());
  volatile Char* bytes = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = Char{};
  text.clear();
}
