// The forms a sign-in token, or the link that carried it, can take in the program's memory: the
// byte patterns crash dumps are scrubbed of. Plain code, so that it builds and is checked where
// there is no Windows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The link's query, from its first '?' on, as it came (its UTF-16 units, little-endian, and their
// UTF-8), and its auth_token value as written in it (escapes as given, in either case or both) in
// UTF-8 and UTF-16. The scheme, host and path before the '?' carry no token and are not listed; a
// link without a '?' has no forms. No duplicates.
std::vector<std::string> LinkSecretForms(std::wstring_view link);

// The token's bytes (UTF-8), the same text in UTF-16, and the token percent-escaped with upper-case
// and with lower-case hex digits (every byte but the unreserved A-Z a-z 0-9 - . _ ~), each in
// UTF-8 and UTF-16. Bytes that are not well-formed UTF-8 have no UTF-16 form. No duplicates.
std::vector<std::string> TokenSecretForms(std::string_view token);

// The little-endian UTF-16 bytes of well-formed UTF-8; empty when the bytes are not well-formed.
std::string Utf16BytesFromUtf8(std::string_view utf8);
