// The argument with which the system and Kestrela's installer start the program again. Shared by
// the program and the installer's custom actions, which may include from window/ but not from host/.
#pragma once

// Never a link (a link begins with its scheme): a start given it has no link, is made by no user's
// click, and never asks the user anything. Any program of the user can read a registered command
// line, so it holds nothing else.
inline constexpr wchar_t kRestartArgument[] = L"--restarted";
