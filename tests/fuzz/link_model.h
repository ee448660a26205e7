// An independent model of the link grammar, for checking the product's code against: written for
// clarity rather than speed, sharing no code with token/. It builds both natively (the fuzz
// targets) and for Windows (the unit tests), so each wchar_t is taken as one UTF-16 unit and a
// value above 0xFFFF stands for no character (U+FFFD), as in the product.
#pragma once

#include <string>
#include <string_view>

namespace link_model {

// The UTF-8 of UTF-16 units, an unpaired surrogate giving U+FFFD.
std::string Utf8(std::wstring_view units);

// The raw value of the first `key=` at or after the link's first '?', up to the next '&', as
// UTF-8; empty when there is none.
std::string RawValue(std::wstring_view link, std::wstring_view key);

// Form decoding: %XX (two hexadecimal digits, either case) gives that byte, '+' a blank, anything
// else (a '%' without two digits after it too) stays.
std::string Decode(std::string_view raw);

// Whether the bytes are UTF-8 as the standard defines it: each sequence decodes to a scalar value
// (no surrogate, nothing above U+10FFFF) written in its shortest form.
bool WellFormed(std::string_view bytes);

// The link's sign-in token: the decoded `auth_token` value, or empty when that is not well-formed.
std::string Token(std::wstring_view link);

}  // namespace link_model
