// kestrela_stress_bare: a bare Windows program that returns at once, started by the stress of
// starts in place of kestrela.exe to tell Wine's part from ours.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) { return 0; }
