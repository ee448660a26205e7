// The sign-in token carried by a link: `...?auth_token=<value>`.
//
// The link is not parsed as a URL. Only the first '?', the key followed by '=', and '&' (which
// alone ends the value) matter; the value is then form-decoded ('+' and %XX escapes).
#pragma once

#include <string>
#include <string_view>

// The raw value of the first `key=` found at or after the link's first '?', as UTF-8 (unpaired
// surrogates become U+FFFD). Empty when there is no '?', no such parameter, or its value is empty.
std::string ExtractQueryParameter(std::wstring_view link, std::wstring_view key);

// Undoes '+' and %XX escapes (either case). Malformed escapes are copied literally. The result
// is a byte string: it may hold zero bytes and need not be well-formed UTF-8.
std::string PercentDecode(std::string_view input);

// Whether the bytes are well-formed UTF-8: no stray or missing continuation bytes, no overlong
// forms, no encoded surrogates, nothing above U+10FFFF. U+0000 is well-formed.
bool IsWellFormedUtf8(std::string_view bytes);

// The sign-in token a link carries: the decoded `auth_token` value. Empty when the link has none,
// and when the decoded bytes are not well-formed UTF-8: the application reads the token as a
// string, and such bytes would make every later read of it fail.
std::string TokenFromLink(std::wstring_view link);
