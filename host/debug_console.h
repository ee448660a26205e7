// A console for a process started under a debugger without a parent console to attach to.
#pragma once

// Opens a console and sends standard output and error there, for this program's streams and the
// embedding's. Does nothing when a console cannot be opened (for example when there is one).
void OpenDebugConsole();
