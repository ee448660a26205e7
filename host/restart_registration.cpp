/*
 * Lets Windows restart the instance after an update or reboot.
 */
#include "host/restart_registration.h"

#include <windows.h>

#include "window/restart_argument.h"

// A failed registration is ignored; the instance runs on.
void RegisterForRestart() { RegisterApplicationRestart(kRestartArgument, RESTART_NO_CRASH | RESTART_NO_HANG); }
