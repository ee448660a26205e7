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

// The message box (a visible dialog) the process shows, or null; with a title, only one of that
// title. The owner is looked at first: a window's title is asked of its thread, which a test may
// keep stuck.
HWND MessageBoxOf(DWORD process_id, const wchar_t* title = nullptr);

// The texts of the box's controls, a line each.
std::wstring TextsOf(HWND box);

}  // namespace testing_support
