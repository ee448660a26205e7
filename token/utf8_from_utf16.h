// UTF-16 to UTF-8 as Windows converts it with no flags (WideCharToMultiByte, CP_UTF8, 0), in plain
// code, so that the link grammar also builds and is fuzzed where there is no Windows.
#pragma once

#include <string>
#include <string_view>

// The UTF-8 of the UTF-16 units: a surrogate pair becomes its one character, and an unpaired
// surrogate becomes U+FFFD (EF BF BD) instead of failing the conversion. Each wchar_t is one unit.
// Where wchar_t is wider than 16 bits, a value above 0xFFFF is no UTF-16 unit (no Windows string
// holds one) and becomes U+FFFD too. The result is always well-formed UTF-8.
std::string Utf8FromUtf16(std::wstring_view units);
