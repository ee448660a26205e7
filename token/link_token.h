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
