// Where the program keeps its files for the user: %LOCALAPPDATA%\Kestrela\<name>.
#pragma once

#include <string>

// The folder, made when missing (with %LOCALAPPDATA%\Kestrela); empty when the user's local
// application data folder cannot be found or the folder cannot be made. The known folder is asked,
// not the environment, so that the environment cannot point the program's files elsewhere; before
// the shell is loaded (the instance loads it with its first frame), the profile's record, as below.
std::wstring KestrelaUserFolder(const wchar_t* name);

// The same folder, found without loading the shell: under the user's profile as the system's profile
// list (written by the system and administrators only) records it for the user of this process's
// token; asked of the known folder, as above, only when that record cannot be read. The same folder
// as KestrelaUserFolder unless the user's local application data was moved out of the profile. For
// a later start, which binds no more than the hand-off needs until its last lines are written.
std::wstring KestrelaUserFolderFromProfile(const wchar_t* name);
