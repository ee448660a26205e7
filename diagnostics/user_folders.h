// Where the program keeps its files for the user: %LOCALAPPDATA%\Kestrela\<name>.
#pragma once

#include <string>

// The folder, made when missing (with %LOCALAPPDATA%\Kestrela); empty when the user's local
// application data folder cannot be found or the folder cannot be made. The known folder is asked,
// not the environment, so that the environment cannot point the program's files elsewhere.
std::wstring KestrelaUserFolder(const wchar_t* name);

// The same folder, found without loading the shell when the user's local application data is where
// Windows puts it (in the user's profile, as the system's profile list records it for the user of
// this process's token); otherwise asked of the known folder as above. For a later start, which
// binds no more than the hand-off needs until its last lines are written.
std::wstring KestrelaUserFolderFromProfile(const wchar_t* name);
