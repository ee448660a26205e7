#include "token/link_token.h"

#include "token/utf8_from_utf16.h"

std::string ExtractQueryParameter(std::wstring_view link, std::wstring_view key) {
  if (link.empty()) return {};

  const size_t query = link.find(L'?');
  if (query == std::wstring_view::npos) return {};

  // Only the first occurrence of "key=" counts, wherever it stands after the '?': the key may be
  // the tail of a longer name or sit inside another parameter's value.
  std::wstring needle(key);
  needle += L'=';
  const size_t found = link.find(needle, query);
  if (found == std::wstring_view::npos) return {};

  const size_t start = found + needle.size();
  size_t end = link.find(L'&', start);
  if (end == std::wstring_view::npos) end = link.size();
  return Utf8FromUtf16(link.substr(start, end - start));
}

namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PercentDecode(std::string_view input) {
  std::string output;
  output.reserve(input.size());
  const size_t n = input.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = input[i];
    if (c == '%' && i + 2 < n) {
      const int high = HexDigitValue(input[i + 1]);
      const int low = HexDigitValue(input[i + 2]);
      if (high >= 0 && low >= 0) {
        output.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    output.push_back(c == '+' ? ' ' : c);
  }
  return output;
}

bool IsWellFormedUtf8(std::string_view bytes) {
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The number of continuation bytes, and the range the first of them must fall in: the
    // narrower ranges after E0, ED, F0 and F4 rule out overlong forms, surrogates and values
    // above U+10FFFF.
    size_t continuations = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      continuations = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      continuations = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      continuations = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (n - i - 1 < continuations) return false;
    for (size_t k = 1; k <= continuations; ++k) {
      const auto byte = static_cast<unsigned char>(bytes[i + k]);
      if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) return false;
    }
    i += continuations + 1;
  }
  return true;
}

std::string TokenFromLink(std::wstring_view link) {
  std::string token = PercentDecode(ExtractQueryParameter(link, L"auth_token"));
  if (!IsWellFormedUtf8(token)) return {};
  return token;
}
