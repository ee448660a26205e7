// The instance's registration with the system to be started again.
#pragma once

// So that the system, or an installer that closed it (Restart Manager), can start the instance
// again: with kRestartArgument alone (window/restart_argument.h), so no link and no token (any
// program of the user can read a registered command line), and never after a crash or a hang.
void RegisterForRestart();
