// Whose a process is and at what integrity level it runs, as its token says: what tells a window of
// this user's Kestrela from one another program put up under Kestrela's names.
#pragma once

#include <windows.h>

#include <optional>
#include <vector>

// The integrity level of `process` (a handle with PROCESS_QUERY_LIMITED_INFORMATION): its label's
// last sub-authority, SECURITY_MANDATORY_MEDIUM_RID for a user's ordinary program. No value when it
// cannot be read, with `error` saying why.
std::optional<DWORD> IntegrityLevelOf(HANDLE process, DWORD& error);

// The user and the integrity level of a process.
struct ProcessRights {
  std::vector<unsigned char> user;  // TOKEN_USER, whose SID points into it
  DWORD level = 0;
  PSID UserSid() const { return reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid; }
};

// Both read from the token of `process`; no value when either cannot be, with `error` saying why. A
// process of higher integrity or another user's usually keeps its token from this one: then it
// cannot be told which.
std::optional<ProcessRights> RightsOf(HANDLE process, DWORD& error);

// Whether the two are the same user's.
bool SameUser(const ProcessRights& a, const ProcessRights& b);
