// Keeps Wine's desktop up for a whole ./dev run.
//
// Wine starts its desktop process when a program first needs the desktop and ends it shortly after
// the last such program has gone. Started by a test, it inherits that test's output pipe, and CTest
// then waits for the pipe to close long after the test itself has ended. ./dev starts this program
// first, detached from any output, so the desktop comes up once and stays until the run ends.
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  GetDesktopWindow();  // connects to the desktop, bringing it up
  if (argc > 1) {
    // Tells ./dev the desktop is up.
    HANDLE ready = CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
  }
  Sleep(INFINITE);
  return 0;
}
