// The console: one for a process started under a debugger without a parent console to attach to,
// and a line for whoever started the program from one.
#pragma once

#include <string_view>

// Opens a console and sends this program's standard output and error there; true when it did. Does
// nothing when a console cannot be opened (for example when there is one). The embedding, which only
// an instance loads, is pointed at it once it is loaded (FlutterDesktopResyncOutputStreams).
bool OpenDebugConsole();

// Writes one line to standard error, or to the console the process attached to when it has no
// standard error of its own (a windowed program started from a console has none). Nothing when
// there is neither.
void WriteConsoleLine(std::wstring_view line);
