#include "host/command_line.h"

#include <windows.h>
#include <shellapi.h>

#include <cwchar>

#include "diagnostics/win32_handles.h"

namespace {

ArgumentArray SplitCommandLine(int* count) {
  *count = 0;
  return ArgumentArray(CommandLineToArgvW(GetCommandLineW(), count));
}

}  // namespace

std::optional<std::wstring> FirstCommandLineArgument() {
  int count = 0;
  const ArgumentArray argv = SplitCommandLine(&count);
  if (!argv || count < 2) return std::nullopt;
  return std::wstring(argv.get()[1]);
}

std::vector<std::string> EntrypointArguments() {
  std::vector<std::string> arguments;
  int count = 0;
  const ArgumentArray argv = SplitCommandLine(&count);
  if (!argv) return arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(ToUtf8(argv.get()[i]));
  return arguments;
}

std::string ToUtf8(const wchar_t* text) {
  if (text == nullptr) return {};
  // With -1 the size counts the NUL; WC_ERR_INVALID_CHARS makes an unpaired surrogate fail the
  // whole conversion instead of turning into U+FFFD.
  const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  const int bytes = size - 1;
  const int length = static_cast<int>(wcslen(text));
  std::string utf8(static_cast<size_t>(bytes), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, utf8.data(), bytes, nullptr, nullptr) == 0) {
    return {};
  }
  return utf8;
}
