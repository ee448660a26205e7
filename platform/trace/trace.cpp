#include "trace.h"

#include <windows.h>

#include <vector>

namespace trace {

namespace {

std::wstring TracePath() {
  wchar_t buffer[MAX_PATH * 2];
  const DWORD length = GetEnvironmentVariableW(L"KESTRELA_TRACE", buffer, ARRAYSIZE(buffer));
  if (length == 0 || length >= ARRAYSIZE(buffer)) return {};
  return std::wstring(buffer, length);
}

}  // namespace

std::string Field::Quote(std::string_view text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += kDigits[byte >> 4];
      out += kDigits[byte & 15];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

bool Enabled() { return !TracePath().empty(); }

void Event(std::string_view event, std::initializer_list<Field> fields) {
  const std::wstring path = TracePath();
  if (path.empty()) return;
  std::string line = "{\"event\":" + Field::Quote(event);
  // Tells apart the several processes that write to one trace; asked for, so that the lines other
  // tests compare whole stay as they are.
  if (GetEnvironmentVariableW(L"KESTRELA_TRACE_PID", nullptr, 0) > 0) {
    line += ",\"pid\":" + std::to_string(GetCurrentProcessId());
  }
  for (const Field& field : fields) {
    line += ",\"";
    line += field.key;
    line += "\":";
    line += field.value;
  }
  line += "}\n";
  // Several processes of a test, and several threads of one, share the file. Wine's appends are
  // not atomic (two threads appending at once lose lines), so each line is written under a lock
  // of the whole file, at its end.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  OVERLAPPED whole_file{};
  if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole_file)) {
    const LARGE_INTEGER no_move{};
    DWORD written = 0;
    if (SetFilePointerEx(file, no_move, nullptr, FILE_END)) {
      WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
    UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole_file);
  }
  CloseHandle(file);
}

std::string Hex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

std::string Hex(std::string_view bytes) { return Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); }

}  // namespace trace
