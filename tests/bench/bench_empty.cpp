// Starts and ends at once: the floor for a process start.
#include <windows.h>

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) { return 0; }
