#include "host/restart_registration.h"

#include <windows.h>

void RegisterForRestart() { RegisterApplicationRestart(L"", RESTART_NO_CRASH | RESTART_NO_HANG); }
