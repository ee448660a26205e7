/*
 * Converts UTF-16 to UTF-8 in one pass: each unit or surrogate pair is first reduced to one code
 * point, replacements included, and then encoded. The encoder checks nothing itself and relies on
 * the loop never to hand it a surrogate or a value above U+10FFFF.
 */
#include "token/utf8_from_utf16.h"

#include <cstdint>

namespace {

constexpr std::uint32_t kReplacementCharacter = 0xFFFD;

bool IsHighSurrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Through uint32_t so that a negative wchar_t (signed where it is 32 bits) lands above 0xFFFF.
std::uint32_t UnitAt(std::wstring_view units, size_t i) { return static_cast<std::uint32_t>(units[i]); }

// The thresholds pick the shortest encoding: U+20AC takes the three-byte branch and gives E2 82
// AC.
void AppendUtf8(std::uint32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::string Utf8FromUtf16(std::wstring_view units) {
  std::string utf8;
  utf8.reserve(units.size());
  const size_t n = units.size();
  for (size_t i = 0; i < n; ++i) {
    std::uint32_t c = UnitAt(units, i);
    if (IsHighSurrogate(c) && i + 1 < n && IsLowSurrogate(UnitAt(units, i + 1))) {
      // For D83D DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra increment skips the
      // low half, which would otherwise be replaced as unpaired.
      c = 0x10000 + ((c - 0xD800) << 10) + (UnitAt(units, i + 1) - 0xDC00);
      ++i;
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c) || c > 0xFFFF) {
      // Only this unit is replaced; whatever follows a lone high surrogate is converted on its own
      // turn.
      c = kReplacementCharacter;
    }
    AppendUtf8(c, utf8);
  }
  return utf8;
}
