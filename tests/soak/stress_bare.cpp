// kestrela_stress_bare: a bare Windows program that returns at once, started by the stress of
// starts in place of kestrela.exe to tell Wine's part from ours. Started with "leave-a-child", it
// first starts itself with "linger", which waits a minute: a program that leaves a process behind,
// for the tests' start function to catch.
#include <windows.h>

#include <cwchar>
#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, wchar_t* arguments, int) {
  if (std::wcscmp(arguments, L"linger") == 0) {
    Sleep(60000);
    return 0;
  }
  if (std::wcscmp(arguments, L"leave-a-child") == 0) {
    wchar_t program[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return 1;
    std::wstring command_line = L"\"" + std::wstring(program, length) + L"\" linger";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(program, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child)) {
      return 1;
    }
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
  }
  return 0;
}
