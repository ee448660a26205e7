#include "link_model.h"

#include <cstdint>
#include <vector>

namespace link_model {

namespace {

// Code points of the units: pairs joined, anything else that is no character made U+FFFD.
std::vector<std::uint32_t> CodePoints(std::wstring_view units) {
  std::vector<std::uint32_t> points;
  size_t i = 0;
  while (i < units.size()) {
    const auto unit = static_cast<std::uint32_t>(units[i]);
    const auto next = i + 1 < units.size() ? static_cast<std::uint32_t>(units[i + 1]) : 0u;
    const bool high = unit >= 0xD800 && unit < 0xDC00;
    const bool low_next = next >= 0xDC00 && next < 0xE000;
    if (high && low_next) {
      points.push_back(0x10000 + (unit - 0xD800) * 0x400 + (next - 0xDC00));
      i += 2;
      continue;
    }
    const bool surrogate = unit >= 0xD800 && unit < 0xE000;
    points.push_back(surrogate || unit > 0xFFFF ? 0xFFFD : unit);
    ++i;
  }
  return points;
}

// How many bytes the shortest UTF-8 form of a code point takes.
int EncodedLength(std::uint32_t point) {
  if (point < 0x80) return 1;
  if (point < 0x800) return 2;
  if (point < 0x10000) return 3;
  return 4;
}

// The continuation bytes are filled from the last one back, six bits each; the lead byte takes the
// rest behind its length marker.
std::string Encode(std::uint32_t point) {
  static const unsigned kLeadMarker[] = {0x00, 0x00, 0xC0, 0xE0, 0xF0};
  const int length = EncodedLength(point);
  std::string bytes(static_cast<size_t>(length), '\0');
  for (int k = length - 1; k > 0; --k) {
    bytes[static_cast<size_t>(k)] = static_cast<char>(0x80 | (point % 64));
    point /= 64;
  }
  bytes[0] = static_cast<char>(kLeadMarker[length] | point);
  return bytes;
}

int HexValue(char c) {
  const std::string_view digits = "0123456789abcdef";
  const char lower = c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
  const size_t at = digits.find(lower);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::string Utf8(std::wstring_view units) {
  std::string bytes;
  for (const std::uint32_t point : CodePoints(units)) bytes += Encode(point);
  return bytes;
}

std::string RawValue(std::wstring_view link, std::wstring_view key) {
  size_t query = 0;
  while (query < link.size() && link[query] != L'?') ++query;
  const std::wstring needle = std::wstring(key) + L'=';
  for (size_t at = query; at + needle.size() <= link.size(); ++at) {
    if (link.substr(at, needle.size()) != needle) continue;
    std::wstring value;
    for (size_t i = at + needle.size(); i < link.size() && link[i] != L'&'; ++i) value += link[i];
    return Utf8(value);
  }
  return "";
}

std::string Decode(std::string_view raw) {
  std::string decoded;
  size_t i = 0;
  while (i < raw.size()) {
    if (raw[i] == '%' && raw.size() - i >= 3) {
      const int high = HexValue(raw[i + 1]);
      const int low = HexValue(raw[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded += static_cast<char>(high * 16 + low);
        i += 3;
        continue;
      }
    }
    decoded += raw[i] == '+' ? ' ' : raw[i];
    ++i;
  }
  return decoded;
}

bool WellFormed(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    // The sequence's length is the number of leading one bits of its first byte (none: one byte);
    // the bits after the first zero bit start the code point.
    const auto lead = static_cast<unsigned char>(bytes[i]);
    int ones = 0;
    while (ones < 8 && (lead & (0x80 >> ones)) != 0) ++ones;
    if (ones == 1 || ones > 4) return false;
    const int length = ones == 0 ? 1 : ones;
    if (bytes.size() - i < static_cast<size_t>(length)) return false;

    std::uint32_t point = lead & (0xFFu >> (ones + 1));
    for (int k = 1; k < length; ++k) {
      const auto byte = static_cast<unsigned char>(bytes[i + static_cast<size_t>(k)]);
      if ((byte & 0xC0) != 0x80) return false;
      point = point * 64 + (byte & 0x3Fu);
    }
    if (point > 0x10FFFF || (point >= 0xD800 && point < 0xE000)) return false;
    if (EncodedLength(point) != length) return false;
    i += static_cast<size_t>(length);
  }
  return true;
}

std::string Token(std::wstring_view link) {
  const std::string token = Decode(RawValue(link, L"auth_token"));
  return WellFormed(token) ? token : "";
}

}  // namespace link_model
