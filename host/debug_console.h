// The console: one for a process started under a debugger without a parent console to attach to,
// and a line for whoever started the program from one.
#pragma once

#include <string_view>

// Opens a console and sends standard output and error there, for this program's streams and the
// embedding's. Does nothing when a console cannot be opened (for example when there is one).
void OpenDebugConsole();

// Writes one line to standard error, or to the console the process attached to when it has no
// standard error of its own (a windowed program started from a console has none). Nothing when
// there is neither.
void WriteConsoleLine(std::wstring_view line);
