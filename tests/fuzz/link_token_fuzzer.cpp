// The link grammar on any link. The input is the link's UTF-16 units, little-endian byte pairs (an
// odd last byte is no unit), as a browser or another program could put them on a command line.
// Each result is checked against the independent model in link_model.h, and the token must be
// well-formed UTF-8. The units live in a buffer of exactly their length, and PercentDecode and
// IsWellFormedUtf8 also read libFuzzer's own buffer, which has exactly the input's length: a read
// past the input is then caught by AddressSanitizer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "check.h"
#include "link_model.h"
#include "token/link_token.h"
#include "token/utf8_from_utf16.h"

namespace {

// Units of `width` bytes each, little-endian, in a heap block that holds nothing else.
std::unique_ptr<wchar_t[]> Units(const std::uint8_t* data, size_t count, size_t width) {
  std::unique_ptr<wchar_t[]> units(new wchar_t[count]);
  for (size_t i = 0; i < count; ++i) {
    std::uint32_t unit = 0;
    for (size_t b = width; b > 0; --b) unit = (unit << 8) | data[i * width + b - 1];
    units[i] = static_cast<wchar_t>(unit);
  }
  return units;
}

void CheckLink(std::wstring_view link) {
  const std::string utf8 = Utf8FromUtf16(link);
  Check(utf8 == link_model::Utf8(link), "the UTF-8 of the units agrees with the model");
  Check(IsWellFormedUtf8(utf8), "the UTF-8 of any units is well-formed");

  const std::string raw = ExtractQueryParameter(link, L"auth_token");
  Check(raw == link_model::RawValue(link, L"auth_token"), "the raw value agrees with the model");
  const std::string decoded = PercentDecode(raw);
  Check(decoded == link_model::Decode(raw), "the decoded value agrees with the model");
  const bool well_formed = IsWellFormedUtf8(decoded);
  Check(well_formed == link_model::WellFormed(decoded), "the UTF-8 check of the value agrees with the model");

  const std::string token = TokenFromLink(link);
  Check(token == link_model::Token(link), "the token agrees with the model");
  Check(token == (well_formed ? decoded : std::string()), "the token is the decoded value when well-formed, else none");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const size_t count = size / 2;
  const std::unique_ptr<wchar_t[]> units = Units(data, count, 2);
  CheckLink(std::wstring_view(units.get(), count));

  // Where wchar_t is 32 bits, values above 0xFFFF (and negative ones) become U+FFFD; no Windows
  // string holds them, but the conversion must still give well-formed UTF-8 the model agrees with.
  if constexpr (sizeof(wchar_t) == 4) {
    const size_t wide_count = size / 4;
    const std::unique_ptr<wchar_t[]> wide = Units(data, wide_count, 4);
    CheckLink(std::wstring_view(wide.get(), wide_count));
  }

  // Any bytes, as the value after its conversion to UTF-8 or as a decoded token.
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string decoded = PercentDecode(bytes);
  Check(decoded == link_model::Decode(bytes), "decoding any bytes agrees with the model");
  Check(decoded.size() <= bytes.size(), "decoding never lengthens");
  Check(IsWellFormedUtf8(bytes) == link_model::WellFormed(bytes), "the UTF-8 check of any bytes agrees with the model");
  return 0;
}
