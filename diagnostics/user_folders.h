// Where the program keeps its files for the user: %LOCALAPPDATA%\Kestrela\<name>.
#pragma once

#include <string>

// The folder, made when missing (with %LOCALAPPDATA%\Kestrela); empty when the user's local
// application data folder cannot be found or the folder cannot be made. The known folder is asked,
// not the environment, so that the environment cannot point the program's files elsewhere.
std::wstring KestrelaUserFolder(const wchar_t* name);
