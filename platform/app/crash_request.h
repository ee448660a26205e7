// Crashes on request, for the tests of crash capture: KESTRELA_APP_CRASH=KIND crashes on the
// application's thread, KIND:window on the window's thread, soon after the first frame;
// KIND:token-sent on the window's thread while the host sends the application a token (in the
// middle of taking a hand-off's record), KIND:token-received on the application's thread as it
// receives one, KIND:exit as the process exits (in this module's detach, once the process's other
// threads have been ended; the module stays loaded until then). KIND is one of access-violation,
// stack-overflow, abort, terminate, pure-virtual, invalid-parameter, heap-corruption,
// corrupt-process-heap (the process's heap broken for real, then an access violation); or, through
// the Universal C runtime the real engine and plugins use: ucrt-abort, ucrt-invalid-parameter,
// ucrt-pure-call; or fast-fail (__fastfail).
#pragma once

#include <string>

enum class CrashThread { kApplication, kWindow, kTokenSent, kTokenReceived, kExit };

// Whether a crash is requested on that thread.
bool CrashRequested(CrashThread where);

// Crashes the process in the requested way when the request names `where`; returns otherwise.
void CrashIfRequested(CrashThread where);

// Crashes the process in that way (a KIND above); false for a kind it does not know.
bool CrashInTheWay(const std::wstring& kind);
