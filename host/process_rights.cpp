#include "host/process_rights.h"

#include <utility>

#include "diagnostics/win32_handles.h"

namespace {

// A process token's information of the given class; no value when unreadable. The heap's blocks
// are aligned for the SIDs and pointers it holds.
std::optional<std::vector<unsigned char>> TokenInformation(HANDLE process, TOKEN_INFORMATION_CLASS kind, DWORD& error) {
  // advapi32 is delay-loaded, and a later start may not have bound it yet: from the system's folder,
  // as the instance loads it, once (the process keeps it).
  if (GetModuleHandleW(L"advapi32.dll") == nullptr &&
      LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32) == nullptr) {
    error = GetLastError();
    return std::nullopt;
  }
  UniqueHandle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, token.receive())) {
    error = GetLastError();
    return std::nullopt;
  }
  DWORD size = 0;
  GetTokenInformation(token.get(), kind, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), kind, buffer.data(), size, &size)) {
    error = GetLastError();
    return std::nullopt;
  }
  return buffer;
}

}  // namespace

std::optional<DWORD> IntegrityLevelOf(HANDLE process, DWORD& error) {
  const std::optional<std::vector<unsigned char>> label = TokenInformation(process, TokenIntegrityLevel, error);
  if (!label) return std::nullopt;
  const PSID sid = label->size() < sizeof(TOKEN_MANDATORY_LABEL)
                       ? nullptr
                       : reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(label->data())->Label.Sid;
  if (sid == nullptr || !IsValidSid(sid) || *GetSidSubAuthorityCount(sid) == 0) {
    error = ERROR_INVALID_SID;
    return std::nullopt;
  }
  return *GetSidSubAuthority(sid, static_cast<DWORD>(*GetSidSubAuthorityCount(sid) - 1));
}

std::optional<ProcessRights> RightsOf(HANDLE process, DWORD& error) {
  std::optional<std::vector<unsigned char>> user = TokenInformation(process, TokenUser, error);
  if (!user) return std::nullopt;
  const std::optional<DWORD> level = IntegrityLevelOf(process, error);
  if (!level) return std::nullopt;
  ProcessRights rights{std::move(*user), *level};
  if (rights.user.size() < sizeof(TOKEN_USER) || rights.UserSid() == nullptr || !IsValidSid(rights.UserSid())) {
    error = ERROR_INVALID_SID;
    return std::nullopt;
  }
  return rights;
}

bool SameUser(const ProcessRights& a, const ProcessRights& b) { return EqualSid(a.UserSid(), b.UserSid()) != FALSE; }
