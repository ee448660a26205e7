// Small helpers shared by the tests.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support {

// Lower-case hex of a byte string, as the trace writes it.
std::string Hex(std::string_view bytes);

// UTF-8 of wide text, for messages.
std::string Utf8(std::wstring_view text);

// The whole content of a file, read while others may still write it; empty when it cannot be opened.
std::string ReadFileBytes(const std::wstring& path);

// Opens a link the way a browser hands it to Windows (ShellExecuteExW, "open"). The handle of the
// process the shell started, to be closed by the caller, or null when the shell started none.
HANDLE OpenThroughShell(const std::wstring& link);

}  // namespace testing_support
