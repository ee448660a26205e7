#include "support/fake_rights.h"

namespace testing_support {
namespace {

FakeRightsHooks* g_hooks = nullptr;
ImportHook* g_open_token_hook = nullptr;
// Whether the token opened last is this process's own (the checks open, read and close one at a
// time, and a handle value closed is given out again).
bool g_own_token = false;

BOOL WINAPI RecordOpenProcessToken(HANDLE process, DWORD access, HANDLE* token) {
  const BOOL opened = g_open_token_hook->original<decltype(&OpenProcessToken)>()(process, access, token);
  g_own_token = process == GetCurrentProcess();
  return opened;
}

BOOL WINAPI ReportRights(HANDLE, TOKEN_INFORMATION_CLASS kind, void* buffer, DWORD size, DWORD* needed) {
  struct Answer {
    union {
      TOKEN_USER user;
      TOKEN_MANDATORY_LABEL label;
    };
    SID sid;  // one sub-authority (the label's level); a user's SID gets a second below
    DWORD more;
  };
  const FakeRights rights = g_own_token ? g_hooks->own : g_hooks->its;
  *needed = sizeof(Answer);
  if (rights.level == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (size < sizeof(Answer)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* answer = static_cast<Answer*>(buffer);
  if (kind == TokenUser) {
    answer->sid = SID{SID_REVISION, 2, SECURITY_NT_AUTHORITY, {SECURITY_NT_NON_UNIQUE}};
    answer->more = rights.user_rid;
    answer->user.User.Sid = &answer->sid;
    answer->user.User.Attributes = 0;
  } else {
    answer->sid = SID{SID_REVISION, 1, SECURITY_MANDATORY_LABEL_AUTHORITY, {rights.level}};
    answer->label.Label.Sid = &answer->sid;
    answer->label.Label.Attributes = SE_GROUP_INTEGRITY;
  }
  return TRUE;
}

}  // namespace

FakeRightsHooks::FakeRightsHooks()
    : open_token_("OpenProcessToken", &RecordOpenProcessToken), information_("GetTokenInformation", &ReportRights) {
  g_hooks = this;
  g_open_token_hook = &open_token_;
  g_own_token = false;
}

FakeRightsHooks::~FakeRightsHooks() {
  g_hooks = nullptr;
  g_open_token_hook = nullptr;
}

}  // namespace testing_support
