// The names that identify the application's window: a later start finds the running instance's
// window by both, so that another program's window with the same title is never taken for it.
#pragma once

// The class of every top-level window made by Win32Window.
inline constexpr wchar_t kWindowClassName[] = L"FLUTTER_RUNNER_WIN32_WINDOW";

// The title of the application's window.
inline constexpr wchar_t kWindowTitle[] = L"Kestrela";
