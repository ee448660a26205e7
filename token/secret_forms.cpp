#include "token/secret_forms.h"

#include <algorithm>
#include <cstdint>

#include "token/link_token.h"
#include "token/utf8_from_utf16.h"
#include "token/wipe.h"

namespace {

void AddForm(std::vector<std::string>& forms, std::string form) {
  if (form.empty() || std::find(forms.begin(), forms.end(), form) != forms.end()) {
    // A rejected form is still a copy of the secret, so it is wiped before its memory is released.
    Wipe(form);
    return;
  }
  forms.push_back(std::move(form));
}

// Keeps the low 16 bits only: 0x20AC is stored as AC 20.
void AppendUnit(std::string& bytes, std::uint32_t unit) {
  bytes.push_back(static_cast<char>(unit & 0xFF));
  bytes.push_back(static_cast<char>((unit >> 8) & 0xFF));
}

std::string Utf16Bytes(std::wstring_view units) {
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (const wchar_t unit : units) AppendUnit(bytes, static_cast<std::uint32_t>(unit));
  return bytes;
}

bool IsUnreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' ||
         byte == '.' || byte == '_' || byte == '~';
}

std::string PercentEscaped(std::string_view bytes, const char* digits) {
  std::string escaped;
  // Three bytes for each input byte is the worst case, so the buffer never regrows and leaves no
  // partial copy of the secret in a freed block.
  escaped.reserve(bytes.size() * 3);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsUnreserved(byte)) {
      escaped.push_back(c);
    } else {
      escaped.push_back('%');
      escaped.push_back(digits[byte >> 4]);
      escaped.push_back(digits[byte & 0x0F]);
    }
  }
  return escaped;
}

}  // namespace

std::string Utf16BytesFromUtf8(std::string_view utf8) {
  // The loop below reads continuation bytes without bounds checks, so ill-formed input must be
  // turned away first.
  if (!IsWellFormedUtf8(utf8)) return {};
  std::string bytes;
  bytes.reserve(utf8.size() * 2);
  for (size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += length;
    if (c >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600: the top bits give 0xD83D and the low ten give 0xDE00.
      AppendUnit(bytes, 0xD800 + ((c - 0x10000) >> 10));
      AppendUnit(bytes, 0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      AppendUnit(bytes, c);
    }
  }
  return bytes;
}

std::vector<std::string> LinkSecretForms(std::wstring_view link) {
  std::vector<std::string> forms;
  // A token can only stand after the first '?' (link_token.h). What comes before it is the
  // program's own name, which the dump's module and symbol names hold too: listed, it would be
  // zeroed there and leave the program's frames without symbols. The query goes whole, key and
  // all, so that a token too short to be looked for in pieces is still found beside its key.
  const size_t query = link.find(L'?');
  if (query == std::wstring_view::npos) return forms;
  const std::wstring_view secret = link.substr(query);
  AddForm(forms, Utf16Bytes(secret));
  AddForm(forms, Utf8FromUtf16(secret));
  std::string value = ExtractQueryParameter(link, L"auth_token");
  AddForm(forms, Utf16BytesFromUtf8(value));
  AddForm(forms, std::move(value));
  return forms;
}

std::vector<std::string> TokenSecretForms(std::string_view token) {
  std::vector<std::string> forms;
  AddForm(forms, std::string(token));
  AddForm(forms, Utf16BytesFromUtf8(token));
  for (const char* digits : {"0123456789ABCDEF", "0123456789abcdef"}) {
    std::string escaped = PercentEscaped(token, digits);
    // Escaped text is plain ASCII, so it has a UTF-16 form even when the token's own bytes are not
    // well-formed. A token of unreserved characters escapes to itself, and its repeats are
    // dropped.
    AddForm(forms, Utf16BytesFromUtf8(escaped));
    AddForm(forms, std::move(escaped));
  }
  return forms;
}
