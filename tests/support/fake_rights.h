// A process's rights as a test tells them through the program's imports (Wine has no integrity
// levels): this program's own token and any other process's, each a user and an integrity level.
#pragma once

#include <windows.h>

#include "support/import_hook.h"

namespace testing_support {

struct FakeRights {
  DWORD user_rid;  // the last sub-authority of the user's SID
  DWORD level;     // the integrity level; 0: the token cannot be read (access denied)
};

// While it lives, GetTokenInformation answers for the token OpenProcessToken opened last: from
// `own` for this process's, from `its` for any other's. One at a time.
class FakeRightsHooks {
 public:
  FakeRightsHooks();
  ~FakeRightsHooks();
  FakeRightsHooks(const FakeRightsHooks&) = delete;
  FakeRightsHooks& operator=(const FakeRightsHooks&) = delete;

  bool installed() const { return open_token_.installed() && information_.installed(); }

  FakeRights own{1000, SECURITY_MANDATORY_MEDIUM_RID};
  FakeRights its{};

 private:
  ImportHook open_token_;
  ImportHook information_;
};

}  // namespace testing_support
