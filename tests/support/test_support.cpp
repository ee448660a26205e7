/*
 * Turns bytes and wide text into printable strings, reads files, and observes other processes
 * through the shell and their windows. The window searches run a captureless lambda as the
 * system's callback, which gets its state through the LPARAM: MessageBoxOf a small search record,
 * TextsOf the string it appends to. A box found by the first can be handed to the second.
 */
#include "support/test_support.h"

#include <shellapi.h>

namespace testing_support {

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that bytes from 0x80 up give an index within kDigits: 0xe9 gives 14 and 9, hence
  // "e9".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string Utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  // The first call only measures. As the length is passed explicitly, no terminator is counted,
  // and zero characters inside the text are kept.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string result(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), length, result.data(), size, nullptr, nullptr);
  return result;
}

std::string ReadFileBytes(const std::wstring& path) {
  std::string content;
  // Sharing must allow the access a writer already holds, or the open would fail while the file is
  // in use.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return content;
  char buffer[65536];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0) content.append(buffer, read);
  CloseHandle(file);
  return content;
}

HANDLE OpenThroughShell(const std::wstring& link) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  // The first flag makes the shell return the process handle; the second keeps an error dialog
  // from holding up the test.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = link.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return nullptr;
  return info.hProcess;
}

HWND MessageBoxOf(DWORD process_id, const wchar_t* title) {
  struct Search {
    DWORD process_id;
    const wchar_t* title;
    HWND found;
  } search{process_id, title, nullptr};
  EnumWindows(
      [](HWND window, LPARAM into) -> BOOL {
        auto* search = reinterpret_cast<Search*>(into);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner != search->process_id) return TRUE;
        wchar_t class_name[16] = {};
        GetClassNameW(window, class_name, ARRAYSIZE(class_name));
        // "#32770" is the system's dialog class; TRUE goes on to the next window, FALSE below ends
        // the search at the first match.
        if (std::wstring(class_name) != L"#32770" || !IsWindowVisible(window)) return TRUE;
        if (search->title != nullptr) {
          wchar_t text[64] = {};
          GetWindowTextW(window, text, ARRAYSIZE(text));
          if (std::wstring(text) != search->title) return TRUE;
        }
        search->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::wstring TextsOf(HWND box) {
  std::wstring texts;
  EnumChildWindows(
      box,
      [](HWND child, LPARAM into) -> BOOL {
        wchar_t text[512] = {};
        GetWindowTextW(child, text, ARRAYSIZE(text));
        *reinterpret_cast<std::wstring*>(into) += std::wstring(text) + L"\n";
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&texts));
  return texts;
}

}  // namespace testing_support
