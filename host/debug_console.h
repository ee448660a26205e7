// The console: one for a process started under a debugger without a parent console to attach to,
// and a line for whoever started the program from one.
#pragma once

#include <string_view>

// Which console the program writes its lines to.
enum class ConsoleKind {
  kNone,           // none: started from the Start menu, a link or the shell, say
  kParents,        // attached to the console of the program that started it (a command prompt)
  kOpenedToDebug,  // without a parent's, under a debugger: one opened for it
};

// A step of every start, before anything writes a line: attaches to the parent's console, for
// WriteConsoleLine, or without one, under a debugger only, opens one and sends this program's
// standard output and error there. The embedding, which only an instance loads, is pointed at an
// opened one once it is loaded (FlutterDesktopResyncOutputStreams).
ConsoleKind AttachConsoleForLines();

// Writes one line to standard error, or to the console the process attached to when it has no
// standard error of its own (a windowed program started from a console has none). Nothing when
// there is neither.
void WriteConsoleLine(std::wstring_view line);
