// Small helpers shared by the tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support {

// Lower-case hex of a byte string, as the trace writes it.
std::string Hex(std::string_view bytes);

}  // namespace testing_support
