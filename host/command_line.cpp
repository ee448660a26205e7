#include "host/command_line.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <utility>

#include "token/wipe.h"

namespace {

bool IsSeparator(wchar_t c) { return c == L' ' || c == L'\t'; }

// Windows ends an unquoted program name at any character up to the space (a line feed, say), not
// only at a separator.
bool EndsProgramName(wchar_t c) { return c <= L' '; }

// The arguments of this process; the copies are wiped where they are let go of (the link is one).
class ProcessArguments {
 public:
  ProcessArguments() : arguments_(ArgumentsAfterProgramName(GetCommandLineW())) {}
  ~ProcessArguments() {
    for (std::wstring& argument : arguments_) Wipe(argument);
  }
  ProcessArguments(const ProcessArguments&) = delete;
  ProcessArguments& operator=(const ProcessArguments&) = delete;
  std::vector<std::wstring>& get() { return arguments_; }

 private:
  std::vector<std::wstring> arguments_;
};

}  // namespace

std::vector<std::wstring> ArgumentsAfterProgramName(std::wstring_view command_line) {
  const size_t end = std::min(command_line.find(L'\0'), command_line.size());
  size_t i = 0;
  if (i < end && command_line[i] == L'"') {
    ++i;
    while (i < end && command_line[i] != L'"') ++i;
    if (i < end) ++i;  // the closing quote
  } else {
    while (i < end && !EndsProgramName(command_line[i])) ++i;
    if (i < end) ++i;  // the character that ended it
  }

  std::vector<std::wstring> arguments;
  for (;;) {
    while (i < end && IsSeparator(command_line[i])) ++i;
    if (i == end) return arguments;
    std::wstring argument;
    bool quoted = false;
    size_t backslashes = 0;
    for (; i < end; ++i) {
      const wchar_t c = command_line[i];
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      if (c == L'"') {
        argument.append(backslashes / 2, L'\\');
        if (backslashes % 2 == 1) {
          argument += L'"';
        } else if (quoted && i + 1 < end && command_line[i + 1] == L'"') {
          argument += L'"';
          quoted = false;
          ++i;
        } else {
          quoted = !quoted;
        }
        backslashes = 0;
        continue;
      }
      argument.append(backslashes, L'\\');
      backslashes = 0;
      if (IsSeparator(c) && !quoted) break;
      argument += c;
    }
    argument.append(backslashes, L'\\');
    arguments.push_back(std::move(argument));
  }
}

std::optional<std::wstring> FirstCommandLineArgument() {
  ProcessArguments arguments;
  if (arguments.get().empty()) return std::nullopt;
  // Moved out, not copied: the one copy left is the caller's.
  return std::move(arguments.get().front());
}

std::vector<std::string> EntrypointArguments() {
  std::vector<std::string> utf8;
  ProcessArguments arguments;
  for (const std::wstring& argument : arguments.get()) utf8.push_back(ToUtf8(argument.c_str()));
  return utf8;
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
