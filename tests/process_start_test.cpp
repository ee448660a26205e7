// The tests' one start function: a start that Wine refuses with ERROR_INTERNAL_ERROR (its new
// process ended before its start-up was done, before any of the program ran) is made once more,
// and counted; every other refusal is left to the caller. CreateProcessW is replaced here to refuse
// the first tries as asked.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/import_hook.h"
#include "support/kestrela_process.h"

namespace {

using testing_support::Process;

int g_refusals_left = 0;
DWORD g_refusal = ERROR_SUCCESS;
int g_calls = 0;
testing_support::ImportHook* g_hook = nullptr;

BOOL WINAPI RefusingCreateProcessW(const wchar_t* application, wchar_t* command_line, SECURITY_ATTRIBUTES* process,
                                   SECURITY_ATTRIBUTES* thread, BOOL inherit, DWORD flags, void* environment,
                                   const wchar_t* directory, STARTUPINFOW* startup, PROCESS_INFORMATION* info) {
  ++g_calls;
  if (g_refusals_left > 0) {
    --g_refusals_left;
    SetLastError(g_refusal);
    return FALSE;
  }
  return g_hook->original<decltype(&CreateProcessW)>()(application, command_line, process, thread, inherit, flags,
                                                       environment, directory, startup, info);
}

struct Case {
  const char* what;
  int refusals;
  DWORD refusal;
  bool started;
  bool retried;
  int calls;
};

TEST(ProcessStart, AStartWineRefusedIsMadeOnceMoreAndCountedAndNoOtherRefusalIs) {
  const Case cases[] = {
      {"refused once by Wine", 1, ERROR_INTERNAL_ERROR, true, true, 2},
      {"refused twice by Wine: one more try only", 2, ERROR_INTERNAL_ERROR, false, true, 2},
      {"refused for another reason", 1, ERROR_ACCESS_DENIED, false, false, 1},
      {"not refused", 0, ERROR_SUCCESS, true, false, 1},
  };
  testing_support::ImportHook hook("CreateProcessW", &RefusingCreateProcessW);
  ASSERT_TRUE(hook.installed());
  g_hook = &hook;
  const std::wstring bare = testing_support::BinDirectory() + L"\\kestrela_stress_bare.exe";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_refusals_left = c.refusals;
    g_refusal = c.refusal;
    g_calls = 0;
    const size_t retries_before = testing_support::StartRetries();
    Process process = Process::Start(bare, L"");
    EXPECT_EQ(process.started(), c.started);
    EXPECT_EQ(process.retried(), c.retried);
    EXPECT_EQ(g_calls, c.calls);
    EXPECT_EQ(testing_support::StartRetries() - retries_before, c.retried ? 1u : 0u);
    if (c.started) {
      EXPECT_EQ(process.Wait(20000), std::optional<DWORD>(0));
    } else {
      EXPECT_EQ(process.start_error(), c.refusal);
    }
  }
  g_hook = nullptr;
}

}  // namespace

namespace {

// A process left behind by one a test started is a failure of that test which names it, and it is
// ended then, never left to keep the runner waiting.
TEST(ProcessStart, AProcessLeftBehindFailsTheTestNamingItAndIsEnded) {
  const std::wstring bare = testing_support::BinDirectory() + L"\\kestrela_stress_bare.exe";
  Process process = Process::Start(bare, L"leave-a-child");
  ASSERT_TRUE(process.started());
  ASSERT_EQ(process.Wait(20000), std::optional<DWORD>(0));
  const size_t before = testing_support::ProcessesNamed(L"kestrela_stress_bare.exe").size();
  EXPECT_EQ(before, 1u) << "the lingering child runs";
  EXPECT_NONFATAL_FAILURE(process.Kill(), "kestrela_stress_bare.exe (process ");
  EXPECT_TRUE(testing_support::WaitUntil(
      [] { return testing_support::ProcessesNamed(L"kestrela_stress_bare.exe").empty(); }, 10000))
      << "the lingering child was ended";

  // One that leaves nothing behind passes.
  Process quiet = Process::Start(bare, L"");
  ASSERT_EQ(quiet.Wait(20000), std::optional<DWORD>(0));
  quiet.Kill();
}

}  // namespace
