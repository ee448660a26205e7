// A bare handler of a link scheme, the reference for links opened through the shell: it takes the
// link as its one argument, as kestrela.exe does, notes the receipt in the trace file named by
// KESTRELA_TRACE and ends.
#include <windows.h>
#include <shellapi.h>

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  wchar_t trace[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"KESTRELA_TRACE", trace, MAX_PATH);
  int result = 1;
  if (argv != nullptr && count >= 2 && length > 0 && length < MAX_PATH) {
    HANDLE file = CreateFileW(trace, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      static const char kLine[] = "{\"event\":\"link_received\"}\n";
      DWORD written = 0;
      if (WriteFile(file, kLine, sizeof(kLine) - 1, &written, nullptr)) result = 0;
      CloseHandle(file);
    }
  }
  LocalFree(argv);
  return result;
}
